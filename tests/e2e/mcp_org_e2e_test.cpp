// The built `vantorque mcp` as the organisation server against the fake backend's organisation
// API: the official MCP SDK client through initialize, the tool list and a call of each group of
// tools with the request checked on the double; raw lines for API failures as tool errors; and
// the start-up gate without a key, with a rejected key and with a key from each source.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/binary.hpp"
#include "schema/mcp/org_tools.hpp"
#include "support/backend_double.hpp"
#include "support/login_backend.hpp"
#include "support/org_backend.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace mcp_org_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::Answer;

const fs::path kClientDir = fs::path(VQ_SOURCE_DIR) / "tests" / "support" / "mcp-client";
const std::string kKey(testkit::OrgBackend::kKey);

std::vector<json> reply_lines(const std::string& out) {
  std::vector<json> replies;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) replies.push_back(json::parse(line));
  return replies;
}

class McpOrgE2e : public ::testing::Test {
 protected:
  testkit::BackendDouble backend;
  testkit::LoginBackend logins{backend};  // whoami, and a log without bearer keys
  testkit::OrgBackend org{backend};
  testkit::TempDir home;

  void SetUp() override {
    ASSERT_TRUE(fs::exists(vantorque_binary())) << vantorque_binary() << " is not built";
    logins.add_key(kKey, "key_1", "org_1");
    backend.add_route("GET /public/v1/referral-links", [](testkit::RouteCall&) {
      return Answer::json(200, json::array({{{"id", "ref_1"}}})).reply();
    });
    backend.add_route("POST /public/v1/referral-links", [](testkit::RouteCall& c) {
      return Answer::json(201, {{"data", json::array({json::parse(c.request.body)})}}).reply();
    });
    backend.add_route("GET /public/v1/sessions/{id}/events", [](testkit::RouteCall& c) {
      return Answer::json(200, {{"session", c.params.at("id")}, {"data", json::array()}}).reply();
    });
  }

  std::map<std::string, std::string> env(std::optional<std::string> token = kKey) const {
    std::map<std::string, std::string> e = {
        {"HOME", home.path().string()},
        {"VANTORQUE_HOME", (home.path() / ".vantorque").string()},
        {"VANTORQUE_API", backend.base_url()},
        {"VANTORQUE_KEYRING", "file"},
        {"PATH", "/usr/bin:/bin"},
        {"NO_COLOR", "1"},
    };
    if (token) e["VANTORQUE_TOKEN"] = *token;
    return e;
  }

  // The server fed `lines` on standard input directly.
  Ran serve(const std::string& lines, std::vector<std::string> args = {},
            std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> words = {vantorque_binary().string(), "mcp"};
    words.insert(words.end(), args.begin(), args.end());
    return run_program(words, environment.empty() ? env() : environment, home.path(), lines);
  }

  // The SDK client's report of one connection; null when node or the SDK is missing.
  json client(const json& calls, std::vector<std::string> args = {},
              std::map<std::string, std::string> environment = {},
              json client_info = {{"name", "Claude Code"}, {"version", "2.1.0 (beta)"}}) {
    if (!fs::exists(kClientDir / "node_modules" / "@modelcontextprotocol" / "sdk")) return json();
    json spec = {{"command", vantorque_binary().string()},
                 {"args", json::array({"mcp"})},
                 {"env", environment.empty() ? env() : environment},
                 {"client", client_info},
                 {"calls", calls}};
    for (auto& a : args) spec["args"].push_back(a);
    Ran ran = run_program({"node", (kClientDir / "org-client.mjs").string(), spec.dump()}, env(),
                          home.path());
    EXPECT_FALSE(ran.out.empty()) << ran.err;
    if (ran.out.empty()) return json();
    // The key never reaches the agent or the log.
    EXPECT_EQ(ran.out.find(kKey), std::string::npos);
    return json::parse(ran.out);
  }
};

#define SKIP_WITHOUT_CLIENT(report)                                                  \
  if ((report).is_null())                                                            \
  GTEST_SKIP() << "node or the MCP SDK client (scripts/install-deps) is missing"

TEST_F(McpOrgE2e, SdkClientListsTheTableAndCallsEachGroupOfTools) {
  const json calls = json::array({
      {{"name", "whoami"}},
      {{"name", "list_jobs"}, {"arguments", {{"limit", 2}, {"state", " open "}}}},
      {{"name", "get_candidate"}, {"arguments", {{"candidate", "cand_ann"}}}},
      {{"name", "get_session_events"},
       {"arguments", {{"session", "ses_ann1"}, {"after_seq", 0}, {"full_text", true}}}},
      {{"name", "list_referral_links"}},
      {{"name", "record_decision"},
       {"arguments", {{"session", "ses_ann1"}, {"outcome", "advance"}, {"reason", " Strong. "}}}},
      {{"name", "cancel_invite"}, {"arguments", {{"session", "ses_ann1"}}}},
      {{"name", "create_referral_link"}, {"arguments", {{"utm_source", "apollo"}}}},
      {{"name", "invite_candidates"},
       {"arguments",
        {{"assessment", "asm_api"},
         {"idempotency_key", "retry-1"},
         {"invites", {{{"email", "new@example.com"}, {"name", "New One"}}}}}}},
      {{"name", "create_job"},
       {"arguments", {{"title", "Platform"}, {"stages", {{{"assessment", "asm_api"}}}}}}},
      {{"name", "update_job"}, {"arguments", {{"job", "job_be"}, {"title", "Backend II"}}}},
      {{"name", "close_job"}, {"arguments", {{"job", "job_be"}}}},
      {{"name", "create_assessment"}, {"arguments", {{"scenario", "scn_1"}, {"version", 2}}}},
      {{"name", "get_job"}, {"arguments", {{"job", "job_missing"}}}},
      {{"name", "list_jobs"}, {"arguments", {{"limit", 0}}}},
  });
  const json report = client(calls);
  SKIP_WITHOUT_CLIENT(report);
  ASSERT_FALSE(report.contains("failure")) << report.dump(2);
  EXPECT_EQ(report["server"], (json{{"name", "vantorque"}, {"title", "Vantorque"},
                                    {"version", "0.22.0"}}));
  EXPECT_EQ(report["tools"], schema::mcp::collect_tools_json(schema::mcp::org_tool_table()));
  EXPECT_EQ(report["transportErrors"], json::array());

  const json& results = report["calls"];
  ASSERT_EQ(results.size(), calls.size()) << report.dump(2);
  for (std::size_t i = 0; i + 2 < results.size(); ++i) {
    EXPECT_EQ(results[i]["isError"], false) << results[i].dump();
    EXPECT_EQ(json::parse(results[i]["content"][0]["text"].get<std::string>()),
              results[i]["structuredContent"]);
  }
  EXPECT_EQ(results[1]["structuredContent"]["data"].size(), 2u);
  EXPECT_EQ(results[2]["structuredContent"]["id"], "cand_ann");
  EXPECT_EQ(results[4]["structuredContent"], (json{{"data", {{{"id", "ref_1"}}}}}));
  // An API refusal is a tool error with its status; a refused argument never reaches the API.
  EXPECT_EQ(results[13]["isError"], true);
  EXPECT_EQ(results[13]["structuredContent"]["status"], 404);
  EXPECT_EQ(results[14]["structuredContent"],
            (json{{"error", "invalid_arguments"},
                  {"message", "`limit` must be an integer from 1 to 100"}}));

  // One request per call that passed its checks, each with the server's headers.
  std::vector<testkit::HttpExchange> sent;
  for (const auto& r : backend.requests())
    if (r.header("vantorque-mcp-tool")) sent.push_back(r);
  ASSERT_EQ(sent.size(), calls.size() - 1);
  const std::regex session_id("ses_[0-9a-f]{32}");
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].header("vantorque-mcp-tool"), calls[i]["name"]);
    EXPECT_TRUE(std::regex_match(*sent[i].header("vantorque-mcp-session"), session_id));
    EXPECT_EQ(sent[i].header("vantorque-mcp-session"), sent[0].header("vantorque-mcp-session"));
    EXPECT_EQ(sent[i].header("vantorque-mcp-client"), "claude-code/2.1.0--beta");
    EXPECT_EQ(sent[i].header("Authorization"), "Bearer key_1");
  }
  EXPECT_EQ(sent[1].method + " " + sent[1].path + "?" + sent[1].query,
            "GET /public/v1/jobs?state=open&limit=2");
  EXPECT_EQ(sent[3].path + "?" + sent[3].query,
            "/public/v1/sessions/ses_ann1/events?after_seq=0&text=full");
  EXPECT_EQ(sent[5].path, "/public/v1/sessions/ses_ann1/decision");
  EXPECT_EQ(json::parse(sent[5].body), (json{{"outcome", "advance"}, {"reason", "Strong."}}));
  EXPECT_EQ(sent[6].path, "/public/v1/invites/ses_ann1/cancel");
  EXPECT_EQ(sent[6].body, "{}");
  EXPECT_EQ(sent[8].path, "/public/v1/invites/bulk");
  EXPECT_EQ(sent[8].header("idempotency-key"), "retry-1");
  EXPECT_EQ(json::parse(sent[8].body),
            (json{{"invites",
                   {{{"assessment", "asm_api"}, {"email", "new@example.com"},
                     {"candidate_label", "New One"}}}}}));
  EXPECT_EQ(sent[10].method + " " + sent[10].path, "PATCH /public/v1/jobs/job_be");
  EXPECT_EQ(sent[11].method + " " + sent[11].path, "POST /public/v1/jobs/job_be/close");
  EXPECT_EQ(json::parse(sent[12].body), (json{{"scenario", "scn_1"}, {"version", 2}}));
}

TEST_F(McpOrgE2e, IdsStayOneSegmentAndTheClientNameCannotAddAHeader) {
  const json report = client(
      json::array({{{"name", "get_job"}, {"arguments", {{"job", "../members?x=1"}}}}}), {}, {},
      {{"name", "evil\r\nX-Injected: 1"}, {"version", "1\n"}});
  SKIP_WITHOUT_CLIENT(report);
  ASSERT_FALSE(report.contains("failure")) << report.dump(2);
  std::vector<testkit::HttpExchange> sent;
  for (const auto& r : backend.requests())
    if (r.header("vantorque-mcp-tool")) sent.push_back(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/public/v1/jobs/..%2Fmembers%3Fx%3D1");
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].header("vantorque-mcp-client"), "evil--x-injected--1/1");
  EXPECT_FALSE(sent[0].header("X-Injected"));
  EXPECT_EQ(report["calls"][0]["structuredContent"]["status"], 404);
}

TEST_F(McpOrgE2e, LinesThatAreNotOneRequestAreRefusedAndIdsEchoedAsWritten) {
  const std::string lines = R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
                            "\n"
                            R"({"id":2,"method":"ping"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":1e2,"method":"tools/list"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":9,"method":5})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})"
                            "\n";
  Ran ran = serve(lines);
  ASSERT_EQ(ran.code, 0) << ran.err;
  const auto replies = reply_lines(ran.out);
  ASSERT_EQ(replies.size(), 6u) << ran.out;
  EXPECT_EQ(replies[4], (json{{"error", {{"code", -32600}, {"message", "invalid request"}}},
                              {"id", 9},
                              {"jsonrpc", "2.0"}}));
  EXPECT_EQ(replies[5]["error"]["code"], -32600);
  EXPECT_EQ(replies[5]["id"], nullptr);
  EXPECT_EQ(ran.out.substr(0, ran.out.find("\n{\"id\":18446744073709551616,")),
            R"({"error":{"code":-32600,"message":"send one JSON-RPC 2.0 message (batches are )"
            R"j(not supported)"},"id":null,"jsonrpc":"2.0"})j"
            "\n"
            R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_NE(ran.out.find(
                "\n{\"id\":18446744073709551616,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":1e2,"),
            std::string::npos)
      << ran.out;
  EXPECT_FALSE(replies[3]["result"]["tools"].empty());
}

TEST_F(McpOrgE2e, ApiFailuresAreToolErrorsAndTheLoopGoesOn) {
  backend.script("GET /public/v1/jobs",
                 Answer::error(401, "unauthorized", "The key was revoked.."));
  const std::string call_jobs =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_jobs"}})";
  Ran ran = serve(call_jobs + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto replies = reply_lines(ran.out);
  ASSERT_EQ(replies.size(), 2u) << ran.out;
  const json& failed = replies[0]["result"]["structuredContent"];
  EXPECT_EQ(failed["error"], "unauthorized");
  EXPECT_EQ(failed["status"], 401);
  EXPECT_EQ(failed["message"],
            "The key was revoked. the org API key from VANTORQUE_TOKEN was rejected by " +
                backend.base_url() +
                " (HTTP 401). Set VANTORQUE_TOKEN to a working org API key (or unset it and run "
                "`vantorque login`), then reconnect the vantorque MCP server (Claude Code: "
                "`/mcp`, vantorque, Reconnect).");
  EXPECT_EQ(replies[1]["result"], json::object());

  // Nothing listens on the API: the gate warns, each call is a "network" tool error with a line
  // on standard error, and the key is in none of it.
  auto offline = env();
  offline["VANTORQUE_API"] = "http://127.0.0.1:9";
  ran = serve(call_jobs + "\n" + call_jobs + "\n", {}, offline);
  ASSERT_EQ(ran.code, 0) << ran.err;
  replies = reply_lines(ran.out);
  ASSERT_EQ(replies.size(), 2u) << ran.out;
  EXPECT_EQ(replies[1]["result"]["structuredContent"]["error"], "network");
  EXPECT_EQ(replies[1]["result"]["isError"], true);
  EXPECT_NE(ran.err.find("vantorque mcp: warning: could not check the org API key from "
                         "VANTORQUE_TOKEN ("),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("vantorque mcp: GET /public/v1/jobs: could not reach "
                         "http://127.0.0.1:9"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find(kKey), std::string::npos);
  EXPECT_EQ(ran.out.find(kKey), std::string::npos);
}

TEST_F(McpOrgE2e, StartUpGateRefusesMissingOrRejectedKeys) {
  Ran none = serve("", {}, env(std::nullopt));
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("(no --token, VANTORQUE_TOKEN, VANTORQUE_ORG_TOKEN or stored login). "
                          "Run `vantorque login` (or set VANTORQUE_TOKEN to an org API key), "
                          "then reconnect the vantorque MCP server.\n"),
            std::string::npos)
      << none.err;
  EXPECT_EQ(none.err.rfind("vantorque mcp: ", 0), 0u) << none.err;

  Ran rejected = serve("", {}, env("vqk_unknown_key"));
  EXPECT_EQ(rejected.code, 3);
  EXPECT_NE(rejected.err.find("vantorque mcp: the org API key from VANTORQUE_TOKEN was rejected "
                              "by " + backend.base_url() + " (HTTP 401"),
            std::string::npos)
      << rejected.err;
  EXPECT_EQ(rejected.err.find("vqk_unknown_key"), std::string::npos);

  Ran not_a_key = serve("", {"--token", "not-a-key"}, env(std::nullopt));
  EXPECT_EQ(not_a_key.code, 3);
  EXPECT_NE(not_a_key.err.find("vantorque mcp: this token is not an org API key"),
            std::string::npos)
      << not_a_key.err;
  EXPECT_EQ(not_a_key.err.find("not-a-key"), std::string::npos);

  // The SDK client sees the server end before it answers.
  const json report = client(json::array(), {}, env(std::nullopt));
  SKIP_WITHOUT_CLIENT(report);
  EXPECT_TRUE(report.contains("failure")) << report.dump(2);
  EXPECT_NE(report["stderr"].get<std::string>().find("vantorque mcp: "), std::string::npos);
}

TEST_F(McpOrgE2e, AKeyFromEachSourceServes) {
  struct Source {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
  };
  auto org_token = env(std::nullopt);
  org_token["VANTORQUE_ORG_TOKEN"] = kKey;
  std::vector<Source> sources = {
      {"--token", {"--token", kKey}, env(std::nullopt)},
      {"VANTORQUE_TOKEN", {}, env()},
      {"VANTORQUE_ORG_TOKEN", {}, org_token},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    backend.clear_requests();
    const json report = client(json::array({{{"name", "whoami"}}}), source.args,
                               source.environment);
    SKIP_WITHOUT_CLIENT(report);
    ASSERT_FALSE(report.contains("failure")) << report.dump(2);
    ASSERT_EQ(report["calls"].size(), 1u) << report.dump(2);
    EXPECT_EQ(report["calls"][0]["isError"], false) << report.dump(2);
    EXPECT_EQ(report["calls"][0]["structuredContent"].value("org", ""), "org_1");
    EXPECT_EQ(backend.requests(testkit::LoginBackend::kWhoami).size(), 2u);  // gate and call
  }

  // A stored login.
  Ran login = run_program({vantorque_binary().string(), "login", "--token", kKey},
                          env(std::nullopt), home.path());
  ASSERT_EQ(login.code, 0) << login.err;
  const json report = client(json::array({{{"name", "whoami"}}}), {}, env(std::nullopt));
  SKIP_WITHOUT_CLIENT(report);
  ASSERT_FALSE(report.contains("failure")) << report.dump(2);
  EXPECT_EQ(report["calls"][0]["isError"], false) << report.dump(2);
}

const std::string kCallJobs =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_jobs"}})";
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";

TEST_F(McpOrgE2e, TheStartUpKeyCheckWaitsAtMostItsOwnLimit) {
  Answer slow = Answer::json(200, logins.whoami_of(logins.keys().at(0)));
  slow.delay = std::chrono::seconds(9);
  backend.script(std::string(testkit::LoginBackend::kWhoami), slow);
  const auto started = std::chrono::steady_clock::now();
  Ran ran = serve(kInitialize + "\n");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(ran.code, 0) << ran.err;
  // Five seconds and the start; the answer after nine is not waited for.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_GE(took, std::chrono::seconds(4));
  auto replies = reply_lines(ran.out);
  ASSERT_EQ(replies.size(), 1u) << ran.out;
  EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "vantorque");
  EXPECT_NE(ran.err.find("vantorque mcp: warning: could not check the org API key from "
                         "VANTORQUE_TOKEN ("),
            std::string::npos)
      << ran.err;
}

TEST_F(McpOrgE2e, AnAnswerTooLargeForTheClientIsAToolErrorAndTheNextCallWorks) {
  // 6 MB of answer; 3.5 MiB of quotes, each escaped once in the structured content and twice in
  // the text; then an ordinary answer.
  const json big = {
      {"data", json::array({{{"id", "job_big"}, {"title", std::string(6000000, 'x')}}})}};
  const json quotes = {
      {"data", json::array({{{"id", "job_q"}, {"title", std::string(1835008, '"')}}})}};
  backend.script("GET /public/v1/jobs", {Answer::json(200, big), Answer::json(200, quotes)});
  Ran ran = serve(kCallJobs + "\n" + kCallJobs + "\n" + kCallJobs + "\n");
  ASSERT_EQ(ran.code, 0) << ran.err.substr(0, 2000);
  std::istringstream in(ran.out);
  std::vector<json> replies;
  for (std::string line; std::getline(in, line);) {
    EXPECT_LT(line.size(), 10u << 20);  // the official SDK's limit
    replies.push_back(json::parse(line));
  }
  ASSERT_EQ(replies.size(), 3u);
  const char* const why[] = {"is larger than 4 MiB", "makes a tool result of"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& result = replies[i]["result"];
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["structuredContent"]["error"], "answer_too_large");
    const std::string message = result["structuredContent"].value("message", "");
    EXPECT_NE(message.find(why[i]), std::string::npos) << message;
    EXPECT_NE(message.find("ask for less (a smaller `limit`)"), std::string::npos) << message;
  }
  EXPECT_EQ(replies[2]["result"]["isError"], false);
  EXPECT_EQ(replies[2]["result"]["structuredContent"]["data"], org.collection("jobs"));
}

TEST_F(McpOrgE2e, TheSdkClientKeepsItsConnectionAfterAnAnswerTooLarge) {
  const json big = {
      {"data", json::array({{{"id", "job_big"}, {"title", std::string(6000000, 'x')}}})}};
  backend.script("GET /public/v1/jobs", Answer::json(200, big));
  const json report = client(json::array({{{"name", "list_jobs"}}, {{"name", "whoami"}}}));
  SKIP_WITHOUT_CLIENT(report);
  ASSERT_FALSE(report.contains("failure")) << report.dump().substr(0, 2000);
  EXPECT_EQ(report["transportErrors"], json::array());
  ASSERT_EQ(report["calls"].size(), 2u);
  EXPECT_EQ(report["calls"][0]["isError"], true);
  EXPECT_EQ(report["calls"][0]["structuredContent"]["error"], "answer_too_large");
  EXPECT_EQ(report["calls"][1]["isError"], false);
}

TEST_F(McpOrgE2e, AHugeAnswerIsNotHeldInMemory) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time to measure with";
  const json huge = {
      {"data", json::array({{{"id", "job_huge"}, {"title", std::string(100000000, 'x')}}})}};
  backend.script("GET /public/v1/jobs", Answer::json(200, huge));
  const fs::path measured = home.path() / "rss";
  std::vector<std::string> words = {
      "/usr/bin/time", "-f", "%M", "-o", measured.string(), vantorque_binary().string(), "mcp"};
  Ran ran = run_program(words, env(), home.path(), kCallJobs + "\n");
  ASSERT_EQ(ran.code, 0) << ran.err.substr(0, 2000);
  EXPECT_EQ(json::parse(ran.out)["result"]["structuredContent"]["error"], "answer_too_large");
  const long kib = std::stol(slurp(measured));
  EXPECT_LT(kib, 100 * 1024) << kib << " KiB";
  RecordProperty("max_rss_kib", std::to_string(kib));
}

TEST_F(McpOrgE2e, AKeyTheBackendRepeatsIsRedacted) {
  backend.script("GET /public/v1/jobs",
                 {Answer::error(500, "internal", "the key " + kKey + " broke something"),
                  Answer::error(401, "unauthorized", "key " + kKey + " is revoked")});
  Ran ran = serve(kCallJobs + "\n" + kCallJobs + "\n");
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto replies = reply_lines(ran.out);
  ASSERT_EQ(replies.size(), 2u) << ran.out;
  EXPECT_EQ(replies[0]["result"]["structuredContent"]["message"],
            "the key <redacted> broke something");
  EXPECT_NE(replies[1]["result"]["structuredContent"]["message"].get<std::string>().find(
                "key <redacted> is revoked"),
            std::string::npos)
      << replies[1].dump();
  EXPECT_EQ(ran.out.find(kKey), std::string::npos);
  EXPECT_EQ(ran.err.find(kKey), std::string::npos);

  // The start-up gate: a rejected key, and a check that failed otherwise.
  backend.script(std::string(testkit::LoginBackend::kWhoami),
                 Answer::error(401, "unauthorized", "key " + kKey + " is revoked"));
  Ran rejected = serve("");
  EXPECT_EQ(rejected.code, 3);
  EXPECT_NE(rejected.err.find("<redacted>"), std::string::npos) << rejected.err;
  EXPECT_EQ(rejected.err.find(kKey), std::string::npos) << rejected.err;
}

}  // namespace
}  // namespace mcp_org_e2e_test
}  // namespace vq::e2e
