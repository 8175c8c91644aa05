// The hook payloads of the two agents that share one hook protocol: each hook event a payload
// names becomes the typed events of the shared steps.
#pragma once

#include <vector>

#include "observers/normalizers/state.hpp"
#include "schema/envelope.hpp"
#include "schema/events/event.hpp"

namespace vq::observers::claude_code {

// The events of one hook payload of source "claude-code" (`codex` false) or "codex" (`codex`
// true). A payload of the other hook protocol (with `cursor_version` or `conversation_id`) or
// without a text `session_id` gives none; an unknown hook event gives one "ai.hook" event.
std::vector<schema::Event> normalize_hook(const schema::Envelope& envelope, NormalizerState& state,
                                          bool codex);

}  // namespace vq::observers::claude_code
