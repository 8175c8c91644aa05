// The browser login's callback: a small HTTP listener on 127.0.0.1 that serves exactly
// "/callback", answers the browser with a page saying what happened and hands the
// authorization code (or the denial) to the waiting login. Every other request gets
// "404 Not Found". Only the request line is read, never headers or a body.
#pragma once

#include <chrono>
#include <cstdint>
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

// Accepts connections without blocking, one short-lived thread each, until the first outcome,
// an accept failure ("loopback listener") or the deadline on `clock` (kLoginExpired).
Result<LoopbackOutcome> wait_for_callback(platform::TcpListener& listener, wait::TimePoint deadline,
                                          const wait::SteadyClock& clock = wait::real_clock());

// Reads one request line (5 s at most), writes the answer, closes the connection.
std::optional<LoopbackOutcome> serve_loopback_callback(platform::TcpConnection connection);

// The value after the first "=" of the first "&"-piece named exactly `name`; undecoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// What is written for one request line: the HTTP answer, and the outcome it hands over.
struct CallbackAnswer {
  std::string response;
  std::optional<LoopbackOutcome> outcome;
};
CallbackAnswer answer_request_line(std::string_view line);

}  // namespace vq::org
