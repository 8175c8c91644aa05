// The capture filter: the assessment's capture level applied to an envelope before it is
// journalled. `full` keeps everything; `redacted` replaces text that looks like a credential by
// "[REDACTED:<rule>]"; `metadata` keeps only the (redacted) text of structural members and
// replaces every other text by "[omitted N chars]". Member names, numbers, booleans and null
// stay at every level.
//
// Matching runs on RE2, so it is linear in the text's size whatever the text holds. RE2's word
// boundary and white space are ASCII only; the rules spell out the Unicode classes themselves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "schema/envelope.hpp"

namespace re2 {
class RE2;
}

namespace vq::schema {
enum class ContentLevel : std::uint8_t;
}

namespace vq::pipeline {

struct RedactionRule {
  std::string name;  // written into the marker
  std::shared_ptr<const re2::RE2> pattern;
  // The match's first group (and its second, when the rule has one) stays in the text; only
  // the rest is replaced.
  bool keep_prefix = false;
  // For a rule that wants a word boundary before the credential: the pattern with one
  // character of context (or the start of the text) in front, outside the match. `pattern`
  // alone finds candidates quickly; this one is asked only after a candidate without the
  // boundary, so every stretch of text is scanned a bounded number of times.
  std::shared_ptr<const re2::RE2> bounded;
  // The credential must also end at a word boundary (the pattern checks the next character).
  bool bounded_after = false;
};

namespace filter {

// Member names whose text survives the metadata level, compared exactly.
inline constexpr std::array<std::string_view, 54> STRUCTURAL_KEYS = {
    "type",
    "kind",
    "role",
    "subtype",
    "id",
    "uuid",
    "parentUuid",
    "session_id",
    "sessionId",
    "session",
    "thread",
    "thread-id",
    "thread_id",
    "turn-id",
    "turn_id",
    "tool_use_id",
    "call_id",
    "requestId",
    "promptId",
    "hook_event_name",
    "tool_name",
    "name",
    "model",
    "timestamp",
    "ts",
    "time",
    "version",
    "entrypoint",
    "originator",
    "cwd",
    "file_path",
    "notebook_path",
    "path",
    "transcript_path",
    "stop_reason",
    "status",
    "op",
    "event",
    "source",
    "surface",
    "userType",
    "gitBranch",
    "method",
    "origin",
    "tab",
    "action",
    "permission_mode",
    "decision",
    "level",
    "client",
    "commit",
    "sha256",
    "mime_type",
    "media_type",
};

bool is_structural_key(std::string_view key);

// The 13 redaction rules in the order they run, compiled on first use and shared read-only.
const std::vector<RedactionRule>& rules();

// The envelope at `level`: payload and `meta` values filtered, every other field unchanged.
schema::Envelope apply(schema::ContentLevel level, schema::Envelope envelope);

// Redacts every text inside `value`; member names are never changed.
void redact(json::Value& value);

// The metadata reduction of `value`, whose nearest enclosing member is `key` (none at the top).
void metadata_only(json::Value& value, std::optional<std::string_view> key);

// Runs every rule over `text` in order, each on the previous one's result. Returns whether
// anything changed; an unchanged text is not copied.
bool redact_text(const std::vector<RedactionRule>& rules, std::string& text);

}  // namespace filter
}  // namespace vq::pipeline
