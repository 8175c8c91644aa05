// The organisation tool table: its listing, the result forms, the argument readers and every
// tool's request builder, checked on the request it makes or the one message it refuses with.
#include "schema/mcp/org_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace vq::schema::mcp {
namespace {

using json::Value;
using Query = std::vector<std::pair<std::string, std::string>>;

Built build(std::string_view tool, const Value& args) {
  const OrgTool* entry = find_org_tool(tool);
  EXPECT_NE(entry, nullptr) << tool;
  return entry->build(args);
}

ToolRequest request_of(std::string_view tool, const Value& args) {
  Built built = build(tool, args);
  if (auto* refusal = std::get_if<std::string>(&built)) {
    ADD_FAILURE() << tool << " refused " << args.dump() << ": " << *refusal;
    return {};
  }
  return std::get<ToolRequest>(built);
}

std::string refusal_of(std::string_view tool, const Value& args) {
  Built built = build(tool, args);
  if (auto* refusal = std::get_if<std::string>(&built)) return *refusal;
  ADD_FAILURE() << tool << " accepted " << args.dump();
  return {};
}

TEST(OrgToolTable, ListsTheTwentyThreeToolsInOrderWithTheirAnnotations) {
  const std::vector<std::string> names = {
      "whoami",          "list_candidates",     "get_candidate",     "list_jobs",
      "get_job",         "list_assessments",    "get_assessment",    "invite_candidates",
      "list_sessions",   "get_session",         "review_queue",      "get_scorecard",
      "list_members",    "get_session_events",  "create_assessment", "create_job",
      "update_job",      "close_job",           "cancel_invite",     "record_decision",
      "create_referral_link", "list_referral_links", "get_referral_stats"};
  const Value tools = collect_tools_json(org_tool_table());
  ASSERT_EQ(tools.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(tools[i]["name"], names[i]);
    EXPECT_EQ(tools[i]["title"], tools[i]["annotations"]["title"]);
    EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
    EXPECT_FALSE(tools[i]["description"].get<std::string>().empty());
  }
  EXPECT_EQ(json::to_compact(tools[0]["annotations"]),
            R"({"openWorldHint":false,"readOnlyHint":true,"title":"Who am I"})");
  EXPECT_EQ(json::to_compact(tools[17]["annotations"]),
            R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":false,)"
            R"("readOnlyHint":false,"title":"Close a job"})");
  EXPECT_EQ(tools[7]["annotations"]["openWorldHint"], true);
  EXPECT_EQ(tools[18]["annotations"]["destructiveHint"], true);
  EXPECT_EQ(find_org_tool("Whoami"), nullptr);
  EXPECT_EQ(json::to_compact(tools[4]["inputSchema"]),
            R"({"additionalProperties":false,"properties":{"job":{"description":"job_…",)"
            R"("minLength":1,"type":"string"}},"required":["job"],"type":"object"})");
  EXPECT_EQ(tools[17]["inputSchema"], tools[4]["inputSchema"]);
}

TEST(OrgToolResults, SuccessWrapsNonObjectsAndErrorsCarryTheirStatusWhenKnown) {
  Value listed = tool_success_result(Value::array({1, 2}));
  EXPECT_EQ(json::to_compact(listed),
            R"({"content":[{"text":"{\"data\":[1,2]}","type":"text"}],"isError":false,)"
            R"("structuredContent":{"data":[1,2]}})");
  EXPECT_EQ(tool_success_result(nullptr)["structuredContent"], Value({{"data", nullptr}}));
  EXPECT_EQ(tool_success_result({{"a", 1}})["structuredContent"], Value({{"a", 1}}));
  EXPECT_EQ(json::to_compact(tool_error_result("not_found", "no such job", 404)),
            R"({"content":[{"text":"not_found: no such job","type":"text"}],"isError":true,)"
            R"("structuredContent":{"error":"not_found","message":"no such job","status":404}})");
  EXPECT_FALSE(tool_error_result("network", "down", std::nullopt)["structuredContent"].contains(
      "status"));
}

TEST(OrgToolArguments, IdsAreTrimmedCheckedAndKeptToOnePathSegment) {
  struct Case {
    Value id;
    std::string outcome;  // the path, or the refusal
  };
  const std::string two_hundred(200, 'a');
  const Case cases[] = {
      {"  cnd_1  ", "/public/v1/candidates/cnd_1"},
      {"a/b", "/public/v1/candidates/a%2Fb"},
      {"../x?y#z", "/public/v1/candidates/..%2Fx%3Fy%23z"},
      {"é ~.-_", "/public/v1/candidates/%C3%A9%20~.-_"},
      {"a\r\nb", "/public/v1/candidates/a%0D%0Ab"},
      {two_hundred, "/public/v1/candidates/" + two_hundred},
      {"   ", "`candidate` is required"},
      {nullptr, "`candidate` is required"},
      {5, "`candidate` must be a string"},
      {".", "`candidate` is not an id"},
      {" .. ", "`candidate` is not an id"},
      {std::string(201, 'a'), "`candidate` is not an id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump());
    Built built = build("get_candidate", {{"candidate", c.id}});
    if (auto* request = std::get_if<ToolRequest>(&built)) {
      EXPECT_EQ(request->path, c.outcome);
      EXPECT_EQ(request->method, "GET");
    } else {
      EXPECT_EQ(std::get<std::string>(built), c.outcome);
    }
  }
  EXPECT_EQ(refusal_of("get_candidate", Value::object()), "`candidate` is required");
}

TEST(OrgToolArguments, TextsChoicesIntegersAndNamesRefuseWithTheirMessages) {
  const std::string two_byte_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  EXPECT_EQ(request_of("list_candidates", {{"q", "  " + two_byte_200 + " "}}).query,
            (Query{{"q", two_byte_200}}));
  EXPECT_EQ(refusal_of("list_candidates", {{"q", two_byte_200 + "é"}}),
            "`q` is longer than 200 characters");
  EXPECT_EQ(refusal_of("list_candidates", {{"status", "Active"}}),
            "`status` is \"Active\"; use one of invited, active, review, decided, expired");
  EXPECT_EQ(request_of("list_candidates", {{"status", " active "}}).query,
            (Query{{"status", "active"}}));
  EXPECT_EQ(request_of("list_candidates", {{"q", "  "}, {"limit", nullptr}}).query, Query{});
  for (const Value& bad : {Value(0), Value(101), Value(-5), Value(10.5), Value(5.0), Value("20")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(refusal_of("list_candidates", {{"limit", bad}}),
              "`limit` must be an integer from 1 to 100");
  }
  EXPECT_EQ(request_of("list_candidates", {{"limit", 100}}).query, (Query{{"limit", "100"}}));

  // 32-bit bounds, through record_decision's scorecard_version.
  const Value decision = {{"session", "ses_1"}, {"outcome", "hold"}, {"reason", "fine"}};
  for (const Value& bad : {Value(0), Value(4294967296u), Value(2.5)}) {
    Value args = decision;
    args["scorecard_version"] = bad;
    EXPECT_EQ(refusal_of("record_decision", args),
              "`scorecard_version` must be an integer from 1 to 4294967295");
  }
  for (std::uint64_t good : {1ull, 4294967295ull}) {
    Value args = decision;
    args["scorecard_version"] = good;
    EXPECT_EQ(request_of("record_decision", args).body->at("scorecard_version"), good);
  }

  // Unknown names: the first in ascending byte order is named.
  EXPECT_EQ(refusal_of("cancel_invite", {{"b", 1}, {"a", 2}}),
            "`a` is not an argument (use session)");
  EXPECT_EQ(refusal_of("get_session_events", {{"cursor", "x"}, {"session", "bad/.."}}),
            "`cursor` is not an argument (use session, after_seq, limit, kind, full_text)");
  EXPECT_EQ(refusal_of("list_jobs", {{"cursor", 7}}), "`cursor` must be a string");
}

TEST(OrgToolRequests, ReadToolsPageAndFilterInTheirOrder) {
  EXPECT_EQ(request_of("list_candidates", Value::object()).path, "/public/v1/candidates");
  EXPECT_EQ(request_of("list_candidates", {{"limit", 5},
                                           {"cursor", " c1 "},
                                           {"assessment", "asm_1"},
                                           {"status", "review"},
                                           {"q", "ann"}})
                .query,
            (Query{{"q", "ann"}, {"status", "review"}, {"assessment", "asm_1"}, {"cursor", "c1"},
                   {"limit", "5"}}));
  ToolRequest queue = request_of("review_queue", {{"limit", 2},
                                                  {"cursor", "k"},
                                                  {"q", "x"},
                                                  {"stage", "stg_1"},
                                                  {"job", " job 1 "},
                                                  {"scope", " mine"}});
  EXPECT_EQ(queue.path, "/public/v1/review/queue");
  EXPECT_EQ(queue.query, (Query{{"scope", "mine"}, {"job", "job 1"}, {"stage", "stg_1"},
                                {"q", "x"}, {"cursor", "k"}, {"limit", "2"}}));
  EXPECT_EQ(request_of("list_jobs", {{"nonsense", 1}, {"state", "open"}}).query,
            (Query{{"state", "open"}}));
  EXPECT_EQ(request_of("list_referral_links", {{"limit", 5}, {"cursor", "x"}}).query, Query{});
  EXPECT_EQ(request_of("whoami", {{"anything", 1}}).path, "/public/v1/whoami");
  EXPECT_EQ(request_of("get_referral_stats", Value::object()).path,
            "/public/v1/referral-links/stats");
  EXPECT_EQ(request_of("get_scorecard", {{"session", "ses_9"}}).path,
            "/public/v1/sessions/ses_9/scorecard");

  ToolRequest events = request_of("get_session_events", {{"session", "ses_1"},
                                                         {"full_text", true},
                                                         {"kind", " ai. "},
                                                         {"limit", 5000},
                                                         {"after_seq", 0}});
  EXPECT_EQ(events.path, "/public/v1/sessions/ses_1/events");
  EXPECT_EQ(events.query, (Query{{"after_seq", "0"}, {"limit", "5000"}, {"kind", "ai."},
                                 {"text", "full"}}));
  EXPECT_EQ(request_of("get_session_events", {{"session", "s"}, {"full_text", false}}).query,
            Query{});
  EXPECT_EQ(refusal_of("get_session_events", {{"session", "s"}, {"full_text", "true"}}),
            "`full_text` must be true or false");
  EXPECT_EQ(refusal_of("get_session_events", {{"session", "s"}, {"limit", 5001}}),
            "`limit` must be an integer from 1 to 5000");
  EXPECT_EQ(refusal_of("get_session_events", {{"session", "s"}, {"after_seq", -1}}),
            "`after_seq` must be an integer from 0 to 18446744073709551615");
}

TEST(OrgToolRequests, DecisionsCancellationsAndReferralLinks) {
  ToolRequest cancel = request_of("cancel_invite", {{"session", "ses 1"}});
  EXPECT_EQ(cancel.method, "POST");
  EXPECT_EQ(cancel.path, "/public/v1/invites/ses%201/cancel");
  EXPECT_EQ(*cancel.body, Value::object());
  EXPECT_EQ(refusal_of("cancel_invite", {{"session", "s"}, {"reason", "x"}}),
            "`reason` is not an argument (use session)");

  EXPECT_EQ(refusal_of("record_decision", {{"session", "s"}, {"reason", "r"}}),
            "`outcome` is required: advance, reject or hold");
  EXPECT_EQ(refusal_of("record_decision", {{"session", "s"}, {"outcome", nullptr}}),
            "`outcome` is required: advance, reject or hold");
  EXPECT_EQ(refusal_of("record_decision", {{"session", "s"}, {"outcome", "Advance"}}),
            "`outcome` is \"Advance\"; use one of advance, reject, hold");
  EXPECT_EQ(refusal_of("record_decision", {{"session", "s"}, {"outcome", "hold"}, {"reason", " "}}),
            "`reason` is required");
  std::string long_reason;
  for (int i = 0; i < 4000; ++i) long_reason += "é";
  ToolRequest decision = request_of(
      "record_decision", {{"session", "s"}, {"outcome", "advance"}, {"reason", " " + long_reason}});
  EXPECT_EQ(decision.path, "/public/v1/sessions/s/decision");
  EXPECT_EQ(*decision.body, Value({{"outcome", "advance"}, {"reason", long_reason}}));
  EXPECT_EQ(refusal_of("record_decision",
                       {{"session", "s"}, {"outcome", "advance"}, {"reason", long_reason + "x"}}),
            "`reason` is longer than 4000 characters");

  EXPECT_EQ(*request_of("create_referral_link", Value::object()).body, Value::object());
  EXPECT_EQ(*request_of("create_referral_link", {{"label", "  "}}).body, Value::object());
  EXPECT_EQ(refusal_of("create_referral_link",
                       {{"label", std::string(101, 'l')}, {"utm_source", std::string(101, 's')}}),
            "`label` is longer than 100 characters");
  EXPECT_EQ(refusal_of("create_referral_link", {{"emails", Value::array()}}),
            "`emails` must be a list of 1 to 200 addresses");
  EXPECT_EQ(refusal_of("create_referral_link", {{"emails", Value(std::vector<std::string>(201, "a"))}}),
            "`emails` must be a list of 1 to 200 addresses");
  EXPECT_EQ(refusal_of("create_referral_link", {{"emails", Value::array({"a@x", 1})}}),
            "`emails` must be a list of addresses");
  EXPECT_EQ(refusal_of("create_referral_link", {{"max_uses", 10001}}),
            "`max_uses` must be an integer from 1 to 10000");
  ToolRequest link = request_of(
      "create_referral_link",
      {{"utm_source", " apollo "}, {"emails", Value::array({" a@x "})}, {"expires_in_days", 365}});
  EXPECT_EQ(link.path, "/public/v1/referral-links");
  EXPECT_EQ(*link.body, Value({{"utm_source", "apollo"}, {"emails", {" a@x "}},
                               {"expires_in_days", 365}}));
}

TEST(OrgToolRequests, InviteCandidatesChecksInOrderAndBuildsOneObjectPerInvite) {
  const Value one = Value::array({{{"email", "a@x"}}});
  EXPECT_EQ(refusal_of("invite_candidates", Value::object()),
            "`assessment` is required, or `job` (and `stage`) to invite into a job stage");
  EXPECT_EQ(refusal_of("invite_candidates", {{"assessment", " "}, {"job", nullptr}, {"invites", one}}),
            "`assessment` is required, or `job` (and `stage`) to invite into a job stage");
  EXPECT_EQ(refusal_of("invite_candidates", {{"assessment", "asm_1"}, {"stage", "stg_1"}}),
            "`stage` needs `job`");
  EXPECT_EQ(refusal_of("invite_candidates", {{"assessment", "a"}}),
            "`invites` is required: a list of {candidate | email, name}");
  EXPECT_EQ(refusal_of("invite_candidates", {{"assessment", "a"}, {"invites", Value::array()}}),
            "send 1 to 100 invites");
  EXPECT_EQ(refusal_of("invite_candidates",
                       {{"assessment", "a"}, {"invites", Value(std::vector<Value>(101, Value::object()))}}),
            "send 1 to 100 invites");
  EXPECT_EQ(request_of("invite_candidates",
                       {{"assessment", "a"}, {"invites", Value(std::vector<Value>(100, Value::object()))}})
                .body->at("invites")
                .size(),
            100u);
  EXPECT_EQ(refusal_of("invite_candidates", {{"assessment", "a"}, {"invites", {"a@x"}}}),
            "`invites[0]` must be an object");
  EXPECT_EQ(refusal_of("invite_candidates",
                       {{"assessment", "a"}, {"invites", {{{"email", "a@x"}}, {{"Email", "b@x"}}}}}),
            "`invites[1].Email` is not a field (candidate, email, name, external_id)");
  EXPECT_EQ(refusal_of("invite_candidates",
                       {{"assessment", "a"}, {"invites", {{{"name", std::string(201, 'n')}}}}}),
            "invites[0]: `name` is longer than 200 characters");
  EXPECT_EQ(refusal_of("invite_candidates", {{"assessment", "a"}, {"invites", {{{"email", 5}}}}}),
            "invites[0]: `email` must be a string");
  for (const std::string& bad : {std::string(191, 'k'), std::string("a b"), std::string("aé")}) {
    EXPECT_EQ(refusal_of("invite_candidates",
                         {{"assessment", "a"}, {"idempotency_key", bad}, {"invites", one}}),
              "`idempotency_key` must be 1 to 190 visible ASCII characters");
  }

  ToolRequest invite = request_of(
      "invite_candidates",
      {{"job", "job_1"},
       {"stage", "stg_1"},
       {"expires_at", "not a date"},
       {"idempotency_key", " " + std::string(190, 'k') + " "},
       {"dry_run", true},
       {"invites", {{{"candidate", " cnd_1 "}, {"email", "  "}}, {{"name", "Ann"}, {"external_id", "e1"}}}}});
  EXPECT_EQ(invite.method, "POST");
  EXPECT_EQ(invite.path, "/public/v1/invites/bulk");
  EXPECT_EQ(invite.idempotency_key, std::string(190, 'k'));
  EXPECT_EQ(*invite.body,
            Value({{"invites",
                    {{{"candidate", "cnd_1"}, {"job", "job_1"}, {"stage", "stg_1"},
                      {"expires_at", "not a date"}},
                     {{"candidate_label", "Ann"}, {"external_id", "e1"}, {"job", "job_1"},
                      {"stage", "stg_1"}, {"expires_at", "not a date"}}}}}));
  EXPECT_FALSE(request_of("invite_candidates",
                          {{"assessment", "a"}, {"idempotency_key", "  "}, {"invites", one}})
                   .idempotency_key);
}

TEST(OrgToolRequests, AssessmentsAndJobsWithTheirStageList) {
  const std::string one_of = "give `scenario` (scn_…) or `template` (a library slug), one of them";
  EXPECT_EQ(refusal_of("create_assessment", Value::object()), one_of);
  EXPECT_EQ(refusal_of("create_assessment", {{"scenario", "s"}, {"template", "t"}}), one_of);
  EXPECT_EQ(refusal_of("create_assessment", {{"scenario", "  "}}), one_of);
  EXPECT_EQ(refusal_of("create_assessment", {{"template", "t"}, {"version", "x"}}),
            "`version` goes with `scenario`");
  EXPECT_EQ(*request_of("create_assessment", {{"template", "t"}, {"version", nullptr}}).body,
            Value({{"template", "t"}}));
  EXPECT_EQ(refusal_of("create_assessment", {{"scenario", "s"}, {"version", "2"}}),
            "`version` must be an integer from 1 to 4294967295");
  EXPECT_EQ(refusal_of("create_assessment", {{"scenario", "s"}, {"content", "Full"}}),
            "`content` is \"Full\"; use one of full, redacted, metadata");
  EXPECT_EQ(*request_of("create_assessment",
                        {{"scenario", "scn_1"}, {"version", 1}, {"run_as", "vm"}, {"name", " N "}})
                 .body,
            Value({{"scenario", "scn_1"}, {"version", 1}, {"run_as", "vm"}, {"name", "N"}}));

  EXPECT_EQ(refusal_of("create_job", {{"stages", 5}}), "`title` is required");
  EXPECT_EQ(refusal_of("create_job", {{"title", "T"}}),
            "give `stages` (assessments in order) or `copy_from` (job_…)");
  ToolRequest job = request_of("create_job", {{"title", "T"}, {"stages", Value::array()}});
  EXPECT_EQ(job.path, "/public/v1/jobs");
  EXPECT_EQ(*job.body, Value({{"title", "T"}, {"stages", Value::array()}}));
  const Value stage = {{"assessment", "asm_1"}, {"expires_days", 30}, {"name", " S "}};
  Value args = {{"title", "T"}};
  args["stages"] = Value::array({stage});
  Value sent = stage;
  sent["name"] = "S";
  EXPECT_EQ(request_of("create_job", args).body->at("stages"), Value::array({sent}));
  struct Stage {
    Value stage;
    std::string refusal;
  };
  const Stage bad_stages[] = {
      {Value({{"id", "stg_1"}}), "stages[1]: `assessment` is required"},
      {Value({{"assessment", "a"}, {"expires_days", 0}}),
       "stages[1]: `expires_days` must be an integer from 1 to 30"},
      {Value({{"assessment", "a"}, {"expires_days", 31}}),
       "stages[1]: `expires_days` must be an integer from 1 to 30"},
      {Value({{"assessment", "a"}, {"days", 3}}),
       "stages[1]: `days` is not an argument (use id, assessment, name, expires_days)"},
      {Value("asm_1"), "`stages[1]` must be an object"},
  };
  for (const auto& c : bad_stages) {
    EXPECT_EQ(refusal_of("update_job", {{"job", "job_1"},
                                        {"stages", {{{"assessment", "ok"}}, c.stage}}}),
              c.refusal);
  }
  EXPECT_EQ(refusal_of("update_job", {{"job", "job_1"}, {"stages", "x"}}),
            "`stages` must be a list");

  const std::string nothing = "nothing to change: give `title`, `stages` or `state`";
  EXPECT_EQ(refusal_of("update_job", {{"job", "job_1"}}), nothing);
  EXPECT_EQ(refusal_of("update_job", {{"job", "job_1"}, {"expected_version", 2}}), nothing);
  EXPECT_EQ(refusal_of("update_job", {{"job", "job_1"}, {"title", " "}}), nothing);
  EXPECT_EQ(refusal_of("update_job", {{"title", "T"}}), "`job` is required");
  EXPECT_EQ(refusal_of("update_job", {{"confirm", true}}),
            "`confirm` is not an argument (use job, title, stages, state, expected_version)");
  ToolRequest update =
      request_of("update_job", {{"job", "job_1"}, {"state", "open"}, {"expected_version", 4}});
  EXPECT_EQ(update.method, "PATCH");
  EXPECT_EQ(update.path, "/public/v1/jobs/job_1");
  EXPECT_EQ(*update.body, Value({{"state", "open"}, {"expected_version", 4}}));

  EXPECT_EQ(refusal_of("close_job", {{"job", "job_1"}, {"confirm", true}}),
            "`confirm` is not an argument (use job)");
  ToolRequest close = request_of("close_job", {{"job", "job_1"}});
  EXPECT_EQ(close.path, "/public/v1/jobs/job_1/close");
  EXPECT_EQ(*close.body, Value::object());
}

}  // namespace
}  // namespace vq::schema::mcp
