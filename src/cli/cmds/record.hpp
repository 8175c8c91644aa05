// `vantorque record [--session ID] [--json]`: a private link to the candidate's own record and
// scorecard of a session recorded on this machine, asked for with the session's own credential.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "cli/options.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"

namespace vq::cli::cmds {

using RecordCandidate = std::pair<std::string, session::SessionRecord>;

// Whether a session can have a record on the web: recorded online, with an API, not in a cloud
// sandbox.
bool record_candidate(const session::SessionRecord& record);

// Folds `ids` (oldest first) into `best`: every session whose record loads and is a candidate
// and was created no earlier than the best so far takes its place, so of equal times the later
// one in the list wins. Records that do not load are passed over.
std::optional<RecordCandidate> pick_record_session(std::span<const std::string> ids,
                                                   std::optional<RecordCandidate> best,
                                                   const session::DataHome& home);

// Exit 1 "could not get a link to your record: {}" with the error and its causes on one line.
Error record_link_error(const Error& error);

// Exit 0 after printing the link. Refusals (offline, unclaimed, cloud sandbox) are Exit 1; with
// no session at all, the Exit 4 of resolve_session.
Result<int> cmd_record(const session::DataHome& home, const RecordOptions& options);

}  // namespace vq::cli::cmds
