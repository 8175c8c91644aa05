// The editor part of the session summary: how long files had focus, the focus spans, the files
// only looked at, and the reviews of the agent's edits (whether the candidate then opened the
// file, for how long, and whether the changed lines were on screen). The editor model builds
// these records whole; they travel inside every JSON form of the summary and are read back
// from the recorder's status file.
//
// Every record is written as an object with all its fields in declaration order (absent
// optionals as null) and read from an object (keys in any order, unknown keys skipped) or from
// an array of its fields in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "schema/events/kinds.hpp"

namespace vq::json {
class Reader;
}  // namespace vq::json

namespace vq::derive {

// First and last line, both included, as the editor numbers them; [first, last] in JSON.
using LineRange = schema::LineRange;

struct EditorFocusSpan {
  std::string path;  // as the editor reported it
  time::Instant start;
  time::Instant end;  // at least 1 ms after start
  bool diff = false;  // the editor showed a diff during the span

  friend bool operator==(const EditorFocusSpan&, const EditorFocusSpan&) = default;
};

struct EditorFileTime {
  std::string path;  // as the editor reported it when it gained focus
  std::uint64_t ms = 0;
  std::uint64_t diff_ms = 0;  // the part of `ms` in a diff view

  friend bool operator==(const EditorFileTime&, const EditorFileTime&) = default;
};

struct AgentEditReview {
  std::string path;
  std::string source;  // the observer that reported the agent
  std::string tool;    // the tool of the call that opened the review
  time::Instant first_at;
  time::Instant at;  // the latest edit merged in
  std::uint32_t edits = 0;
  std::vector<LineRange> lines;  // changed lines attributed to the review, merged
  std::optional<time::Instant> opened_at;
  std::optional<bool> lines_seen;  // none when `lines` is empty
  std::uint64_t visible_ms = 0;
  std::uint64_t diff_ms = 0;

  friend bool operator==(const AgentEditReview&, const AgentEditReview&) = default;
};

// The focus time that a record kept up to date by EditorModel::refresh holds apart from its
// reviews, so that time moving on touches no review: while the candidate looks at one file,
// every review of that file gains time and may become opened at every refresh. Reviews are
// grouped as the model groups them (by path); a framed review's own `visible_ms` and `diff_ms`
// hold only its correction to its group's totals (unsigned, so they may wrap), and its group
// adds the totals and the share of the span still open. Records read from JSON or built whole
// carry no frame.
struct ReviewTimeFrame {
  struct Group {
    std::uint64_t focus_ms = 0;
    std::uint64_t diff_ms = 0;
    bool in_open = false;  // the open span counts for the group's reviews
  };
  // The span still open: a review counts it from its first edit on, and is opened by it at
  // the later of its first edit and the span's start, when its first edit came before the end.
  struct Open {
    time::Instant start;
    time::Instant end;
    std::uint64_t ms = 0;
    bool diff = false;
  };
  std::vector<std::uint32_t> group_of;  // per review, its group; empty for a settled record
  std::vector<Group> groups;
  std::optional<Open> open;

  bool empty() const { return group_of.empty(); }
};

// Adds an open span's share to the times of a review whose first edit was `first_at`.
void add_open_share(const ReviewTimeFrame::Open& open, time::Instant first_at,
                    std::uint64_t& visible_ms, std::uint64_t& diff_ms,
                    std::optional<time::Instant>& opened_at);

struct EditorActivity {
  std::vector<AgentEditReview> agent_edits;  // framed: read them through settled_review
  std::vector<EditorFileTime> files;         // at most 200, most time first
  std::vector<std::string> viewed_unedited;
  std::uint64_t focus_ms = 0;
  std::uint64_t diff_ms = 0;
  std::vector<EditorFocusSpan> focus;  // at most 2000, in the order they ended
  bool focus_truncated = false;
  // Not part of the record's value: the writers, settled_review and == apply it.
  ReviewTimeFrame frame;

  // Review `i` with its frame's time in it, as every JSON form shows it; `out` may be reused.
  void settled_review(std::size_t i, AgentEditReview& out) const;
  AgentEditReview settled_review(std::size_t i) const;

  // Compares what the records hold, with their frames applied.
  friend bool operator==(const EditorActivity&, const EditorActivity&);
};

// The text writers, in the writer's style (the summary pretty-prints them with the rest).
void write_json(json::Writer& w, const EditorFocusSpan& v);
void write_json(json::Writer& w, const EditorFileTime& v);
void write_json(json::Writer& w, const AgentEditReview& v);
void write_json(json::Writer& w, const EditorActivity& v);

// The JSON value forms (object keys then come out sorted, as every value's do).
json::Value to_value(const EditorFocusSpan& v);
json::Value to_value(const EditorFileTime& v);
json::Value to_value(const AgentEditReview& v);
json::Value to_value(const EditorActivity& v);

// Reads a record at the reader's position; false with the reader's positioned failure.
// Missing fields fail with "missing field `x`" except `opened_at` and `lines_seen` (none) and
// `focus_truncated` (false); a short array fails with "invalid length n, expected struct X
// with k elements", except that an EditorActivity array may leave out `focus_truncated`.
bool read_json(json::Reader& r, EditorFocusSpan& out);
bool read_json(json::Reader& r, EditorFileTime& out);
bool read_json(json::Reader& r, AgentEditReview& out);
bool read_json(json::Reader& r, EditorActivity& out);

}  // namespace vq::derive
