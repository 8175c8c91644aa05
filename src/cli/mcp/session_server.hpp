// The session MCP server: `vantorque mcp --session ID`, started by the candidate's agent. It
// offers three tools (read_brief, session_status, submit), keeps no state of its own (every call
// reads state.json and status.json afresh), asks the recorder to finish over the control channel
// and reports the agent's use of the tools to the recorder as envelopes of surface `mcp`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "cli/mcp/jsonrpc.hpp"
#include "recorder/control/control.hpp"
#include "session/delivery.hpp"
#include "session/paths.hpp"

namespace vq::cli::mcp {

// How long a submit waits for the recorder's answer: the whole finish, upload included.
inline constexpr std::chrono::seconds kSubmitTimeout{600};

// Asks the session's recorder to finish and waits for its answer (of which `ok`, `message` and
// `receipt` are passed on).
using SubmitRequest = std::function<Result<recorder::ControlResult>(const session::DataHome& home,
                                                                    std::string_view session_id)>;

// The server's context, built once by the front end and read-only afterwards.
struct SessionMcpServer {
  session::DataHome home;
  std::string session;  // the --session value, already checked to be in the session-id form
  const time::Clock* clock = &time::system_clock();
  SubmitRequest submit;  // the control channel's submit unless a test hands in its own
  // The envelopes' road to the recorder; without one, each goes on a connection of its own.
  std::shared_ptr<session::HeldDelivery> delivery;
};

// The protocol version answered when the client names none.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// Answers one parsed message: the reply to write, or none (notifications, requests without an
// id). A message that is not a JSON-RPC 2.0 object is refused as an invalid request.
std::optional<json::Value> handle_session_request(const SessionMcpServer& server,
                                                  const json::Value& message);

// {"content":[{"text":text,"type":"text"}],"isError":is_error}
json::Value session_tool_result(std::string text, bool is_error);

// Delivers one `mcp` envelope for the session (live to its recorder, else into its spool file):
// payload {arguments, method, outcome, tool}, `tool` null when none is given. Never fails.
void report_session_event(const SessionMcpServer& server, std::string_view method,
                          std::optional<std::string_view> tool, json::Value arguments,
                          std::string_view outcome);

// The line loop over `input` and `output` until the end of input.
Result<void> serve_session_stdio(const SessionMcpServer& server, ByteInput& input,
                                 ByteOutput& output);

// `mcp --session ID`: refuses an id that is not in the session-id form before any path is built
// from it, then serves on standard input and output with the real control channel.
Result<void> run_session_server(const session::DataHome& home, std::string_view session_id);

}  // namespace vq::cli::mcp
