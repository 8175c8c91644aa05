// The session summary: a fixed set of figures condensed from a session's derived events
// (prompts, responses, turns, tool calls, touched files, tokens, clients, duration, time to the
// first prompt, the editor activity and further counts). It is a pure function of the events
// and a few options, kept up to date by a SummaryAccumulator for a stream that grows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/path_rules.hpp"
#include "derive/edited_paths.hpp"
#include "derive/editor_activity.hpp"
#include "derive/merger.hpp"
#include "platform/system.hpp"
#include "schema/events/event.hpp"

namespace vq::derive {

// The inputs besides the events.
struct SummaryOptions {
  std::optional<MergeStats> merge_stats;  // shown under extra.merge
  // The workspace with forward slashes and no trailing slash (possibly empty); paths under it
  // are shown relative to it.
  std::optional<std::string> workspace_root;
  // How the recording's system compares paths: the root's prefix, and which paths are absolute.
  PathRules path_rules = platform::kPathRules;
  // When two touched paths are one file: when their normalised texts are equal byte for byte
  // (kPosix), or as Windows compares them (kWindows: "SRC/a.py" and "src/a.py" are one file,
  // listed as it was first written). Recordings made before the file set was keyed by their
  // system's rules keep the bytes, so that their summaries stay as they were.
  PathRules file_keys = PathRules::kPosix;
};

struct SessionSummary {
  std::uint32_t prompts = 0;  // not injected
  std::uint32_t responses = 0;
  std::uint32_t turns = 0;
  std::map<std::string, std::uint32_t> tool_calls;  // by tool name, host tools left out
  std::uint32_t tool_failures = 0;
  std::vector<std::string> files_touched;  // normalised, ascending
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::vector<std::string> clients;  // ascending
  std::optional<std::uint64_t> duration_secs;
  std::optional<std::uint64_t> time_to_first_prompt_secs;
  std::optional<EditorActivity> editor;
  // Free-form figures; the summary always puts an object here.
  json::Value extra;

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;

  // The text form: members in declaration order, `editor` left out when absent, the durations
  // as integers or null; in the writer's style (every caller pretty-prints it).
  void serialize(json::Writer& writer) const;
  // The text form pretty-printed with two-space indentation, no final newline.
  std::string to_pretty_json() const;
  // The JSON value form: the same members (keys sorted when printed), `editor` left out when
  // absent.
  json::Value to_value() const;

  // Reads a summary from a whole JSON document, object or array form.
  static Result<SessionSummary> deserialize(std::string_view text,
                                            json::Input kind = json::Input::Text);
  // Reads a summary at the reader's position inside an enclosing document.
  static bool deserialize(json::Reader& reader, SessionSummary& out);
};

// The running state of a summary: takes each event once, in stream order, and builds the
// summary of all it has taken on request. A build costs what changed since the one before and
// the size of its result, not the number of events taken.
class SummaryAccumulator {
 public:
  SummaryAccumulator();
  SummaryAccumulator(SummaryAccumulator&&) noexcept;
  SummaryAccumulator& operator=(SummaryAccumulator&&) noexcept;
  ~SummaryAccumulator();

  void observe(const schema::Event& event);
  // A client that an event already taken gained afterwards (the merger fills a missing client
  // from a later report of the same happening).
  void add_client(std::string_view client);
  // The number of events taken.
  std::uint64_t observed() const;

  // The summary of every event taken, with `options`. Leaves the events taken as they are.
  SessionSummary build(const SummaryOptions& options) const;

  // The same summary as a shared record that later calls bring up to date in place, so that
  // a call costs what changed since the one before (see EditorModel::refresh), as long as the
  // caller let go of the record the last call gave; a record still held is copied first and
  // stays as it was. `merge`, when given, is extra.merge as the caller keeps it (in place of
  // options.merge_stats).
  std::shared_ptr<const SessionSummary> snapshot(const SummaryOptions& options,
                                                 std::optional<json::Value> merge = std::nullopt);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

namespace summary {

// `options` with `merge_stats` set to `stats`, the workspace root unchanged.
SummaryOptions options_with(SummaryOptions options, MergeStats stats);

}  // namespace summary
}  // namespace vq::derive
