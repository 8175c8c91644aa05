#include "cli/mcp/session_server.hpp"

#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "cli/cmds/helpers.hpp"
#include "recorder/status/status.hpp"
#include "schema/envelope.hpp"
#include "session/delivery.hpp"
#include "session/record.hpp"

namespace vq::cli::mcp {

namespace {

using json::Value;

constexpr std::string_view kInstructions =
    "Vantorque records this assessment. Use read_brief for the task; call submit only when the "
    "candidate asks to submit.";

Value tool_list() {
  const Value no_arguments = {{"type", "object"}, {"properties", Value::object()}};
  Value submit_schema = {
      {"type", "object"},
      {"properties", {{"confirm", {{"type", "boolean"}, {"description", "Must be true."}}}}},
      {"required", Value::array({"confirm"})}};
  Value tools = Value::array();
  tools.push_back({{"name", "read_brief"},
                   {"description", "Read the task brief for this Vantorque assessment."},
                   {"inputSchema", no_arguments}});
  tools.push_back({{"name", "session_status"},
                   {"description", "Time left and what Vantorque is recording in this session."},
                   {"inputSchema", no_arguments}});
  tools.push_back(
      {{"name", "submit"},
       {"description",
        "Submit the assessment: final snapshot, upload, and remove Vantorque's hooks. Only call "
        "this when the candidate explicitly asks to submit."},
       {"inputSchema", std::move(submit_schema)}});
  return {{"tools", std::move(tools)}};
}

Value initialize_result(const Value& params) {
  Value version = std::string(kDefaultProtocolVersion);
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string())
      version = *it;
  }
  return {{"protocolVersion", std::move(version)},
          {"capabilities", {{"tools", Value::object()}}},
          {"serverInfo", {{"name", "vantorque"}, {"version", std::string(kVersion)}}},
          {"instructions", std::string(kInstructions)}};
}

// A member of an object, or nullptr for a missing member or a value that is no object.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_member(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

struct ToolOutcome {
  Value result;
  std::string_view outcome;
};

Result<session::SessionRecord> load_record(const SessionMcpServer& server) {
  return session::SessionRecord::load(session::paths::state_file(server.home, server.session));
}

ToolOutcome no_session(const Error& error) {
  return {session_tool_result("no session: " + error.to_string(), true), "error"};
}

ToolOutcome read_brief(const SessionMcpServer& server) {
  auto record = load_record(server);
  if (!record.ok()) return no_session(record.error());
  if (!record->manifest.brief)
    return {session_tool_result("This assessment has no written brief.", false), "no brief"};
  return {session_tool_result(*record->manifest.brief, false), "ok"};
}

std::string status_text(const SessionMcpServer& server, const session::SessionRecord& record) {
  std::string text =
      "Session " + record.session + ": " + std::string(session::name(record.phase)) + ".";
  if (auto left = record.remaining_secs(server.clock->now()))
    text += " Time left: " + cmds::format_clock(*left) + ".";
  text += " Recording: ";
  for (std::size_t i = 0; i < record.observers.size(); ++i) {
    if (i > 0) text += ", ";
    text += record.observers[i].id;
  }
  text += ".";
  if (auto status =
          recorder::read_daemon_status(session::paths::session_dir(server.home, server.session)))
    text += " " + std::to_string(status->events) + " events captured so far.";
  return text;
}

ToolOutcome session_status(const SessionMcpServer& server) {
  auto record = load_record(server);
  if (!record.ok()) return no_session(record.error());
  return {session_tool_result(status_text(server, *record), false), "ok"};
}

Value submit(const SessionMcpServer& server, const Value& arguments) {
  const Value* confirm = member(arguments, "confirm");
  if (!confirm || !confirm->is_boolean() || !confirm->get<bool>())
    return session_tool_result("Not submitted: pass confirm = true.", true);
  report_session_event(server, "tools/call", "submit", arguments, "submitting");
  auto answer = server.submit(server.home, server.session);
  if (!answer.ok())
    return session_tool_result("Submit failed: " + answer.error().to_string(), true);
  std::string text = answer->message;
  if (answer->receipt) text += "\nReceipt: " + *answer->receipt;
  return session_tool_result(std::move(text), !answer->ok);
}

Value call_tool(const SessionMcpServer& server, const Value& params) {
  const std::string name = text_member(params, "name");
  const Value* given = member(params, "arguments");
  Value arguments = given ? *given : Value::object();
  if (name == "submit") return submit(server, arguments);

  ToolOutcome done;
  if (name == "read_brief") {
    done = read_brief(server);
  } else if (name == "session_status") {
    done = session_status(server);
  } else {
    done = {session_tool_result("unknown tool " + name, true), "unknown tool"};
  }
  report_session_event(server, "tools/call", name, std::move(arguments), done.outcome);
  return std::move(done.result);
}

Result<recorder::ControlResult> control_submit(const session::DataHome& home,
                                               std::string_view session_id) {
  return recorder::control::request(home, session_id, recorder::ControlOp::submit(),
                                    kSubmitTimeout);
}

}  // namespace

json::Value session_tool_result(std::string text, bool is_error) {
  return {{"content", Value::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"isError", is_error}};
}

void report_session_event(const SessionMcpServer& server, std::string_view method,
                          std::optional<std::string_view> tool, json::Value arguments,
                          std::string_view outcome) {
  try {
    schema::Envelope envelope;
    envelope.session = server.session;
    envelope.source = "mcp";
    envelope.surface = schema::Surface::Mcp;
    envelope.received_at = server.clock->now();
    envelope.payload = {{"method", std::string(method)},
                        {"tool", tool ? Value(std::string(*tool)) : Value(nullptr)},
                        {"arguments", std::move(arguments)},
                        {"outcome", std::string(outcome)}};
    if (server.delivery) {
      (void)server.delivery->deliver(std::move(envelope));
    } else {
      (void)session::deliver_envelope(server.home, server.session, std::move(envelope));
    }
  } catch (...) {
    // An event that cannot be built or delivered never fails the request.
  }
}

std::optional<json::Value> handle_session_request(const SessionMcpServer& server,
                                                  const json::Value& message) {
  if (auto refused = refuse_malformed(message)) return refused;
  const std::string method = text_member(message, "method");
  const Value* id = member(message, "id");
  const Value* given_params = member(message, "params");
  const Value params = given_params ? *given_params : Value(nullptr);

  if (method.starts_with("notifications/")) {
    if (method == "notifications/initialized")
      report_session_event(server, method, std::nullopt, nullptr, "client connected");
    return std::nullopt;
  }

  std::optional<Value> result;
  std::optional<Value> error;
  if (method.empty()) {
    error = error_reply(id ? *id : Value(nullptr), kInvalidRequest, "invalid request");
  } else if (method == "initialize") {
    result = initialize_result(params);
  } else if (method == "ping") {
    result = Value::object();
  } else if (method == "tools/list") {
    result = tool_list();
  } else if (method == "tools/call") {
    result = call_tool(server, params);
  } else {
    error = error_reply(id ? *id : Value(nullptr), kMethodNotFound, "method not found: " + method);
  }
  // The work is done either way; only a request with an id is answered.
  if (!id) return std::nullopt;
  if (error) return std::move(*error);
  return success_reply(*id, std::move(*result));
}

Result<void> serve_session_stdio(const SessionMcpServer& server, ByteInput& input,
                                 ByteOutput& output) {
  return serve_lines(input, output, [&server](const json::Value& message) {
    return handle_session_request(server, message);
  });
}

Result<void> run_session_server(const session::DataHome& home, std::string_view session_id) {
  // The id names the session's files and socket.
  VQ_TRY(session::paths::check_session_id(session_id));
  SessionMcpServer server{home, std::string(session_id), &time::system_clock(), control_submit,
                          nullptr};
  // One connection for the server's life keeps its events in the order of the calls.
  if (auto route = session::delivery_route(home, session_id)) {
    server.delivery = std::make_shared<session::HeldDelivery>(std::move(*route));
  }
  return serve_session_stdio(server, standard_input(), standard_output());
}

}  // namespace vq::cli::mcp
