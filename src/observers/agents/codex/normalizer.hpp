// The normaliser of the source "codex": hook payloads go to the shared hook normaliser,
// notification records become turn ends and notices, and rollout lines are read in the light of
// the lines of their file before them (session, turn and model), kept per file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "observers/normalizers/lib.hpp"

namespace vq::observers {

class CodexNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "codex"; }
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

namespace codex {

// The events of one rollout line (meta `file` names its file, meta `prime` marks a line that
// only teaches the file's state). Nothing is reported before the file's session is known.
std::vector<schema::Event> normalize_rollout_line(const schema::Envelope& envelope,
                                                  NormalizerState& state);

// Whether a user text was put in by Codex itself (context blocks, the instructions file).
bool is_injected_prompt(std::string_view text);

// "{turn}/{label}:{hash of text}".
std::string text_dedup_key(std::string_view turn, std::string_view label, std::string_view text);

// `ai.usage` of a usage object; cached input tokens are reported apart from the fresh ones.
schema::Event usage_event(const schema::Envelope& envelope, const std::optional<std::string>& model,
                          const json::Value& usage);

}  // namespace codex
}  // namespace vq::observers
