// The editor activity model: from a session's events, how long each file had editor focus (and
// how much of it in a diff view), the focus spans, the files only looked at, and for every edit
// by an agent whether the candidate then opened the file, for how long, and whether the changed
// lines were on screen.
//
// A model is fed every event of a session in stream order and asked for its EditorActivity as
// often as needed; it never forgets or undoes anything. It starts with the first editor
// event; events before it leave no trace.
//
// Paths name the same file when, after leading "./" are removed, they are equal or one ends
// with the other right after a slash; lookups of that relation go through indexes. A shown
// range reaches only the reviews whose changed lines it meets for the first time and those
// that keep a seen list it can change (lists are kept only where a cut may undo a sighting),
// not every review of the file.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/path_rules.hpp"
#include "base/time.hpp"
#include "derive/editor_activity.hpp"
#include "schema/events/event.hpp"

namespace vq::derive {

namespace editor {

// Whether two path texts name the same file: leading "./" removed from both (repeatedly), then
// equal, or the longer ends with the shorter right after a "/". No case folding, no backslash
// conversion.
bool paths_match(std::string_view a, std::string_view b);

// Adds `more` to `list`, sorts by first then last line, joins overlapping and adjacent ranges
// and keeps the first 256.
void merge_ranges(std::vector<LineRange>& list, std::span<const LineRange> more);

// The summary's form of a touched path: backslashes to slashes, the root and its slash removed
// when the path starts with them (compared by `rules`: on Windows without regard to case or the
// extended-length prefix), leading "./" removed; none when nothing is left.
std::optional<std::string> normalize_path(std::string_view path,
                                          std::optional<std::string_view> root,
                                          PathRules rules = PathRules::kPosix);

}  // namespace editor

class EditorModel {
 public:
  EditorModel();
  // Not copyable: its indexes point into its own maps.
  EditorModel(const EditorModel&) = delete;
  EditorModel& operator=(const EditorModel&) = delete;
  EditorModel(EditorModel&&) noexcept;
  EditorModel& operator=(EditorModel&&) noexcept;
  ~EditorModel();

  // Takes one event in stream order. Never fails.
  void observe(const schema::Event& event);
  // The same, with the tool call's edited paths (summary::edited_paths of its name and input)
  // already worked out by the caller, who needs them too; ignored for other events.
  void observe(const schema::Event& event, std::span<const std::string> edited_paths);

  // The editor activity so far, none before the first editor event. A focus span still open is
  // closed at `end` (or at the last editor activity), but never later than 300 s after the last
  // editor activity. Review paths are made relative to `root` when no editor path names them.
  // Leaves the model unchanged, and copies nothing of it but what the record holds.
  std::optional<EditorActivity> build(std::optional<time::Instant> end,
                                      std::optional<std::string_view> root) const;

  // The same record kept up to date in place: `activity` must hold what the last refresh of
  // this model left in it (none before the first). A refresh costs what changed since the one
  // before: the reviews that changed, the new spans, the top files and the listed files whose
  // place changed; with another root than the last, everything. Focus time that only moved on
  // goes into the record's frame (ReviewTimeFrame), not into each review of the file.
  void refresh(std::optional<EditorActivity>& activity, std::optional<time::Instant> end,
               std::optional<std::string_view> root);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vq::derive
