// The raw envelope of one hook call: what an AI tool's hook event (or a report of the recorded
// shell) becomes before it is delivered to the recorder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "platform/env.hpp"
#include "schema/envelope.hpp"

namespace vq::observers {

// The agent's environment markers: one string member for each of CLAUDE_CODE_ENTRYPOINT,
// CLAUDE_PROJECT_DIR, CODEX_HOME, CODEX_THREAD_ID and TERM_PROGRAM that is set and valid UTF-8
// (an empty value included). Keys in sorted order; the empty object when none is set.
json::Value agent_env(const platform::EnvLookup& env = platform::process_env());

// The surface a source name arrives through: "mcp", "system" and "shell" name their own, any
// other name (compared exactly) is a hook.
schema::Surface surface_for_source(std::string_view source);

// The envelope of one hook call: v 1, seq 0, no session yet, the source unchanged, its surface,
// received now, `meta`, and `payload` without a top-level "user_email" (nested ones stay; a
// payload that is not an object is kept as it is). Never fails.
schema::Envelope hook_envelope(std::string source, json::Value payload, json::Value meta,
                               const time::Clock& clock = time::system_clock());

}  // namespace vq::observers
