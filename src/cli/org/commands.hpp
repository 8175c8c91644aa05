// The organisation command groups: assessments, jobs, candidates, invite, sessions,
// scorecard, review and members. One dispatcher routes a command line to its handler; every
// handler checks its options, opens the organisation context, sends its request(s) and prints
// the answer, or returns the OrgError that the report turns into an exit code.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.hpp"
#include "cli/args.hpp"
#include "cli/ui/ui.hpp"
#include "org/outcome.hpp"
#include "platform/terminal.hpp"
#include "session/paths.hpp"

namespace vq::cli::org {

// What every handler is given.
struct OrgCall {
  const session::DataHome& home;
  const CliArgs& args;
  platform::Terminal& terminal = platform::real_terminal();
};

// Never an error: a failure is shown by render_org_error (as JSON with --json) and its exit
// code returned.
int run_org_command(const OrgCall& call);

// The exit code (0; 5 for an invite run in which someone was not invited) or the failure.
::vq::org::OrgResult<int> dispatch_org_command(const OrgCall& call);

// Handlers of the write, session and invite commands.
::vq::org::OrgResult<int> jobs_create(const OrgCall& call);
::vq::org::OrgResult<int> jobs_update(const OrgCall& call);
::vq::org::OrgResult<int> jobs_close(const OrgCall& call);
::vq::org::OrgResult<int> assessments_create(const OrgCall& call);
::vq::org::OrgResult<int> sessions_show(const OrgCall& call);
::vq::org::OrgResult<int> sessions_cancel(const OrgCall& call);
::vq::org::OrgResult<int> sessions_decide(const OrgCall& call);
::vq::org::OrgResult<int> scorecard_show(const OrgCall& call);
::vq::org::OrgResult<int> run_invite(const OrgCall& call);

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
