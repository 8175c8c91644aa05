// The normaliser of the source "cursor": the agent's hook payloads become prompts, responses,
// thoughts, tool calls and results, file edits and usage, per conversation, with the
// generation id as the turn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "observers/normalizers/lib.hpp"

namespace vq::observers {

class CursorNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "cursor"; }
  // Only hook envelopes give events; a payload without a conversation or session id gives none.
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

namespace cursor {

// The turn a `generation_id` names: a UUID followed by "-{number}-{word}" stands for the UUID
// alone; any other text is taken whole.
std::string generation_of(std::string_view generation_id);

}  // namespace cursor
}  // namespace vq::observers
