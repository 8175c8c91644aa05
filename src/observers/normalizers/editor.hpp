// The normaliser of the source "vscode": the editor extension's records become the nine editor
// event kinds (focus, visible lines, tabs, saves, text changes, window focus, terminals, tasks
// and debug sessions).
#pragma once

#include "observers/normalizers/lib.hpp"

namespace vq::observers {

// The records come from the candidate's machine, so every field is bounded before it reaches
// an event: paths workspace-relative and at most 1024 characters, names cut to 120, ranges
// merged and capped at 64. Gives zero, one or two events per record; keeps no state.
class VscodeNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "vscode"; }
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

namespace editor {

// A path from the extension made workspace-relative ("src\\a.ts" -> "src/a.ts",
// "./a//b/./c" -> "a/b/c"); none for an empty, absolute, drive-letter, "~" or ".." path, one
// longer than 1024 characters or one holding a control character.
std::optional<std::string> clean_path(std::string_view raw);

// The line ranges of a JSON array: at most 256 elements looked at, each [first, last] with line
// numbers clamped to 1..10000000 and put in order, then sorted, merged when they touch or
// overlap, and cut to the first 64.
std::vector<schema::LineRange> clean_ranges(const json::Value& value);

}  // namespace editor
}  // namespace vq::observers
