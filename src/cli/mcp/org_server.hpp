// The organisation MCP server: `vantorque mcp` without --session, started by an organisation
// member's agent. It offers the 23 organisation tools over the shared JSON-RPC line loop; each
// tool call is one request of the organisation API with the member's key, whose answer goes
// back as the tool result.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "cli/mcp/jsonrpc.hpp"
#include "org/context.hpp"
#include "schema/mcp/org_tools.hpp"

namespace vq::cli::mcp {

// What the agent said of itself in its last initialize, each part as a slug.
struct McpClientInfo {
  std::optional<std::string> name;
  std::optional<std::string> version;
};

struct OrgMcpServer {
  ::vq::org::OrgContext context;
  std::string session_id;  // sent with every request as vantorque-mcp-session
  McpClientInfo client;
};

// What one message yields: a reply, nothing, or a request to perform for the call `id`.
struct OrgPerform {
  schema::mcp::ToolRequest request;
  json::Value id;
  std::string tool;
};
using OrgOutcome = std::variant<json::Value, std::monostate, OrgPerform>;

// The JSON-RPC rules and the method table for one parsed message.
OrgOutcome dispatch_org_request(const json::Value& message, std::string_view version);

// The requested protocol version when it is one this server speaks, else the newest.
std::string negotiate_protocol_version(const json::Value* requested);

// Lower-case ASCII letters, digits and "-._" kept, everything else (controls included) as "-",
// at most 64 characters, "-" trimmed from both ends; none when empty. So what a client calls
// itself can only reach a request header as a harmless token.
std::optional<std::string> slug_client_field(std::string_view text);
McpClientInfo read_client_info(const json::Value& params);
// "name/version", "name", or none without a name.
std::optional<std::string> client_label(const McpClientInfo& client);

// An agent's MCP client takes lines of at most 10 MiB. An API answer is read up to
// kMaxAnswerBytes, and a tool result that would still make a longer line than kMaxReplyBytes
// is a tool error that asks for less, so memory stays a small multiple of the cap.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxReplyBytes = std::size_t{9} << 20;

// One tool request through call_api with the server's headers, as the tool result. A network
// failure also hands one line (without its line feed) to `errors`, which is standard error.
json::Value perform_tool_request(const OrgMcpServer& server, const OrgPerform& perform,
                                 const std::function<void(std::string_view)>& errors);

// The loop over `input` and `output` until the end of input.
Result<void> serve_org_tools(OrgMcpServer& server, ByteInput& input, ByteOutput& output,
                             const std::function<void(std::string_view)>& errors);

}  // namespace vq::cli::mcp
