// The normaliser of the source "claude-code": hook payloads go to the shared hook normaliser,
// transcript lines become prompts, commands, interruptions, bash-mode commands, responses, tool
// calls and results, permission decisions and token usage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observers/normalizers/lib.hpp"

namespace vq::observers {

class ClaudeCodeNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "claude-code"; }
  // Transcript lines of side chains and lines whose `uuid` was seen before give nothing.
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

namespace claude_code {

// The text between the first "<{tag}>" and the next "</{tag}>", trimmed; none when either is
// missing.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag);

}  // namespace claude_code
}  // namespace vq::observers
