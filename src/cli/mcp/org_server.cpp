#include "cli/mcp/org_server.hpp"

#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "org/keycheck.hpp"
#include "org/token_sources.hpp"

namespace vq::cli::mcp {

namespace {

using json::Value;
namespace tools = schema::mcp;

constexpr int kInvalidParams = -32602;

constexpr std::string_view kInstructions =
    "Vantorque records how candidates work with AI tools and lets companies review each session. "
    "Start with `whoami` to see the org and what this key may do. Lists are paged: pass "
    "`next_cursor` back as `cursor`. Ids look like cnd_ (candidate), job_ (job), stg_ (job "
    "stage), asm_ (assessment), ses_ (session). `invite_candidates` emails people and uses "
    "credits: confirm the list with the user first. `cancel_invite`, `close_job` and "
    "`record_decision` change what candidates see: confirm with the user first. "
    "`create_referral_link` makes sign-up links with utm values for outreach; "
    "`get_referral_stats` compares them. Every result links to the review app (`review_url`) for "
    "a human to look.";

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Value initialize_result(const Value& params, std::string_view version) {
  return {{"protocolVersion", negotiate_protocol_version(member(params, "protocolVersion"))},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo",
           {{"name", "vantorque"}, {"title", "Vantorque"}, {"version", std::string(version)}}},
          {"instructions", std::string(kInstructions)}};
}

OrgOutcome tool_call(const Value& id, const Value& params) {
  const Value* name = member(params, "name");
  if (name == nullptr || !name->is_string())
    return error_reply(id, kInvalidParams, "`name` is required");
  const tools::OrgTool* tool = tools::find_org_tool(name->get_ref<const std::string&>());
  if (tool == nullptr)
    return error_reply(id, kInvalidParams,
                       "unknown tool " + json::quote_string(name->get_ref<const std::string&>()));
  Value arguments = Value::object();
  if (const Value* given = member(params, "arguments"); given != nullptr && !given->is_null()) {
    if (!given->is_object())
      return error_reply(id, kInvalidParams, "`arguments` must be an object");
    arguments = *given;
  }
  tools::Built built = tool->build(arguments);
  if (auto* refusal = std::get_if<std::string>(&built))
    return success_reply(id, tools::tool_error_result("invalid_arguments", *refusal, std::nullopt));
  return OrgPerform{std::get<tools::ToolRequest>(std::move(built)), id, std::string(tool->name)};
}

std::string without_trailing_stops(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string negotiate_protocol_version(const Value* requested) {
  if (requested != nullptr && requested->is_string()) {
    const auto& text = requested->get_ref<const std::string&>();
    if (text == "2025-11-25" || text == "2025-06-18" || text == "2025-03-26") return text;
  }
  return "2025-11-25";
}

std::optional<std::string> slug_client_field(std::string_view text) {
  std::string out;
  // Walks the UTF-8 text by character: each non-ASCII character, whatever its length, is one "-".
  for (std::size_t i = 0; i < text.size() && out.size() < 64;) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out.push_back(static_cast<char>(c));
    else out.push_back('-');
    i += length;
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

McpClientInfo read_client_info(const Value& params) {
  McpClientInfo info;
  const Value* client = member(params, "clientInfo");
  if (client == nullptr) return info;
  if (const Value* name = member(*client, "name"); name && name->is_string())
    info.name = slug_client_field(name->get_ref<const std::string&>());
  if (const Value* version = member(*client, "version"); version && version->is_string())
    info.version = slug_client_field(version->get_ref<const std::string&>());
  return info;
}

std::optional<std::string> client_label(const McpClientInfo& client) {
  if (!client.name) return std::nullopt;
  if (!client.version) return client.name;
  return *client.name + "/" + *client.version;
}

OrgOutcome dispatch_org_request(const Value& message, std::string_view version) {
  if (auto refused = refuse_malformed(message)) return std::move(*refused);
  const Value* id = member(message, "id");
  const Value* method = member(message, "method");
  // Notifications and the agent's own responses get no reply.
  if (method == nullptr || !method->is_string() || id == nullptr) return std::monostate{};
  const Value* given_params = member(message, "params");
  const Value params = given_params ? *given_params : Value(nullptr);
  const auto& name = method->get_ref<const std::string&>();
  if (name == "initialize") return success_reply(*id, initialize_result(params, version));
  if (name == "ping") return success_reply(*id, Value::object());
  if (name == "tools/list")
    return success_reply(*id, {{"tools", tools::collect_tools_json(tools::org_tool_table())}});
  if (name == "tools/call") return tool_call(*id, params);
  if (name == "prompts/list") return success_reply(*id, {{"prompts", Value::array()}});
  if (name == "resources/list") return success_reply(*id, {{"resources", Value::array()}});
  return error_reply(*id, kMethodNotFound, "unknown method " + json::quote_string(name));
}

Value perform_tool_request(const OrgMcpServer& server, const OrgPerform& perform,
                           const std::function<void(std::string_view)>& errors) {
  const tools::ToolRequest& request = perform.request;
  std::vector<session::http::Header> headers = {{"vantorque-mcp-tool", perform.tool},
                                                {"vantorque-mcp-session", server.session_id}};
  if (auto label = client_label(server.client))
    headers.push_back({"vantorque-mcp-client", std::move(*label)});
  auto answer =
      ::vq::org::call_api(server.context, request.method, request.path, request.query, request.body,
                          request.idempotency_key, headers, kMaxAnswerBytes);
  if (answer.ok()) {
    Value result = tools::tool_success_result(*answer);
    // The answer goes out twice (as text and as structured content), with its escapes: what
    // an agent's client cannot take as one line is a tool error it can act on.
    std::string line;
    json::write_compact(result, line);
    if (line.size() <= kMaxReplyBytes) return result;
    return tools::tool_error_result(
        ::vq::org::kAnswerTooLarge,
        "the answer of " + request.method + " " + request.path + " makes a tool result of " +
            std::to_string(line.size() >> 20) + " MiB, more than " +
            std::to_string(kMaxReplyBytes >> 20) + " MiB; ask for less (a smaller `limit`)",
        std::nullopt);
  }
  ::vq::org::OrgError failure = std::move(answer).error();
  if (failure.code == "network")
    errors("vantorque mcp: " + request.method + " " + request.path + ": " + failure.message);
  if (failure.status == 401) {
    failure.message = without_trailing_stops(failure.message) + ". " +
                      ::vq::org::rejected_key_message(server.context.source, server.context.api, 401, "");
  }
  std::optional<int> status;
  if (failure.status) status = *failure.status;
  return tools::tool_error_result(failure.code, failure.message, status);
}

Result<void> serve_org_tools(OrgMcpServer& server, ByteInput& input, ByteOutput& output,
                             const std::function<void(std::string_view)>& errors) {
  return serve_lines(input, output, [&](const Value& message) -> std::optional<Value> {
    // Every initialize replaces what the agent said of itself, even one that gets no reply or
    // an error.
    if (const Value* method = member(message, "method"); method && *method == "initialize") {
      const Value* params = member(message, "params");
      server.client = read_client_info(params ? *params : Value(nullptr));
    }
    OrgOutcome outcome = dispatch_org_request(message, kVersion);
    if (auto* reply = std::get_if<Value>(&outcome)) return std::move(*reply);
    if (auto* perform = std::get_if<OrgPerform>(&outcome))
      return success_reply(perform->id, perform_tool_request(server, *perform, errors));
    return std::nullopt;
  });
}

namespace {

void to_stderr(std::string_view text) {
  ui::emit_line(true, ui::Styled(text));
}

}  // namespace

Result<int> run_org_server(const session::DataHome& home, const McpOptions& given) {
  ::vq::org::OrgContextOptions options;
  options.api = given.api;
  options.token.token = given.token;
  options.token.org = nonempty(given.org);
  auto opened = ::vq::org::open_org_context(home, options);
  std::variant<::vq::org::McpKey, ::vq::org::OrgError> key = ::vq::org::OrgError{};
  if (opened.ok()) {
    key = ::vq::org::McpKey{opened->api, opened->token, opened->source};
  } else {
    key = std::move(opened).error();
  }
  ::vq::org::OrgMcpState state = ::vq::org::prepare_mcp_server(std::move(key));
  ::vq::org::McpKeyCheck check = ::vq::org::check_key_for_mcp(state, ::vq::org::kKeyCheckTimeout);
  if (check.kind == ::vq::org::McpKeyCheck::Kind::Fatal) {
    to_stderr(check.text);
    return exit_code::kAuth;
  }
  if (check.kind == ::vq::org::McpKeyCheck::Kind::Warning) to_stderr(check.text);
  OrgMcpServer server{std::move(*opened), state.session_id, {}};
  VQ_TRY(serve_org_tools(server, standard_input(), standard_output(), to_stderr));
  return exit_code::kOk;
}

}  // namespace vq::cli::mcp
