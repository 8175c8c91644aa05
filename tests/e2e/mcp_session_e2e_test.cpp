// The built `vantorque mcp --session ID`: malformed input fed to it directly, a refused session
// id, and the official MCP SDK's stdio client against a recording session (with its recorder,
// `vantorque daemon`), a session that does not exist and one that has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "binary.hpp"
#include "ipc/transport.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "schema/envelope.hpp"
#include "schema/journal_record.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace mcp_session_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::slurp;
using e2e::vantorque_binary;
using nlohmann::json;

const fs::path kClientDir = fs::path(VQ_SOURCE_DIR) / "tests" / "support" / "mcp-client";

using e2e::lines_of;

class McpSessionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(vantorque_binary())) << vantorque_binary() << " is not built";
  }

  // A run with a user home of the test's own and no data home from the environment; killed (and
  // the test failed) when it hangs.
  platform::RunCommand command(std::string program, std::vector<std::string> args) const {
    platform::RunCommand c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.unset_env = {"VANTORQUE_HOME", "USERPROFILE"};
    c.set_env = {{"HOME", (dir_ / "user").string()}};
    c.timeout = std::chrono::seconds(120);
    return c;
  }

  platform::RunResult serve(const std::string& session, std::string input) {
    platform::RunCommand c = command(vantorque_binary().string(),
                                     {"mcp", "--session", session, "--home", home_.string()});
    c.input = std::move(input);
    auto r = platform::run(c);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out);
    return *r;
  }

  // The SDK client's report of one connection: initialise, list the tools, call `tools` in order.
  // Null when node or the SDK is not installed.
  json client(const std::string& session, const std::vector<std::string>& tools = {}) {
    if (!fs::exists(kClientDir / "node_modules" / "@modelcontextprotocol" / "sdk")) return json();
    std::vector<std::string> args = {(kClientDir / "session-client.mjs").string(),
                                     vantorque_binary().string(), session, home_.string()};
    args.insert(args.end(), tools.begin(), tools.end());
    platform::RunCommand c = command("node", std::move(args));
    c.cwd = kClientDir;
    auto r = platform::run(c);
    if (!r.ok()) return json();
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    auto report = json::parse(r->out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r->out << r->err;
    if (report.is_discarded()) return json::object();
    // The server wrote nothing on its standard output the SDK could not read as a message.
    EXPECT_EQ(report["transportErrors"], json::array()) << report.dump();
    EXPECT_EQ(report["stderr"], "") << report.dump();
    return report;
  }

  // A session record in phase `last`, with a workspace folder and two armed observers.
  void write_record(const std::string& session, session::SessionPhase last,
                    std::optional<std::string> brief) {
    schema::Manifest m;
    m.schema = 1;
    m.session = session;
    m.vertical = "coding";
    m.time_limit = "45m";
    m.brief = std::move(brief);
    auto r = session::SessionRecord::create(session, m, vantorque_binary());
    ASSERT_TRUE(testkit::walk_phases(r, last));
    r.workspace = dir_ / "ws";
    fs::create_directories(*r.workspace);
    for (const char* id : {"shell", "mcp"}) {
      session::ObserverState o;
      o.id = id;
      r.observers.push_back(o);
    }
    ASSERT_TRUE(r.save(session::paths::state_file(data_home(), session)).ok());
  }

  session::DataHome data_home() const { return session::DataHome::with_root(home_); }

  // Starts the session's recorder and waits until it serves its pipe and has written its status.
  void start_recorder(const std::string& session) {
    const fs::path log = dir_ / "daemon.log";
    platform::File log_file(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(log_file.is_open());
    platform::Spawn daemon;
    daemon.program = vantorque_binary().string();
    daemon.args = {"daemon", "--session", session, "--home", home_.string()};
    daemon.err = platform::ChildStream::file(log_file.fd());
    daemon.group = platform::ChildGroup::kDetached;
    auto child = platform::start(daemon);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    recorder_ = child->pid();
    const ipc::Endpoint endpoint{session::paths::control_endpoint(data_home(), session)};
    const fs::path status = session::paths::session_dir(data_home(), session) / "status.json";
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!ipc::is_listening(endpoint) || !fs::exists(status)) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no recorder within 20 s\n"
                                                           << slurp(log);
      std::this_thread::sleep_for(20ms);
    }
  }

  // The recorder's exit code once it has ended; none when it is still running after 60 s.
  std::optional<int> recorder_exit() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (::waitpid(recorder_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    recorder_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void TearDown() override {
    if (recorder_ > 0) {
      ::kill(recorder_, SIGKILL);
      ::waitpid(recorder_, nullptr, 0);
    }
  }

  // The payloads of the session's spooled envelopes (no recorder listens in these tests).
  std::vector<json> spooled(const std::string& session) const {
    std::vector<json> out;
    for (const auto& line : lines_of(slurp(home_ / "spool" / (session + ".ndjson")))) {
      auto envelope = schema::Envelope::from_json(line);
      EXPECT_TRUE(envelope.ok()) << line;
      if (!envelope.ok()) continue;
      EXPECT_EQ(envelope->surface, schema::Surface::Mcp);
      EXPECT_EQ(envelope->session, std::optional<std::string>(session));
      out.push_back(json::parse(envelope->payload.dump()));
    }
    return out;
  }

  testkit::TempDir tmp_{"vq-e2e-mcp"};
  fs::path dir_ = tmp_.path();
  fs::path home_ = dir_ / "home";
  pid_t recorder_ = -1;
};

#define SKIP_WITHOUT_CLIENT(report) \
  if ((report).is_null())           \
  GTEST_SKIP() << "node or the MCP SDK client (scripts/install-deps) is missing"

TEST_F(McpSessionE2e, MalformedLinesAreAnsweredAndLaterRequestsServed) {
  const std::string input =
      std::string("\n \t\n") + "{\n" + "{\"id\":1,\"x\":\"\xff\"}\n" + std::string(5000, '[') +
      std::string(5000, ']') + "\n" + std::string(5 << 20, ' ') + "{}\n" + "[1]\n" +
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\r\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_brief"}})";
  platform::RunResult o = serve("ses_absent1", input);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const auto replies = lines_of(o.out);
  ASSERT_EQ(replies.size(), 7u) << o.out;
  for (std::size_t i = 0; i < 5; ++i) {
    const json r = json::parse(replies[i]);
    EXPECT_EQ(r["id"], nullptr) << replies[i];
    EXPECT_EQ(r["error"]["code"], i < 4 ? -32700 : -32600) << replies[i];
  }
  EXPECT_EQ(replies[5], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  const json call = json::parse(replies[6]);
  EXPECT_EQ(call["id"], 2);
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_EQ(call["result"]["content"][0]["text"].get<std::string>().rfind("no session: read ", 0),
            0u);
}

// The edges of JSON-RPC 2.0 as raw lines on the server's standard input: what is not one request
// object is refused, and an id is echoed in the client's own digits.
const char* const kEnvelopeLines = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
                                   "\n"
                                   R"({"id":2,"method":"ping"})"
                                   "\n"
                                   R"({"jsonrpc":"1.0","id":3,"method":"ping"})"
                                   "\n"
                                   R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})"
                                   "\n";
const char* const kEnvelopeReplies =
    R"({"error":{"code":-32600,"message":"send one JSON-RPC 2.0 message (batches are not )"
    R"j(supported)"},"id":null,"jsonrpc":"2.0"})j"
    "\n"
    R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":2,"jsonrpc":"2.0"})"
    "\n"
    R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":3,"jsonrpc":"2.0"})"
    "\n"
    R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"
    "\n";

TEST_F(McpSessionE2e, LinesThatAreNotOneRequestAreRefusedAndIdsEchoedAsWritten) {
  platform::RunResult o = serve("ses_absent1", kEnvelopeLines);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, kEnvelopeReplies);
}

TEST_F(McpSessionE2e, IdOutsideTheSessionIdFormIsRefusedBeforeAnyFile) {
  for (const char* id : {"../../etc", "ses_a/../../b", "abc", "ses_"}) {
    SCOPED_TRACE(id);
    platform::RunResult o = serve(id, R"({"id":1,"method":"ping"})"
                                      "\n");
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");  // standard output is for protocol messages only
    EXPECT_NE(o.err.find("invalid session id"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(home_));
  }
}

TEST_F(McpSessionE2e, SdkClientAgainstARecordingSession) {
  const std::string id = "ses_live1";
  write_record(id, session::SessionPhase::Recording, "Write the parser.\nKeep it small.");
  start_recorder(id);
  const json report = client(id);
  SKIP_WITHOUT_CLIENT(report);
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  std::vector<std::string> names;
  for (const auto& tool : report["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"read_brief", "session_status", "submit"}));

  const auto& calls = report["calls"];
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["isError"], false);
  EXPECT_EQ(calls[0]["content"][0]["text"], "Write the parser.\nKeep it small.");
  EXPECT_EQ(calls[1]["isError"], false);
  const std::string status = calls[1]["content"][0]["text"];
  // The recorder started the clock when it came up: a few seconds of the 45 minutes have gone.
  EXPECT_EQ(status.rfind("Session ses_live1: recording. Time left: 0:4", 0), 0u) << status;
  EXPECT_NE(status.find(". Recording: shell, mcp. "), std::string::npos) << status;
  EXPECT_TRUE(status.ends_with(" events captured so far.")) << status;

  // The submit's answer is the finish's own, its receipt included.
  const fs::path session_dir = session::paths::session_dir(data_home(), id);
  EXPECT_EQ(calls[2]["isError"], false) << calls[2].dump();
  EXPECT_EQ(calls[2]["content"][0]["text"],
            "Session ses_live1 submitted.\nReceipt: local:" +
                crypto::sha256_hex(slurp(session_dir / "bundle.tar.gz")));
  EXPECT_EQ(recorder_exit(), 0) << slurp(dir_ / "daemon.log");
  auto after = session::SessionRecord::load(session::paths::state_file(data_home(), id));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->phase, session::SessionPhase::Cleaned);

  // One mcp envelope in the journal for the connection and for each call. Each envelope comes
  // over a connection of its own, so the recorder may take two close ones in either order.
  std::vector<std::string> journalled;
  for (const auto& line : lines_of(slurp(session_dir / "journal.ndjson"))) {
    auto record = schema::JournalRecord::from_json_text(line);
    ASSERT_TRUE(record.ok()) << line;
    if (record->envelope.source != "mcp") continue;
    EXPECT_EQ(record->envelope.surface, schema::Surface::Mcp);
    const auto& payload = record->envelope.payload;
    journalled.push_back(payload["method"].get<std::string>() + " " +
                         (payload["tool"].is_string() ? payload["tool"].get<std::string>() : "-") +
                         " " + payload["outcome"].get<std::string>());
  }
  std::sort(journalled.begin(), journalled.end());
  EXPECT_EQ(journalled, (std::vector<std::string>{
                            "notifications/initialized - client connected",
                            "tools/call read_brief ok",
                            "tools/call session_status ok",
                            "tools/call submit submitting",
                        }));
  // Delivered live: nothing went to the spool.
  EXPECT_EQ(slurp(home_ / "spool" / (id + ".ndjson")), "");
}

TEST_F(McpSessionE2e, SdkClientAgainstASessionThatDoesNotExist) {
  const json report = client("ses_absent2");
  SKIP_WITHOUT_CLIENT(report);
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  EXPECT_EQ(report["server"], json::parse(R"({"name":"vantorque","version":"0.22.0"})"));
  EXPECT_EQ(report["capabilities"], json::parse(R"({"tools":{}})"));
  std::vector<std::string> names;
  for (const auto& tool : report["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"read_brief", "session_status", "submit"}));
  EXPECT_EQ(report["tools"][2]["inputSchema"]["required"], json::array({"confirm"}));

  const std::string state = (home_ / "sessions" / "ses_absent2" / "state.json").string();
  const auto& calls = report["calls"];
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c["isError"], true) << c.dump();
  const std::string missing =
      "no session: read " + state + ": No such file or directory (os error 2)";
  EXPECT_EQ(calls[0]["content"], json::array({{{"type", "text"}, {"text", missing}}}));
  EXPECT_EQ(calls[1]["content"][0]["text"], missing);
  EXPECT_EQ(calls[2]["content"][0]["text"].get<std::string>().rfind(
                "Submit failed: the recorder for ses_absent2 is not running: ", 0),
            0u)
      << calls[2].dump();

  std::vector<std::string> outcomes;
  for (const auto& e : spooled("ses_absent2")) outcomes.push_back(e["outcome"]);
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"client connected", "error", "error", "submitting"}));
}

TEST_F(McpSessionE2e, SdkClientAgainstAnEndedSession) {
  write_record("ses_ended1", session::SessionPhase::Cleaned, "Write the parser.");
  const json report = client("ses_ended1");
  SKIP_WITHOUT_CLIENT(report);
  ASSERT_FALSE(report.contains("failure")) << report.dump();
  const auto& calls = report["calls"];
  ASSERT_EQ(calls.size(), 3u);
  // The final record still answers; only the submit fails, as no recorder is left to ask.
  EXPECT_EQ(calls[0]["isError"], false);
  EXPECT_EQ(calls[0]["content"][0]["text"], "Write the parser.");
  EXPECT_EQ(calls[1]["isError"], false);
  EXPECT_EQ(calls[1]["content"][0]["text"], "Session ses_ended1: cleaned. Recording: shell, mcp.");
  EXPECT_EQ(calls[2]["isError"], true);
  EXPECT_EQ(calls[2]["content"][0]["text"].get<std::string>().rfind(
                "Submit failed: the recorder for ses_ended1 is not running: ", 0),
            0u)
      << calls[2].dump();

  // The recording is over: nothing would ever take in a spooled line, so none is written.
  EXPECT_TRUE(spooled("ses_ended1").empty());
}

}  // namespace
}  // namespace mcp_session_e2e_test
}  // namespace vq
