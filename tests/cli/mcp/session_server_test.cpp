// The session MCP server against a session directory in a temporary home, with the recorder's
// control channel replaced by a fake: the replies byte for byte, the tool texts, and the `mcp`
// envelopes, which land in the session's spool file because no recorder listens.
#include "cli/mcp/session_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "platform/files.hpp"
#include "recorder/status/status.hpp"
#include "schema/envelope.hpp"
#include "session/record.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"

namespace vq::cli::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr std::string_view kSession = "ses_mcp1";

time::Instant at(std::string_view text) {
  return *time::parse_rfc3339(text);
}

recorder::ControlResult answer(bool ok, std::string message,
                               std::optional<std::string> receipt = std::nullopt) {
  recorder::ControlResult r;
  r.id = "0123456789abcdef";
  r.ok = ok;
  r.message = std::move(message);
  r.receipt = std::move(receipt);
  return r;
}

class SessionServerTest : public ::testing::Test {
 protected:
  SessionServerTest() : clock_(at("2025-03-01T10:04:53Z")) {
    server_.home = session::DataHome::with_root(tmp_.path() / "home");
    server_.session = std::string(kSession);
    server_.clock = &clock_;
    server_.submit = [this](const session::DataHome& home,
                            std::string_view id) -> Result<recorder::ControlResult> {
      EXPECT_EQ(home.root, server_.home.root);
      EXPECT_EQ(id, kSession);
      // The "submitting" event goes out before the recorder is asked.
      events_at_submit_.push_back(events().size());
      return answer_;
    };
  }

  // A recording session: 45 minutes from 10:01:00, three observers, the given brief.
  session::SessionRecord record(std::optional<std::string> brief) {
    schema::Manifest m;
    m.schema = 1;
    m.session = std::string(kSession);
    m.vertical = "coding";
    m.time_limit = "45m";
    m.brief = std::move(brief);
    time::FixedClock created(at("2025-03-01T10:00:00Z"));
    auto r = session::SessionRecord::create(std::string(kSession), m, "/opt/vq/vantorque", created);
    EXPECT_TRUE(testkit::walk_phases(r, session::SessionPhase::Recording, created));
    for (const char* id : {"claude-code", "shell", "mcp"}) {
      session::ObserverState o;
      o.id = id;
      r.observers.push_back(o);
    }
    r.recording_started_at = at("2025-03-01T10:01:00Z");
    return r;
  }
  void save(const session::SessionRecord& r) {
    ASSERT_TRUE(r.save(session::paths::state_file(server_.home, kSession)).ok());
  }

  // The reply line the server writes for one request line, or "" for none.
  std::string reply(const std::string& line) {
    auto message = json::Value::parse(line);
    auto out = handle_session_request(server_, message);
    return out ? json::to_compact(*out) : "";
  }
  Value call(std::string_view tool, std::optional<std::string> arguments = std::nullopt) {
    Value request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}};
    request["params"] = {{"name", std::string(tool)}};
    if (arguments) request["params"]["arguments"] = Value::parse(*arguments);
    auto out = handle_session_request(server_, request);
    EXPECT_TRUE(out.has_value());
    return out ? (*out)["result"] : Value();
  }

  // The payloads of the envelopes in the session's spool file, checking each envelope's frame;
  // their times go to `received_`.
  std::vector<Value> events() {
    received_.clear();
    std::ifstream in(session::paths::spool_file(server_.home, kSession));
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);) {
      auto envelope = schema::Envelope::from_json(line);
      EXPECT_TRUE(envelope.ok()) << line;
      if (!envelope.ok()) continue;
      EXPECT_EQ(envelope->session, std::optional<std::string>(kSession));
      EXPECT_EQ(envelope->source, "mcp");
      EXPECT_EQ(envelope->surface, schema::Surface::Mcp);
      EXPECT_EQ(envelope->seq, 0u);
      received_.push_back(envelope->received_at);
      // Nothing but the delivery id.
      EXPECT_TRUE(envelope->delivery_id());
      EXPECT_EQ(envelope->meta.size(), 1u);
      out.push_back(envelope->payload);
    }
    return out;
  }

  static Value tool_result(std::string text, bool is_error) {
    return session_tool_result(std::move(text), is_error);
  }

  testkit::TempDir tmp_{"vq-mcp"};
  time::FixedClock clock_;
  SessionMcpServer server_;
  Result<recorder::ControlResult> answer_ = answer(true, "Submitted.");
  std::vector<std::size_t> events_at_submit_;
  std::vector<time::Instant> received_;
};

TEST_F(SessionServerTest, MethodsAnswerInTheirExactForms) {
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":""})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/cal"})",
       R"({"error":{"code":-32601,"message":"method not found: tools/cal"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})",
       R"({"id":"p-1","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping","params":[1]})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/cal"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/cancelled","params":{"requestId":2}})",
       ""},
      // Not one JSON-RPC 2.0 request: refused, also where a notification would get no reply.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"send one JSON-RPC 2.0 message (batches are not )"
       R"j(supported)"},"id":null,"jsonrpc":"2.0"})j"},
      {R"(5)", R"({"error":{"code":-32600,"message":"send one JSON-RPC 2.0 message (batches )"
               R"j(are not supported)"},"id":null,"jsonrpc":"2.0"})j"},
      {R"({"id":1,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2.0,"method":"notifications/initialized"})",
       R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Vantorque )"
       R"(records this assessment. Use read_brief for the task; call submit only when the )"
       R"(candidate asks to submit.","protocolVersion":"2024-11-05","serverInfo":{"name":)"
       R"("vantorque","version":"0.22.0"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(reply(c.request), c.reply);
  }
  // Without a protocol version text the server offers its own.
  for (const char* request :
       {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
        R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":7}})"}) {
    EXPECT_EQ(Value::parse(reply(request))["result"]["protocolVersion"], "2025-06-18");
  }
  EXPECT_EQ(
      Value::parse(reply(
          R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":""}})"))
          ["result"]["protocolVersion"],
      "");
  // None of these is a tool call or the initialized notification.
  EXPECT_TRUE(events().empty());
}

TEST_F(SessionServerTest, ToolsListHasTheThreeToolsAndTheirSchemas) {
  EXPECT_EQ(
      reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)"
      R"({"description":"Read the task brief for this Vantorque assessment.",)"
      R"("inputSchema":{"properties":{},"type":"object"},"name":"read_brief"},)"
      R"({"description":"Time left and what Vantorque is recording in this session.",)"
      R"("inputSchema":{"properties":{},"type":"object"},"name":"session_status"},)"
      R"({"description":"Submit the assessment: final snapshot, upload, and remove Vantorque's )"
      R"(hooks. Only call this when the candidate explicitly asks to submit.","inputSchema":)"
      R"({"properties":{"confirm":{"description":"Must be true.","type":"boolean"}},)"
      R"("required":["confirm"],"type":"object"},"name":"submit"}]}})");
}

TEST_F(SessionServerTest, InitializedNotificationIsReportedWithoutAReply) {
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "");
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})"), "");
  const Value connected = {{"method", "notifications/initialized"},
                           {"tool", nullptr},
                           {"arguments", nullptr},
                           {"outcome", "client connected"}};
  EXPECT_EQ(events(), (std::vector<Value>{connected, connected}));
  EXPECT_EQ(received_, std::vector<time::Instant>(2, clock_.now()));
}

TEST_F(SessionServerTest, ReadBriefAnswersFromTheRecordOfEachCall) {
  const fs::path state = session::paths::state_file(server_.home, kSession);
  // The system's own words for a missing file.
  EXPECT_EQ(call("read_brief"), tool_result("no session: read " + state.string() + ": " +
                                                platform::read_file(state).error().to_string(),
                                            true));
  save(record("Fix the failing test.\nThen explain why."));
  EXPECT_EQ(call("read_brief", R"({"extra":1})"),
            tool_result("Fix the failing test.\nThen explain why.", false));
  save(record(std::nullopt));
  EXPECT_EQ(call("read_brief"), tool_result("This assessment has no written brief.", false));
  save(record(""));
  EXPECT_EQ(call("read_brief"), tool_result("", false));

  auto expect_event = [](const Value& e, const Value& arguments, std::string_view outcome) {
    EXPECT_EQ(e, (Value{{"method", "tools/call"},
                        {"tool", "read_brief"},
                        {"arguments", arguments},
                        {"outcome", std::string(outcome)}}));
  };
  auto seen = events();
  ASSERT_EQ(seen.size(), 4u);
  expect_event(seen[0], Value::object(), "error");
  expect_event(seen[1], {{"extra", 1}}, "ok");
  expect_event(seen[2], Value::object(), "no brief");
  expect_event(seen[3], Value::object(), "ok");
}

TEST_F(SessionServerTest, SessionStatusText) {
  auto r = record("b");
  save(r);
  EXPECT_EQ(call("session_status"),
            tool_result("Session ses_mcp1: recording. Time left: 0:41:07. Recording: claude-code, "
                        "shell, mcp.",
                        false));

  recorder::DaemonStatus status;
  status.session = std::string(kSession);
  status.events = 312;
  recorder::DaemonStatus::write(session::paths::session_dir(server_.home, kSession), status);
  EXPECT_EQ(call("session_status"),
            tool_result("Session ses_mcp1: recording. Time left: 0:41:07. Recording: claude-code, "
                        "shell, mcp. 312 events captured so far.",
                        false));

  // Past the limit the clock runs negative; a torn status file adds nothing.
  clock_.set(at("2025-03-01T10:48:10Z"));
  std::ofstream(session::paths::session_dir(server_.home, kSession) / "status.json") << "{\"ses";
  EXPECT_EQ(call("session_status"),
            tool_result("Session ses_mcp1: recording. Time left: -0:02:10. Recording: "
                        "claude-code, shell, mcp.",
                        false));

  // Before the recording starts there is no time left to tell.
  r.recording_started_at.reset();
  r.observers.clear();
  save(r);
  EXPECT_EQ(call("session_status"),
            tool_result("Session ses_mcp1: recording. Recording: .", false));

  auto seen = events();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& e : seen) {
    EXPECT_EQ(e["tool"], "session_status");
    EXPECT_EQ(e["outcome"], "ok");
  }
  EXPECT_EQ(received_[1], at("2025-03-01T10:04:53Z"));
  EXPECT_EQ(received_[2], at("2025-03-01T10:48:10Z"));
}

TEST_F(SessionServerTest, UnconfirmedSubmitsAreRefusedWithoutEventOrRequest) {
  for (std::optional<std::string> arguments :
       {std::optional<std::string>(), std::optional<std::string>(R"({"confirm":"true"})"),
        std::optional<std::string>(R"({"confirm":false})"),
        std::optional<std::string>(R"({"confirm":1})"), std::optional<std::string>("[true]"),
        std::optional<std::string>("true")}) {
    SCOPED_TRACE(arguments.value_or("(none)"));
    EXPECT_EQ(call("submit", arguments), tool_result("Not submitted: pass confirm = true.", true));
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(events_at_submit_.empty());
}

TEST_F(SessionServerTest, ConfirmedSubmitPassesTheRecordersAnswerOn) {
  struct Case {
    Result<recorder::ControlResult> given;
    Value result;
  };
  Error not_running = Error("connection refused (os error 111)");
  not_running.context("the recorder for ses_mcp1 is not running");
  const Case cases[] = {
      {answer(true, "Submitted.", "rcpt_42"), tool_result("Submitted.\nReceipt: rcpt_42", false)},
      {answer(true, "Submitted."), tool_result("Submitted.", false)},
      {answer(false, "upload failed"), tool_result("upload failed", true)},
      {not_running,
       tool_result("Submit failed: the recorder for ses_mcp1 is not running: connection refused "
                   "(os error 111)",
                   true)},
  };
  for (const auto& c : cases) {
    answer_ = c.given;
    EXPECT_EQ(call("submit", R"({"confirm":true,"note":"x"})"), c.result);
  }
  // One "submitting" event per call, each sent before the recorder was asked; none after.
  EXPECT_EQ(events_at_submit_, (std::vector<std::size_t>{1, 2, 3, 4}));
  const Value submitting = {{"method", "tools/call"},
                            {"tool", "submit"},
                            {"arguments", {{"confirm", true}, {"note", "x"}}},
                            {"outcome", "submitting"}};
  EXPECT_EQ(events(), std::vector<Value>(4, submitting));
}

TEST_F(SessionServerTest, CallWithoutAnIdStillSubmitsButAnswersNothing) {
  EXPECT_EQ(
      reply(
          R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"submit","arguments":{"confirm":true}}})"),
      "");
  EXPECT_EQ(events_at_submit_, (std::vector<std::size_t>{1}));
}

TEST_F(SessionServerTest, UnknownToolsAreNamedAndReported) {
  save(record("b"));
  EXPECT_EQ(call("Submit", R"({"confirm":true})"), tool_result("unknown tool Submit", true));
  // A call that names no tool (params not even an object) is the empty name.
  EXPECT_EQ(Value::parse(
                reply(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":"read_brief"})")),
            success_reply(4, tool_result("unknown tool ", true)));
  EXPECT_TRUE(events_at_submit_.empty());
  EXPECT_EQ(events(), (std::vector<Value>{{{"method", "tools/call"},
                                           {"tool", "Submit"},
                                           {"arguments", {{"confirm", true}}},
                                           {"outcome", "unknown tool"}},
                                          {{"method", "tools/call"},
                                           {"tool", ""},
                                           {"arguments", Value::object()},
                                           {"outcome", "unknown tool"}}}));
}

}  // namespace
}  // namespace vq::cli::mcp
