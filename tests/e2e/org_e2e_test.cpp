// The organisation commands through the built executable against the fake backend's
// organisation API: tables and --json, paging, the exact requests, dry runs, confirmations,
// bulk invites and the exit code of every kind of failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/binary.hpp"
#include "support/backend_double.hpp"
#include "support/org_backend.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace org_e2e_test {
namespace {

using nlohmann::json;
using testkit::Answer;

class OrgE2E : public ::testing::Test {
 protected:
  testkit::BackendDouble backend;
  testkit::OrgBackend org{backend};
  testkit::TempDir home;

  std::map<std::string, std::string> env(bool with_token = true) const {
    std::map<std::string, std::string> e = {
        {"HOME", home.path().string()},
        {"VANTORQUE_HOME", (home.path() / ".vantorque").string()},
        {"VANTORQUE_API", backend.base_url()},
        {"VANTORQUE_KEYRING", "file"},
        {"PATH", "/usr/bin:/bin"},
        {"NO_COLOR", "1"},
    };
    if (with_token) e["VANTORQUE_TOKEN"] = std::string(testkit::OrgBackend::kKey);
    return e;
  }

  Ran run(std::vector<std::string> words, const std::string& input = {}, bool token = true) {
    words.insert(words.begin(), vantorque_binary().string());
    return run_program(words, env(token), home.path(), input);
  }

  std::vector<testkit::HttpExchange> sent(std::string_view route) const {
    return backend.requests(route);
  }
};

TEST_F(OrgE2E, EveryListAsTableAndJson) {
  struct Case {
    std::vector<std::string> words;
    std::string collection, header, row_start;
  } cases[] = {
      {{"assessments", "list"}, "assessments", "ID       NAME", "asm_api  API design"},
      {{"jobs", "list"}, "jobs", "ID       TITLE", "job_be   Backend engineer"},
      {{"candidates", "list"}, "candidates", "ID        NAME", "cand_ann  Ann Lee"},
      {{"sessions", "list"}, "sessions", "ID        STATE", "ses_ann1  submitted"},
      {{"review", "list", "--all"}, "review", "SESSION   CANDIDATE", "ses_ann1  Ann Lee"},
      {{"members", "list"}, "members", "NAME       EMAIL", "Owner One  owner@example.com"},
  };
  for (const auto& c : cases) {
    Ran table = run(c.words);
    EXPECT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(table.out.rfind(c.header, 0), 0u) << table.out;
    EXPECT_NE(table.out.find("\n" + c.row_start), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("More:"), std::string::npos);
    auto words = c.words;
    words.push_back("--json");
    Ran js = run(words);
    EXPECT_EQ(js.code, 0) << js.err;
    EXPECT_EQ(json::parse(js.out)["data"], org.collection(c.collection)) << c.collection;
  }
  // Dates show as dates, long names cut, the 3.84 score with one decimal, null as "-".
  Ran assessments = run({"assessments", "list"});
  EXPECT_NE(assessments.out.find("Front end pairing with a rather long as…"), std::string::npos);
  EXPECT_NE(assessments.out.find("2026-03-01\n"), std::string::npos);
  Ran candidates = run({"candidates", "list"});
  EXPECT_NE(candidates.out.find(" 4.2 "), std::string::npos) << candidates.out;
  EXPECT_NE(candidates.out.find("1         -      2026-03-04"), std::string::npos)
      << candidates.out;
}

TEST_F(OrgE2E, PagingWithACursor) {
  Ran first = run({"jobs", "list", "--limit", "+2"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("job_fe"), std::string::npos);
  EXPECT_EQ(first.out.find("job_old"), std::string::npos);
  EXPECT_TRUE(first.out.ends_with("0\n\nMore: add --cursor c2\n")) << first.out;
  Ran second = run({"jobs", "list", "--limit", "2", "--cursor", "c2"});
  EXPECT_NE(second.out.find("job_old"), std::string::npos);
  EXPECT_EQ(second.out.find("More:"), std::string::npos);
  auto requests = sent("GET /public/v1/jobs");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "limit=2");
  EXPECT_EQ(requests[1].query, "limit=2&cursor=c2");

  for (const char* bad : {"0", "101", "abc", "", "-5"}) {
    Ran refused = run({"jobs", "list", "--limit=" + std::string(bad)});
    EXPECT_EQ(refused.code, 2) << bad;
    EXPECT_NE(refused.err.find("--limit must be 1 to 100"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(sent("GET /public/v1/jobs").size(), 2u);
}

TEST_F(OrgE2E, QueriesAndPathsAreSentExactly) {
  EXPECT_EQ(run({"jobs", "list", "--state", "open", "--q", "eng ine&er", "--limit", "10"}).code, 0);
  EXPECT_EQ(sent("GET /public/v1/jobs").back().query, "limit=10&q=eng+ine%26er&state=open");
  EXPECT_EQ(run({"candidates", "search", "ann", "--status", "review"}).code, 0);
  EXPECT_EQ(sent("GET /public/v1/candidates").back().query, "q=ann&status=review");
  EXPECT_EQ(run({"review", "list"}).code, 0);
  EXPECT_EQ(sent("GET /public/v1/review/queue").back().query, "");
  EXPECT_EQ(run({"review", "list", "--all", "--job", "job_be"}).code, 0);
  EXPECT_EQ(sent("GET /public/v1/review/queue").back().query, "job=job_be&scope=all");

  Ran odd = run({"jobs", "show", "a b/c"});
  EXPECT_EQ(odd.code, 4);
  Ran accent = run({"candidates", "show", "é"});
  EXPECT_EQ(accent.code, 4);
  std::vector<std::string> paths;
  for (const auto& r : backend.requests()) paths.push_back(r.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/public/v1/jobs/a%20b%2Fc"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/public/v1/candidates/%C3%A9"), paths.end());

  Ran state = run({"jobs", "list", "--state", "Open"});
  EXPECT_EQ(state.code, 2);
  EXPECT_NE(state.err.find("--state Open is not one of open, closed, archived"), std::string::npos);
  Ran unknown = run({"members", "list", "--q", "x"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(sent("GET /public/v1/members").size(), 0u);
  // Every request carries the key, and only over this loopback http.
  for (const auto& r : backend.requests())
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(testkit::OrgBackend::kKey));
}

TEST_F(OrgE2E, ShowRecordsAndTheScorecard) {
  Ran job = run({"jobs", "show", "job_be"});
  EXPECT_EQ(job.code, 0) << job.err;
  EXPECT_NE(job.out.find("title         Backend engineer\n"), std::string::npos) << job.out;
  EXPECT_NE(job.out.find("\nstages\nID         NAME\nst_screen  Screen\nst_design  Design\n"),
            std::string::npos)
      << job.out;

  Ran session = run({"sessions", "show", "ses_ann1", "--json"});
  EXPECT_EQ(session.code, 0) << session.err;
  const json shown = json::parse(session.out);
  EXPECT_EQ(shown["overall"], 3.84);
  EXPECT_EQ(shown["scorecard_status"], "final");
  EXPECT_EQ(shown["candidate_label"], "Ann Lee");
  // No scorecard yet: the session as it came.
  Ran unscored = run({"sessions", "show", "ses_bo1", "--json"});
  EXPECT_EQ(unscored.code, 0);
  EXPECT_FALSE(json::parse(unscored.out).contains("overall"));

  Ran card = run({"scorecard", "show", "ses_ann1"});
  EXPECT_EQ(card.code, 0) << card.err;
  EXPECT_EQ(card.out,
            "Scorecard ses_ann1  final · version 2\n"
            "  overall               3.8 / 5\n"
            "  design                ##########  5\n"
            "  testing               ######----  3\n"
            "  communication         ##--------  1\n"
            "\n"
            "  https://app.example.test/review/ses_ann1\n");
}

TEST_F(OrgE2E, WritesSendSortedBodiesAndDryRunsSendNothing) {
  Ran created = run({"jobs", "create", "--title", "X", "--assessments", " asm_1, asm_2,,"});
  EXPECT_EQ(created.code, 0) << created.err;
  auto posts = sent("POST /public/v1/jobs");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"stages":["asm_1","asm_2"],"title":"X"})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(posts[0].header("idempotency-key"));
  EXPECT_NE(created.out.find("id       job_new"), std::string::npos) << created.out;

  EXPECT_EQ(run({"jobs", "update", "job_be", "--state", "closed", "--expected-version", "+4"}).code,
            0);
  EXPECT_EQ(sent("PATCH /public/v1/jobs/{id}").back().body,
            R"({"expected_version":4,"state":"closed"})");
  Ran stale = run({"jobs", "update", "job_be", "--title", "T", "--expected-version", "4"});
  EXPECT_EQ(stale.code, 5);  // 409
  EXPECT_NE(stale.err.find("the job changed since that version"), std::string::npos);

  EXPECT_EQ(
      run({"assessments", "create", "--scenario", "s", "--version", "2", "--run-as", "vm"}).code,
      0);
  EXPECT_EQ(sent("POST /public/v1/assessments").back().body,
            R"({"run_as":"vm","scenario":"s","version":2})");
  EXPECT_EQ(run({"sessions", "decide", "ses_ann1", "--outcome", "hold", "--reason",
                 "  strong work ", "--scorecard-version", "0"})
                .code,
            0);
  EXPECT_EQ(sent("POST /public/v1/sessions/{id}/decision").back().body,
            R"({"outcome":"hold","reason":"strong work","scorecard_version":0})");

  // Dry runs need no token and send nothing.
  backend.clear_requests();
  Ran dry = run({"jobs", "update", "a b", "--title", "T", "--dry-run"}, {}, false);
  EXPECT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "- Would update job a b:\ntitle  T\n");
  Ran dry_json = run(
      {"sessions", "decide", "s1", "--outcome", "reject", "--reason", "r", "--dry-run", "--json"},
      {}, false);
  EXPECT_EQ(json::parse(dry_json.out),
            (json{{"dry_run", true}, {"request", {{"outcome", "reject"}, {"reason", "r"}}}}));
  EXPECT_TRUE(backend.requests().empty());

  struct Refusal {
    std::vector<std::string> words;
    std::string message;
  } refusals[] = {
      {{"jobs", "create", "--title", "X", "--assessments", ","},
       "--assessments lists assessment ids: asm_1,asm_2"},
      {{"jobs", "create", "--title", "X"},
       "its stages: --assessments ASM[,ASM…] (in order), or --copy-from JOB"},
      {{"jobs", "update", "j1", "--expected-version", "3"},
       "nothing to change: --title or --state"},
      {{"jobs", "update", "j1", "--state", "closed", "--expected-version", "three"},
       "--expected-version is a number"},
      {{"assessments", "create", "--template", "t", "--version", "2"},
       "--version goes with --scenario"},
      {{"assessments", "create", "--scenario", "s", "--version", "0"},
       "--version is a version number (1, 2, …)"},
      {{"sessions", "decide", "s1", "--outcome", "Advance", "--reason", "r"},
       "--outcome Advance is not one of advance, reject, hold"},
      {{"sessions", "decide", "s1", "--outcome", "advance", "--reason", "   "},
       "every decision needs a --reason"},
  };
  for (const auto& r : refusals) {
    auto words = r.words;
    words.push_back("--json");
    Ran ran = run(words);
    EXPECT_EQ(ran.code, 2) << r.message;
    const json want = {{"error", {{"code", "usage"}, {"message", r.message}, {"status", nullptr}}}};
    EXPECT_EQ(ran.err, want.dump() + "\n");
    EXPECT_EQ(ran.out, "");
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(OrgE2E, DestructiveWritesAskOrNeedYes) {
  // No terminal and no --yes: refused after the job was fetched, nothing closed.
  Ran refused = run({"jobs", "close", "job_be"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(
      refused.err.find(
          "this can't be undone: pass --yes to go ahead (or --dry-run to see what it would do)"),
      std::string::npos);
  EXPECT_EQ(sent("GET /public/v1/jobs/{id}").size(), 1u);
  Ran dry = run({"sessions", "cancel", "ses_ann1", "--dry-run", "--yes"});
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.out,
            "- Would: Cancel the invite of Ann Lee (ses_ann1, submitted)? Its link stops working "
            "and a session under way ends. This can't be undone.\n");
  EXPECT_TRUE(sent("POST /public/v1/jobs/{id}/close").empty());
  EXPECT_TRUE(sent("POST /public/v1/invites/{id}/cancel").empty());

  // On a terminal the question decides: no, then yes.
  std::vector<std::string> env_list;
  for (const auto& [k, v] : env()) env_list.push_back(k + "=" + v);
  for (const char* answer : {"n\n", "y\n"}) {
    testkit::PtyProcess pty({vantorque_binary().string(), "jobs", "close", "job_fe"}, env_list,
                            home.path());
    ASSERT_TRUE(pty.wait_for("[y/N]", 1, std::chrono::seconds(30))) << pty.output();
    EXPECT_NE(pty.output().find("Close job Front end engineer (job_fe)? It takes no new "
                                "candidates; applications under way carry on."),
              std::string::npos);
    pty.type(answer);
    pty.wait_for(answer[0] == 'n' ? "Nothing changed." : "closed", 1, std::chrono::seconds(30));
    EXPECT_EQ(wait_exit(pty.pid(), std::chrono::seconds(30)), 0) << pty.output();
  }
  auto closes = sent("POST /public/v1/jobs/{id}/close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].path, "/public/v1/jobs/job_fe/close");
  EXPECT_EQ(closes[0].body, "{}");

  Ran yes = run({"sessions", "cancel", "ses_bo1", "--yes"});
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(sent("POST /public/v1/invites/{id}/cancel").at(0).path,
            "/public/v1/invites/ses_bo1/cancel");
}

TEST_F(OrgE2E, EveryFailureHasItsExitCode) {
  struct Case {
    Answer answer;
    int code;
    json error;
  } cases[] = {
      {Answer::error(401, "unauthorized", "bad key"),
       3,
       {{"code", "unauthorized"}, {"message", "bad key"}, {"status", 401}}},
      {Answer::error(403, "insufficient_scope", "needs jobs:read"),
       3,
       {{"code", "insufficient_scope"}, {"message", "needs jobs:read"}, {"status", 403}}},
      {Answer::error(404, "not_found", "gone"),
       4,
       {{"code", "not_found"}, {"message", "gone"}, {"status", 404}}},
      {Answer::error(409, "conflict", "busy"),
       5,
       {{"code", "conflict"}, {"message", "busy"}, {"status", 409}}},
      {Answer::error(422, "invalid", "no"),
       2,
       {{"code", "invalid"}, {"message", "no"}, {"status", 422}}},
      {Answer::raw(429, "slow down"),
       5,
       {{"code", "http_429"}, {"message", "slow down"}, {"status", 429}}},
      {Answer::error(500, "internal", "oops"),
       5,
       {{"code", "internal"}, {"message", "oops"}, {"status", 500}}},
      {Answer::raw(502, "  <html>" + std::string(400, 'x') + "</html>\n",
                   {{"Content-Type", "text/html"}}),
       5,
       {{"code", "http_502"}, {"message", "<html>" + std::string(294, 'x')}, {"status", 502}}},
  };
  for (const auto& c : cases) {
    backend.script("GET /public/v1/jobs", c.answer);
    Ran ran = run({"jobs", "list", "--json"});
    EXPECT_EQ(ran.code, c.code) << c.answer.status;
    const json want = {{"error", c.error}};
    EXPECT_EQ(ran.err, want.dump() + "\n");
    EXPECT_EQ(ran.out, "");
  }
  // The human form: the hints under the report.
  backend.script("GET /public/v1/jobs", Answer::error(401, "whatever", "key revoked"));
  Ran login = run({"jobs", "list"});
  EXPECT_EQ(login.code, 3);
  EXPECT_NE(login.err.find("key revoked\n  -> Run `vantorque login`, or set VANTORQUE_TOKEN.\n"),
            std::string::npos)
      << login.err;
  backend.script("GET /public/v1/jobs", Answer::error(403, "insufficient_scope", "no"));
  EXPECT_NE(run({"jobs", "list"}).err.find("-> The key lacks that scope"), std::string::npos);
  backend.script("GET /public/v1/jobs", Answer::error(403, "forbidden", "no"));
  EXPECT_EQ(run({"jobs", "list"}).err.find("->"), std::string::npos);

  // A backend message cannot drive the terminal.
  backend.script("GET /public/v1/jobs", Answer::error(500, "x", "bad\x1b[2Jthing"));
  Ran evil = run({"jobs", "list"});
  EXPECT_EQ(evil.err.find('\x1b'), std::string::npos);
  EXPECT_NE(evil.err.find("bad\uFFFD[2Jthing"), std::string::npos);

  // 204 and whitespace bodies are JSON null; "OK" is no JSON.
  backend.script("GET /public/v1/jobs", Answer::raw(204, ""));
  Ran empty = run({"jobs", "list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "- Nothing here.\n");
  backend.script("GET /public/v1/jobs", Answer::raw(200, "OK"));
  Ran bad = run({"jobs", "list", "--json"});
  EXPECT_EQ(bad.code, 5);
  const json report = json::parse(bad.err)["error"];
  EXPECT_EQ(report["code"], "bad_response");
  EXPECT_TRUE(report["status"].is_null());
  EXPECT_EQ(report["message"].get<std::string>().rfind(backend.url("/public/v1/jobs: "), 0), 0u);

  // No answer at all, and no token at all.
  auto gone = env();
  gone["VANTORQUE_API"] = "http://127.0.0.1:1/";
  Ran refused = run_program({vantorque_binary().string(), "members", "list"}, gone, home.path());
  EXPECT_EQ(refused.code, 5);
  EXPECT_NE(refused.err.find("could not reach http://127.0.0.1:1:"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("-> Check your connection; `vantorque doctor` tests the backend."),
            std::string::npos);
  // The advice is given once, not once more in the general words.
  EXPECT_EQ(refused.err.find("`vantorque doctor`"), refused.err.rfind("`vantorque doctor`"))
      << refused.err;
  Ran nobody = run({"assessments", "show", "asm_api"}, {}, false);
  EXPECT_EQ(nobody.code, 3) << nobody.err;
  EXPECT_NE(nobody.err.find("not logged in to " + backend.base_url()), std::string::npos);
}

std::string list_of(std::size_t n, const std::string& refused = {}) {
  std::string text = "email,name\n";
  for (std::size_t i = 0; i < n; ++i) {
    text += (i == 7 && !refused.empty() ? refused : "p" + std::to_string(i) + "@example.com") +
            ",Person " + std::to_string(i) + "\n";
  }
  return text;
}

TEST_F(OrgE2E, BulkInviteInBatchesWithAFailureAndARetry) {
  org.refuse_email("bad@refused.example");
  org.drop_first_try("POST /public/v1/invites/bulk", 1);  // batch 1 is acted on, then cut off
  Ran ran = run({"invite", "--assessment", "asm_api", "--csv", "-", "--yes"},
                list_of(250, "bad@refused.example"));
  EXPECT_EQ(ran.code, 5) << ran.err;
  auto bulk = sent("POST /public/v1/invites/bulk");
  ASSERT_EQ(bulk.size(), 4u);
  const std::string key0 = bulk[0].header("idempotency-key").value_or("");
  ASSERT_TRUE(std::regex_match(key0, std::regex("cli-[0-9a-f]{24}-0"))) << key0;
  const std::string base = key0.substr(0, key0.size() - 2);
  EXPECT_EQ(bulk[1].header("idempotency-key"), base + "-1");
  EXPECT_EQ(bulk[2].header("idempotency-key"), base + "-1");  // the retry, same key
  EXPECT_EQ(bulk[2].body, bulk[1].body);
  EXPECT_EQ(bulk[3].header("idempotency-key"), base + "-2");
  const std::size_t sizes[] = {100, 100, 100, 50};
  for (std::size_t i = 0; i < 4; ++i) {
    const json body = json::parse(bulk[i].body);
    EXPECT_EQ(body["invites"].size(), sizes[i]);
  }
  EXPECT_EQ(json::parse(bulk[0].body)["invites"][0],
            (json{{"assessment", "asm_api"}, {"email", "p0@example.com"}, {"name", "Person 0"}}));
  EXPECT_EQ(org.invites_made(), 249u);
  auto padded = [](std::string email) { return email + std::string(32 - email.size(), ' '); };
  EXPECT_NE(
      ran.out.find("\nx " + padded("bad@refused.example") + "  that address cannot receive mail\n"),
      std::string::npos);
  // The batch whose answer was cut off was made once and replayed for the retry.
  EXPECT_NE(ran.out.find("\n+ " + padded("p150@example.com") + "  ses_inv_150 (already invited)\n"),
            std::string::npos);
  EXPECT_NE(ran.out.find("\n+ " + padded("p249@example.com") + "  ses_inv_249\n"),
            std::string::npos);
  EXPECT_TRUE(ran.out.ends_with("\n\nInvited 249 people to asm_api; 1 failed\n"));
  // Progress is one line per batch without a terminal.
  EXPECT_NE(ran.out.find("Inviting 100 people"), std::string::npos);
  EXPECT_NE(ran.out.find("Inviting 50 people"), std::string::npos);
}

TEST_F(OrgE2E, BulkInviteNeedsAYesAndCountsUnansweredPeopleAsFailed) {
  Ran refused = run({"invite", "--assessment", "asm_api", "--csv", "-"}, list_of(3));
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("inviting 3 people needs a yes: pass --yes"), std::string::npos);
  EXPECT_TRUE(sent("POST /public/v1/invites/bulk").empty());

  backend.script("POST /public/v1/invites/bulk",
                 Answer::json(200, {{"results", {{{"invite", {{"session", "ses_1"}}}}}}}));
  Ran short_answer =
      run({"invite", "--assessment", "asm_api", "--csv", "-", "--yes", "--json"}, list_of(3));
  EXPECT_EQ(short_answer.code, 5);
  const json out = json::parse(short_answer.out);
  EXPECT_EQ(out["invited"], 1);
  EXPECT_EQ(out["failed"], 2);
  EXPECT_EQ(out["results"][2]["email"], "p2@example.com");
  EXPECT_TRUE(out["results"][2].contains("error"));
  EXPECT_EQ(short_answer.err, "");  // no spinner with --json
}

TEST_F(OrgE2E, SingleInviteToAJobStage) {
  Ran dry = run({"invite", "--job", "job_be", "--stage", "design", "--email", " ann@x.io ",
                 "--expires", "2026-12-31", "--dry-run", "--json"});
  EXPECT_EQ(dry.code, 0) << dry.err;
  const json body = {{"assessment", "asm_api"},
                     {"email", "ann@x.io"},
                     {"expires_at", "2026-12-31T23:59:59+00:00"},
                     {"job", "job_be"},
                     {"stage", "st_design"}};
  EXPECT_EQ(json::parse(dry.out), (json{{"dry_run", true}, {"invites", {body}}}));
  EXPECT_EQ(sent("GET /public/v1/jobs/{id}").size(), 1u);
  EXPECT_TRUE(sent("POST /public/v1/invites").empty());

  Ran ran = run({"invite", "--job", "job_fe", "--email", "bo@x.io", "--name", " Bo ", "--expires",
                 "2026-06-01T12:00:00+02:00"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  auto posts = sent("POST /public/v1/invites");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(
      posts[0].body,
      R"({"assessment":"asm_ui","email":"bo@x.io","expires_at":"2026-06-01T10:00:00+00:00","job":"job_fe","name":" Bo ","stage":"st_pair"})");
  EXPECT_TRUE(std::regex_match(posts[0].header("idempotency-key").value_or(""),
                               std::regex("cli-[0-9a-f]{24}")));
  EXPECT_TRUE(ran.out.ends_with("\n\nInvited 1 person to Front end engineer · Pairing\n"))
      << ran.out;

  Ran stages = run({"invite", "--job", "job_be", "--email", "a@b.cd"});
  EXPECT_EQ(stages.code, 2);
  EXPECT_NE(stages.err.find("job job_be has 2 assessment stages; pick one with --stage"),
            std::string::npos);
  Ran no_stage = run({"invite", "--job", "job_be", "--stage", "ST_DESIGN", "--email", "a@b.cd"});
  EXPECT_EQ(no_stage.code, 4);
  EXPECT_NE(no_stage.err.find("job job_be has no assessment stage ST_DESIGN"), std::string::npos);
  Ran expires =
      run({"invite", "--assessment", "a", "--email", "a@b.cd", "--expires", "31.12.2026"});
  EXPECT_EQ(expires.code, 2);
  EXPECT_NE(expires.err.find("--expires takes a date (2026-12-31) or a time (RFC 3339)"),
            std::string::npos);
  Ran bad_list = run({"invite", "--assessment", "a", "--csv", "-"}, "ok@x.io\nnope@\n");
  EXPECT_EQ(bad_list.code, 2);
  EXPECT_NE(bad_list.err.find("line 2: not an email address (nope@)"), std::string::npos);
  EXPECT_EQ(sent("POST /public/v1/invites").size(), 1u);
}

TEST_F(OrgE2E, LineBreaksAndTabsInBackendTextsStayInTheirCell) {
  org.set_collection(
      "members",
      json::array({{{"name", "Eve\nMallory"}, {"email", "eve@example.com"}, {"role", "reviewer"}},
                   {{"name", "Tab\tName"}, {"email", "tab@example.com"}, {"role", "owner"}}}));
  Ran table = run({"members", "list"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out.find('\t'), std::string::npos) << table.out;
  const auto lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_EQ(lines[1].rfind("Eve Mallory  eve@example.com", 0), 0u) << table.out;
  EXPECT_EQ(lines[2].rfind("Tab Name     tab@example.com", 0), 0u) << table.out;
}

TEST_F(OrgE2E, AnErrorBodyWithOnlyOneMemberAndACutOffAnswer) {
  backend.script("GET /public/v1/jobs", Answer::raw(404, R"({"error":"not_found"})",
                                                    {{"Content-Type", "application/json"}}));
  Ran code_only = run({"jobs", "list", "--json"});
  EXPECT_EQ(code_only.code, 4);
  EXPECT_EQ(json::parse(code_only.err)["error"],
            (json{{"code", "not_found"}, {"message", "not_found"}, {"status", 404}}))
      << code_only.err;

  backend.script("GET /public/v1/jobs", Answer::raw(418, R"({"message":"teapot"})",
                                                    {{"Content-Type", "application/json"}}));
  Ran message_only = run({"jobs", "list", "--json"});
  EXPECT_EQ(json::parse(message_only.err)["error"],
            (json{{"code", "http_418"}, {"message", "teapot"}, {"status", 418}}))
      << message_only.err;

  // An answer cut off after its headers, and an empty one, are no answer.
  backend.add_route("GET /public/v1/jobs", [](testkit::RouteCall&) {
    testkit::HttpReply reply;
    reply.drop_connection = true;
    return reply;
  });
  Ran cut = run({"jobs", "list"});
  EXPECT_EQ(cut.code, 5);
  EXPECT_NE(cut.err.find("could not reach " + backend.base_url() + ": "), std::string::npos)
      << cut.err;

  // A server that reads the request and closes without a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> done{false};
  std::thread silent([listener, &done] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  });
  auto quiet = env();
  const std::string empty_api = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  quiet["VANTORQUE_API"] = empty_api;
  Ran empty = run_program({vantorque_binary().string(), "jobs", "list"}, quiet, home.path());
  done = true;
  silent.join();
  ::close(listener);
  EXPECT_EQ(empty.code, 5);
  EXPECT_NE(empty.err.find("could not reach " + empty_api + ": "), std::string::npos) << empty.err;
}

}  // namespace
}  // namespace org_e2e_test
}  // namespace vq::e2e
