// The active-browser pointer: the one file under the user's home (never the data home) through
// which a native-messaging host learns which session records in the browser and with which
// capture rules. The record and its written form are schema::ActiveSession's.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "browser/rules/origin.hpp"
#include "schema/manifest/active_session.hpp"

namespace vq::browser::native_host {

using schema::ActiveSession;

// The pointer's policy and the capture rules' policy are the same three names.
schema::OffAllowlist to_schema(OffAllowlist policy);
OffAllowlist from_schema(schema::OffAllowlist policy);

// `<home>/.vantorque/active-browser.json`.
std::filesystem::path active_session_path(const std::filesystem::path& home);

// The strict reader: `session` a string; `socket`, `spool`, `adapters_dir` strings or null;
// `origins` an array of strings; `off_allowlist` a policy name (string or single-key object);
// other keys ignored, a repeated key refused, only white space after the object.
Result<ActiveSession> deserialize_active_session(std::string_view text);

// Whether the session the pointer names is live: a recorder listens on the pointer's `socket`
// (whatever data home it belongs to). A pointer without one is not.
bool is_live(const ActiveSession& active);

// The pointer under `home`; none on any failure (missing, unreadable, malformed), silently.
std::optional<ActiveSession> read_active_session(const std::filesystem::path& home);
// The same for the pointer file itself.
std::optional<ActiveSession> read_active_session_at(const std::filesystem::path& file);

}  // namespace vq::browser::native_host
