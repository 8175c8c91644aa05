#include <nlohmann/json.hpp>
#include <vector>

#include "cli/commands.hpp"
#include "cli/org/args.hpp"
#include "cli/org/commands.hpp"
#include "cli/org/output.hpp"
#include "cli/org/report.hpp"
#include "org/url.hpp"

namespace vq::cli::org {
namespace {

using nlohmann::json;
using ::vq::org::call_api;
using ::vq::org::escape_path_segment;

using Filters = OrgResult<void> (*)(const OrgCall&, QueryPairs&);

struct ListCommand {
  std::string_view group, sub;
  std::string_view path;
  const std::vector<OrgColumn>& (*columns)();
  Filters filters;
};

struct ShowCommand {
  std::string_view group, sub;
  std::string_view what;
  std::string_view path;  // the escaped id follows
};

const std::vector<OrgColumn>& assessment_columns() {
  static const std::vector<OrgColumn> columns = {{"ID", "/id", 30},
                                                 {"NAME", "/name", 40},
                                                 {"PROFILE", "/profile", 8},
                                                 {"VERSION", "/version", 7},
                                                 {"CREATED", "/created_at", 10}};
  return columns;
}
const std::vector<OrgColumn>& job_columns() {
  static const std::vector<OrgColumn> columns = {{"ID", "/id", 30},
                                                 {"TITLE", "/title", 36},
                                                 {"STATE", "/state", 8},
                                                 {"STAGES", "/stages", 6},
                                                 {"APPLICATIONS", "/applications", 12},
                                                 {"TO REVIEW", "/needs_review", 9}};
  return columns;
}
const std::vector<OrgColumn>& candidate_columns() {
  static const std::vector<OrgColumn> columns = {{"ID", "/id", 30},
                                                 {"NAME", "/name", 24},
                                                 {"EMAIL", "/email", 32},
                                                 {"SESSIONS", "/sessions", 8},
                                                 {"SCORE", "/latest_score", 5},
                                                 {"LAST INVITED", "/last_invited_at", 10}};
  return columns;
}
const std::vector<OrgColumn>& session_columns() {
  static const std::vector<OrgColumn> columns = {{"ID", "/id", 30},
                                                 {"STATE", "/state", 10},
                                                 {"CANDIDATE", "/candidate_label", 24},
                                                 {"ASSESSMENT", "/assessment", 30},
                                                 {"SUBMITTED", "/submitted_at", 10}};
  return columns;
}
const std::vector<OrgColumn>& review_columns() {
  static const std::vector<OrgColumn> columns = {{"SESSION", "/session", 30},
                                                 {"CANDIDATE", "/name", 24},
                                                 {"JOB", "/job_title", 24},
                                                 {"STAGE", "/stage_name", 16},
                                                 {"SUBMITTED", "/submitted_at", 10}};
  return columns;
}
const std::vector<OrgColumn>& member_columns() {
  static const std::vector<OrgColumn> columns = {
      {"NAME", "/name", 24}, {"EMAIL", "/email", 36}, {"ROLE", "/role", 10}};
  return columns;
}

OrgResult<void> no_filters(const OrgCall&, QueryPairs&) {
  return {};
}

OrgResult<void> candidate_filters(const OrgCall& call, QueryPairs& query) {
  VQ_TRY(push_choice_filter(query, call.args, "status",
                            {"invited", "active", "review", "decided", "expired"}));
  push_filter(query, call.args, "assessment", "assessment");
  return {};
}

// Plain data that no code builds at start-up, which every process of the executable would pay
// for; the column tables are built on first use.
const ListCommand kLists[] = {
    {"assessments", "list", "/public/v1/assessments", assessment_columns, no_filters},
    {"jobs", "list", "/public/v1/jobs", job_columns,
     [](const OrgCall& call, QueryPairs& query) -> OrgResult<void> {
       push_filter(query, call.args, "q", "q");
       return push_choice_filter(query, call.args, "state", {"open", "closed", "archived"});
     }},
    {"candidates", "list", "/public/v1/candidates", candidate_columns, candidate_filters},
    {"candidates", "search", "/public/v1/candidates", candidate_columns,
     [](const OrgCall& call, QueryPairs& query) -> OrgResult<void> {
       VQ_ASSIGN(std::string text, positional(call.args, "what to search for"));
       query.emplace_back("q", std::move(text));
       return candidate_filters(call, query);
     }},
    {"sessions", "list", "/public/v1/sessions", session_columns,
     [](const OrgCall& call, QueryPairs& query) -> OrgResult<void> {
       push_filter(query, call.args, "assessment", "assessment");
       return push_choice_filter(
           query, call.args, "state",
           {"invited", "claimed", "recording", "submitted", "finished", "expired"});
     }},
    {"review", "list", "/public/v1/review/queue", review_columns,
     [](const OrgCall& call, QueryPairs& query) -> OrgResult<void> {
       push_filter(query, call.args, "job", "job");
       push_filter(query, call.args, "stage", "stage");
       if (call.args.has("all")) query.emplace_back("scope", "all");
       return {};
     }},
    {"members", "list", "/public/v1/members", member_columns, no_filters},
};

constexpr ShowCommand kShows[] = {
    {"assessments", "show", "the assessment id", "/public/v1/assessments/"},
    {"jobs", "show", "the job id", "/public/v1/jobs/"},
    {"candidates", "show", "the candidate id", "/public/v1/candidates/"},
};

using Handler = OrgResult<int> (*)(const OrgCall&);
struct WriteCommand {
  std::string_view group, sub;
  Handler handler;
};
constexpr WriteCommand kHandlers[] = {
    {"assessments", "create", assessments_create},
    {"jobs", "create", jobs_create},
    {"jobs", "update", jobs_update},
    {"jobs", "close", jobs_close},
    {"sessions", "show", sessions_show},
    {"sessions", "cancel", sessions_cancel},
    {"sessions", "decide", sessions_decide},
    {"scorecard", "show", scorecard_show},
};

OrgResult<int> run_list(const OrgCall& call, const ListCommand& command) {
  VQ_ASSIGN(OrgContext context, open_context(call.home, call.args, call.terminal));
  VQ_ASSIGN(QueryPairs query, paging_query(call.args));
  VQ_TRY(command.filters(call, query));
  VQ_ASSIGN(json answer, call_api(context, "GET", command.path, query, std::nullopt, std::nullopt));
  return print_list(ui_of(context, call.terminal), answer, command.columns());
}

OrgResult<int> run_show(const OrgCall& call, const ShowCommand& command) {
  VQ_ASSIGN(OrgContext context, open_context(call.home, call.args, call.terminal));
  VQ_ASSIGN(std::string id, positional(call.args, command.what));
  VQ_ASSIGN(json answer,
            call_api(context, "GET", std::string(command.path) + escape_path_segment(id), {},
                     std::nullopt, std::nullopt));
  return print_record(ui_of(context, call.terminal), answer);
}

}  // namespace

OrgResult<int> dispatch_org_command(const OrgCall& call) {
  const auto& words = call.args.positionals;
  const std::string group = words.empty() ? "" : words[0];
  if (group == "invite") return run_invite(call);
  const std::string sub = words.size() >= 2 ? words[1] : "";
  for (const auto& command : kLists) {
    if (command.group == group && command.sub == sub) return run_list(call, command);
  }
  for (const auto& command : kShows) {
    if (command.group == group && command.sub == sub) return run_show(call, command);
  }
  for (const auto& command : kHandlers) {
    if (command.group == group && command.sub == sub) return command.handler(call);
  }
  return usage_failure("unknown command " + group + " " + sub);
}

int run_org_command(const OrgCall& call) {
  auto outcome = dispatch_org_command(call);
  if (outcome.ok()) return *outcome;
  return render_org_error(call.args.has("json"), outcome.error(), call.terminal);
}

}  // namespace vq::cli::org

namespace vq::cli::org {
Result<int> run_org_command(const session::DataHome& home, const CliArgs& args) {
  return run_org_command(OrgCall{home, args});
}
}  // namespace vq::cli::org
