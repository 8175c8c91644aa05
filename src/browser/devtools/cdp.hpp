// The DevTools protocol client over the recorded browser's two pipes: commands go out as
// NUL-terminated compact JSON texts, replies come back matched by id, and every event reaches one
// consumer in arrival order.
//
// Two plain threads do all blocking pipe input and output: "cdp-writer" drains the outgoing
// queue into the command pipe, "cdp-reader" splits the event pipe into messages and routes them.
// Neither is ever joined; each closes its descriptor when it ends. Copies of a CdpClient share
// the queue, the id counter and the table of waiting replies; the writer ends once the last copy
// is gone and what was queued is written.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/sync/sync.hpp"
#include "platform/files.hpp"

namespace vq::browser {

// One protocol event: a message without a numeric id and with a string "method".
struct CdpEvent {
  std::string method;
  json::Value params;                     // null when the message had no "params"
  std::optional<std::string> session_id;  // the flat-mode session it came from, if a string
};

// A command that the browser answered with an error. Carried as the typed cause of the call's
// Error, whose message is `text()`.
struct CdpError {
  std::string method;
  std::int64_t code = 0;
  std::string message;

  // "CDP {method} failed ({code}): {message}".
  std::string text() const;
};

// The outcome of one command: the reply's "result" (null when absent) or an error.
using CdpReply = Result<json::Value>;

// Takes the one reply of a command, on the client's reader thread (or on the thread that finds
// the pipe closed); it must not wait. A command it sends has its reply handed over the same way.
using ReplyHandler = std::function<void(CdpReply)>;

namespace cdp {

// The texts of the failures that are not the browser's own.
inline constexpr std::string_view kPipeClosed = "CDP pipe closed";
inline constexpr std::string_view kClientDropped = "CDP client dropped";
// "CDP pipe closed before reply to {method}".
std::string closed_before_reply(std::string_view method);

// The bytes of one command: {"id","method","params"[,"sessionId"]} in compact form, then NUL.
std::string encode_message(std::uint64_t id, std::string_view method, const json::Value& params,
                           const std::optional<std::string>& session_id);

// The longest message from the browser that the client holds. The longest the capture asks
// for is a body the browser kept for it, base64-encoded, inside its reply; a longer message (a
// page logging a huge string, say) is read past without being held, counted, and fails the
// call it answers with `too_large_reply`.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{32} << 20;
// "CDP reply to {method} was longer than the 32 MiB a message may hold".
std::string too_large_reply(std::string_view method);

// Events that the runtime domain sends and nobody here reads: a page's console output and its
// uncaught exceptions, of any size a page likes. Their messages are dropped by their first
// bytes, never parsed.
inline constexpr std::array<std::string_view, 2> kUnreadEvents = {"Runtime.consoleAPICalled",
                                                                  "Runtime.exceptionThrown"};
// Whether a message is one of those, as the browser writes it ("{\"method\":...").
bool unread_event(std::string_view message);

// The messages read past for their length, and their bytes.
struct ReadPast {
  std::uint64_t messages = 0, bytes = 0;
};

// The id of a reply from the first bytes of its message ("{\"id\":7,..."), as the browser
// writes it; none when they do not begin so.
std::optional<std::uint64_t> head_id(std::string_view head);

// What one complete incoming message is.
struct Incoming {
  enum class Kind { Ignored, Reply, Event } kind = Kind::Ignored;
  std::uint64_t id = 0;  // Reply
  // Reply: the error when the message has an "error" member, else the "result" or null.
  std::optional<json::Value> result;
  std::int64_t error_code = 0;
  std::string error_message;
  CdpEvent event;  // Event
};
// Reads one message; anything that does not parse (bad UTF-8, say) is Ignored, so one bad
// message is lost and the stream goes on.
Incoming classify_message(std::string_view bytes);

struct Shared;

}  // namespace cdp

class CdpClient {
 public:
  // Starts the writer thread on `write` (the browser's command pipe) and the reader thread on
  // `read` (its event pipe); they own the descriptors from here on. Sends nothing.
  static std::pair<CdpClient, sync::Receiver<CdpEvent>> connect(platform::File read,
                                                                platform::File write);

  // Sends a command and waits for its reply, without a time limit of its own. Errors:
  // "CDP pipe closed" (the client is closed or its writer is gone, or a write to the browser
  // failed while the call waited), the browser's CdpError, "CDP pipe closed before reply to
  // {method}" (the browser's side ended while the call waited), "CDP client dropped".
  CdpReply call(std::string_view method, json::Value params,
                std::optional<std::string> session_id = std::nullopt) const;

  // The first half of `call`: queues the command and gives the receiver of its one reply, or
  // "CDP pipe closed". The receiver yields nothing when the reply slot went away unanswered.
  Result<sync::Receiver<CdpReply>> send_command(std::string_view method, json::Value params,
                                                std::optional<std::string> session_id) const;

  // The same with the reply handed to `on_reply` when it comes, so that no thread has to wait
  // for it: a reply the browser keeps back (a stream of a request never answered) costs only
  // its entry in the table. Error "CDP pipe closed" when nothing was sent; `on_reply` is then
  // never called.
  Result<void> send_command(std::string_view method, json::Value params,
                            std::optional<std::string> session_id, ReplyHandler on_reply) const;

  // The messages read past for their length since the last take.
  cdp::ReadPast take_read_past() const;

 private:
  CdpClient(sync::Sender<std::string> outgoing, std::shared_ptr<std::atomic<std::uint64_t>> next,
            std::shared_ptr<cdp::Shared> shared)
      : outgoing_(std::move(outgoing)), next_id_(std::move(next)), shared_(std::move(shared)) {}

  sync::Sender<std::string> outgoing_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  std::shared_ptr<cdp::Shared> shared_;
};

}  // namespace vq::browser
