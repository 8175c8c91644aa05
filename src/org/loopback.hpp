// The browser login's callback: a small HTTP listener on 127.0.0.1 that serves exactly
// "/callback", answers the browser with a page saying what happened and hands the
// authorization code (or the denial) to the waiting login. Every other request gets
// "404 Not Found". Only the request line is read, never headers or a body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sync/clock.hpp"
#include "platform/tcp.hpp"

namespace vq::org {

struct LoopbackOutcome {
  enum class Kind { Code, Denied };
  Kind kind = Kind::Denied;
  std::string code;  // with Code: as the query carried it, undecoded

  friend bool operator==(const LoopbackOutcome&, const LoopbackOutcome&) = default;
};

struct Loopback {
  platform::TcpListener listener;
  std::optional<std::uint16_t> port;  // none when the listener's address cannot be read
};

// Binds 127.0.0.1 at a port the system picks.
Result<Loopback> open_loopback();

inline constexpr std::string_view kLoginExpired =
    "The login request expired before it was approved. Run `vantorque login` again.";

// The request line is held up to this; a longer one is answered "404 Not Found" and closed.
inline constexpr std::size_t kMaxRequestLine = std::size_t{8} << 10;
// Connections served at once; more wait in the listener's queue.
inline constexpr std::size_t kMaxCallbackConnections = 4;
// The whole request line must come within this of the connection's accepting.
inline constexpr std::chrono::seconds kCallbackRequestTime{5};

// Asks the backend about an outcome that reached the port: true when it ends the wait (the
// token endpoint took the code, or says this login was denied). Anyone on this machine may
// connect, so an outcome nobody confirms leaves the login waiting.
using ConfirmOutcome = std::function<bool(const LoopbackOutcome&)>;

// Serves connections without blocking on the calling thread, a few at once, until an outcome
// that `confirm` takes, an accept failure ("loopback listener") or the deadline on `clock`
// (kLoginExpired).
Result<LoopbackOutcome> wait_for_callback(platform::TcpListener& listener, wait::TimePoint deadline,
                                          const ConfirmOutcome& confirm,
                                          const wait::SteadyClock& clock = wait::real_clock());

// The value after the first "=" of the first "&"-piece named exactly `name`; undecoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// What is written for one request line: the HTTP answer, and the outcome it hands over.
struct CallbackAnswer {
  std::string response;
  std::optional<LoopbackOutcome> outcome;
};
CallbackAnswer answer_request_line(std::string_view line);

}  // namespace vq::org
