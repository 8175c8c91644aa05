// The native-messaging host: a process the browser starts (through the wrapper) for each
// connection of the recorder extension. It answers status requests with the active session's
// capture configuration and turns the extension's events into envelopes with surface
// `extension`, delivered to the session as the hook commands deliver theirs.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "browser/capture/records.hpp"
#include "browser/native_host/pointer.hpp"
#include "session/paths.hpp"

namespace vq::browser::native_host {

// Largest incoming message; one of exactly this size is read.
inline constexpr std::uint32_t kMaxMessageBytes = 67'108'864;

// The rules of the pointer's session: its adapters directory (else the built-ins, never
// VANTORQUE_ADAPTERS), its origins and policy, the 2 MiB body limit.
Result<CaptureRules> session_context(const ActiveSession& active);

// The records of one extension observation: tab changes, navigations, and page reports.
std::vector<json::Value> extension_event_records(const CaptureRules& rules,
                                                 const json::Value& payload,
                                                 const std::optional<std::string>& tab);

// The reply to `status` and `hello`, compact with sorted keys.
std::string status_reply(const std::optional<ActiveSession>& active, const CaptureRules* rules);

// The argument after `native-host` when it is an extension origin.
std::optional<std::string> caller_origin(std::span<const std::string> args);

// Serves framed messages from `in` until it ends. Every session fact (the replies' session and
// rules, where events go) comes from the one pointer record `active`, read once by the caller.
// A message that does not read (empty, not JSON, not UTF-8, nested too deep) gets no answer and
// one line on `errors`, and the next frame is served; only a frame that cannot be cut from the
// input (a length over the limit, a stream that ends inside a frame) ends the loop with an error.
Result<void> host_loop(std::istream& in, std::ostream& out,
                       const std::optional<ActiveSession>& active, const session::DataHome& home,
                       const std::optional<std::string>& origin, std::ostream* errors = nullptr);

// The `native-host` command on standard input and output: 0 when the input ended, 1 after
// writing "vantorque native-host: {error chain}" to standard error.
int run_command(const session::DataHome& home, const std::optional<ActiveSession>& active,
                std::span<const std::string> args);

}  // namespace vq::browser::native_host
