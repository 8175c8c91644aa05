// The organisation command groups: assessments, jobs, candidates, invite, sessions,
// scorecard, review and members. Each command's handler takes its options record (filled by
// the grammar in cli/command_table.cpp), checks it, opens the organisation context, sends its
// request(s) and prints the answer, or returns the OrgError that the report turns into an exit
// code.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.hpp"
#include "cli/args.hpp"
#include "cli/org/report.hpp"
#include "cli/ui/ui.hpp"
#include "org/outcome.hpp"
#include "platform/terminal.hpp"
#include "session/paths.hpp"

namespace vq::cli::org {

// The options every organisation command takes.
struct OrgOptions {
  bool json = false;
  OptionText org, api, token;
};

// The options records of the commands, by what they add.
struct ListOptions : OrgOptions {
  OptionText limit, cursor;
};
struct ShowOptions : OrgOptions {
  OptionText id;
};
struct JobsListOptions : ListOptions {
  OptionText q, state;
};
struct CandidatesListOptions : ListOptions {
  OptionText status, assessment;
};
struct CandidatesSearchOptions : CandidatesListOptions {
  OptionText query;
};
struct SessionsListOptions : ListOptions {
  OptionText assessment, state;
};
struct ReviewListOptions : ListOptions {
  OptionText job, stage;
  bool all = false;
};
struct AssessmentsCreateOptions : OrgOptions {
  OptionText scenario, version, template_slug, name, content, run_as;
  bool dry_run = false;
};
struct JobsCreateOptions : OrgOptions {
  OptionText title, assessments, copy_from;
  bool dry_run = false;
};
struct JobsUpdateOptions : OrgOptions {
  OptionText id, title, state, expected_version;
  bool dry_run = false;
};
// Closing a job, cancelling an invite: what can't be undone.
struct ConfirmOptions : OrgOptions {
  OptionText id;
  bool yes = false, dry_run = false;
};
struct DecideOptions : OrgOptions {
  OptionText id, outcome, reason, scorecard_version;
  bool dry_run = false;
};
struct InviteOptions : OrgOptions {
  OptionText assessment, job, stage, email, name, external_id, expires, csv;
  bool yes = false, dry_run = false;
};

// What every handler is given besides its options.
struct OrgCall {
  const session::DataHome& home;
  platform::Terminal& terminal = platform::real_terminal();
};

// A handler's exit code (0; 5 for an invite run in which someone was not invited), or its
// failure shown by render_org_error (as JSON with --json) and that failure's exit code.
template <class O, ::vq::org::OrgResult<int> (*Handler)(const OrgCall&, const O&)>
Result<int> run_org_command(const session::DataHome& home, const O& options) {
  const OrgCall call{home};
  auto outcome = Handler(call, options);
  if (outcome.ok()) return *outcome;
  return render_org_error(options.json, outcome.error(), call.terminal);
}

// The handlers.
::vq::org::OrgResult<int> assessments_list(const OrgCall& call, const ListOptions& options);
::vq::org::OrgResult<int> assessments_show(const OrgCall& call, const ShowOptions& options);
::vq::org::OrgResult<int> assessments_create(const OrgCall& call,
                                             const AssessmentsCreateOptions& options);
::vq::org::OrgResult<int> jobs_list(const OrgCall& call, const JobsListOptions& options);
::vq::org::OrgResult<int> jobs_show(const OrgCall& call, const ShowOptions& options);
::vq::org::OrgResult<int> jobs_create(const OrgCall& call, const JobsCreateOptions& options);
::vq::org::OrgResult<int> jobs_update(const OrgCall& call, const JobsUpdateOptions& options);
::vq::org::OrgResult<int> jobs_close(const OrgCall& call, const ConfirmOptions& options);
::vq::org::OrgResult<int> candidates_list(const OrgCall& call,
                                          const CandidatesListOptions& options);
::vq::org::OrgResult<int> candidates_search(const OrgCall& call,
                                            const CandidatesSearchOptions& options);
::vq::org::OrgResult<int> candidates_show(const OrgCall& call, const ShowOptions& options);
::vq::org::OrgResult<int> run_invite(const OrgCall& call, const InviteOptions& options);
::vq::org::OrgResult<int> sessions_list(const OrgCall& call, const SessionsListOptions& options);
::vq::org::OrgResult<int> sessions_show(const OrgCall& call, const ShowOptions& options);
::vq::org::OrgResult<int> sessions_cancel(const OrgCall& call, const ConfirmOptions& options);
::vq::org::OrgResult<int> sessions_decide(const OrgCall& call, const DecideOptions& options);
::vq::org::OrgResult<int> scorecard_show(const OrgCall& call, const ShowOptions& options);
::vq::org::OrgResult<int> review_list(const OrgCall& call, const ReviewListOptions& options);
::vq::org::OrgResult<int> members_list(const OrgCall& call, const ListOptions& options);

// The human form of a scorecard: heading, overall score, one meter per dimension, the review
// link.
ui::Styled render_scorecard(const Ui& ui, const nlohmann::json& scorecard);

// "{n} person" for one, "{n} people" otherwise.
std::string people_text(std::size_t n);
// The first object whose "id" is `text`, or whose "name" is `text` ignoring ASCII case.
const nlohmann::json* find_by_id_or_name(const nlohmann::json& objects, std::string_view text);
// The per-person lines and the summary of an invite run.
ui::Styled render_invite_results(bool unicode, const nlohmann::json& results,
                                 std::string_view label);

}  // namespace vq::cli::org
