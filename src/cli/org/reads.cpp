// The list and show commands: a GET each, printed as a table or a record.
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/org/args.hpp"
#include "cli/org/commands.hpp"
#include "cli/org/output.hpp"
#include "org/url.hpp"

namespace vq::cli::org {
namespace {

using nlohmann::json;
using ::vq::org::call_api;
using ::vq::org::escape_path_segment;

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

// The query filters of a list, after its paging.
using Filters = std::function<OrgResult<void>(QueryPairs&)>;

OrgResult<int> run_list(const OrgCall& call, const ListOptions& options, std::string_view path,
                        const std::vector<OrgColumn>& columns, const Filters& filters = {}) {
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  VQ_ASSIGN(QueryPairs query, paging_query(options));
  if (filters) VQ_TRY(filters(query));
  VQ_ASSIGN(json answer, call_api(context, "GET", path, query, std::nullopt, std::nullopt));
  return print_list(ui_of(context, call.terminal), answer, columns);
}

OrgResult<int> run_show(const OrgCall& call, const ShowOptions& options, std::string_view what,
                        std::string_view path) {
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  VQ_ASSIGN(std::string id, required_word(options.id, what));
  VQ_ASSIGN(json answer, call_api(context, "GET", std::string(path) + escape_path_segment(id), {},
                                  std::nullopt, std::nullopt));
  return print_record(ui_of(context, call.terminal), answer);
}

OrgResult<void> candidate_filters(const CandidatesListOptions& options, QueryPairs& query) {
  VQ_TRY(push_choice_filter(query, "status", options.status,
                            {"invited", "active", "review", "decided", "expired"}));
  push_filter(query, options.assessment, "assessment");
  return {};
}

}  // namespace

OrgResult<int> assessments_list(const OrgCall& call, const ListOptions& options) {
  return run_list(call, options, "/public/v1/assessments", assessment_columns());
}

OrgResult<int> assessments_show(const OrgCall& call, const ShowOptions& options) {
  return run_show(call, options, "the assessment id", "/public/v1/assessments/");
}

OrgResult<int> jobs_list(const OrgCall& call, const JobsListOptions& options) {
  return run_list(
      call, options, "/public/v1/jobs", job_columns(), [&](QueryPairs& query) -> OrgResult<void> {
        push_filter(query, options.q, "q");
        return push_choice_filter(query, "state", options.state, {"open", "closed", "archived"});
      });
}

OrgResult<int> jobs_show(const OrgCall& call, const ShowOptions& options) {
  return run_show(call, options, "the job id", "/public/v1/jobs/");
}

OrgResult<int> candidates_list(const OrgCall& call, const CandidatesListOptions& options) {
  return run_list(call, options, "/public/v1/candidates", candidate_columns(),
                  [&](QueryPairs& query) { return candidate_filters(options, query); });
}

OrgResult<int> candidates_search(const OrgCall& call, const CandidatesSearchOptions& options) {
  return run_list(call, options, "/public/v1/candidates", candidate_columns(),
                  [&](QueryPairs& query) -> OrgResult<void> {
                    VQ_ASSIGN(std::string text, required_word(options.query, "what to search for"));
                    query.emplace_back("q", std::move(text));
                    return candidate_filters(options, query);
                  });
}

OrgResult<int> candidates_show(const OrgCall& call, const ShowOptions& options) {
  return run_show(call, options, "the candidate id", "/public/v1/candidates/");
}

OrgResult<int> sessions_list(const OrgCall& call, const SessionsListOptions& options) {
  return run_list(call, options, "/public/v1/sessions", session_columns(),
                  [&](QueryPairs& query) -> OrgResult<void> {
                    push_filter(query, options.assessment, "assessment");
                    return push_choice_filter(
                        query, "state", options.state,
                        {"invited", "claimed", "recording", "submitted", "finished", "expired"});
                  });
}

OrgResult<int> review_list(const OrgCall& call, const ReviewListOptions& options) {
  return run_list(call, options, "/public/v1/review/queue", review_columns(),
                  [&](QueryPairs& query) -> OrgResult<void> {
                    push_filter(query, options.job, "job");
                    push_filter(query, options.stage, "stage");
                    if (options.all) query.emplace_back("scope", "all");
                    return {};
                  });
}

OrgResult<int> members_list(const OrgCall& call, const ListOptions& options) {
  return run_list(call, options, "/public/v1/members", member_columns());
}

}  // namespace vq::cli::org
