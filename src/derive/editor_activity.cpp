#include "derive/editor_activity.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"

namespace vq::derive {
namespace {

using json::Presence;

using InstantCodec = json::TimestampCodec;
using OptionalInstantCodec = json::OptionalCodec<time::Instant, json::TimestampCodec>;

constexpr std::string_view kTuple2 = "a tuple of size 2";

// A line range is a two-element array of u32.
struct RangeCodec {
  static bool read(json::Reader& r, LineRange& v) {
    if (!r.begin_array(kTuple2)) return false;
    bool first = true;
    std::uint32_t* slots[2] = {&v.first, &v.last};
    for (std::size_t i = 0; i < 2; ++i) {
      bool has = false;
      if (!r.next_element(first, has)) return false;
      if (!has) {
        return r.fail_in_array("invalid length " + std::to_string(i) + ", expected " +
                               std::string(kTuple2));
      }
      std::uint64_t n = 0;
      if (!r.read_unsigned(n, UINT32_MAX, "u32")) return false;
      *slots[i] = static_cast<std::uint32_t>(n);
    }
    return r.end_array();
  }
  static void write(json::Writer& w, const LineRange& v) {
    w.begin_array();
    w.u64(v.first);
    w.u64(v.last);
    w.end_array();
  }
};

// A list whose elements use codec C.
template <class C, class T>
struct ListCodec {
  static bool read(json::Reader& r, std::vector<T>& v) {
    if (!r.begin_array("a sequence")) return false;
    v.clear();
    bool first = true;
    while (true) {
      bool has = false;
      if (!r.next_element(first, has)) return false;
      if (!has) break;
      T item{};
      if (!C::read(r, item)) return false;
      v.push_back(std::move(item));
    }
    return r.end_array();
  }
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) C::write(w, item);
    w.end_array();
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct RecordCodec {
  static bool read(json::Reader& r, T& v) { return read_json(r, v); }
  static void write(json::Writer& w, const T& v) { write_json(w, v); }
};

using RangesCodec = ListCodec<RangeCodec, LineRange>;

constexpr json::Field<EditorFocusSpan> kSpanFields[] = {
    json::field<&EditorFocusSpan::path>("path"),
    json::field<&EditorFocusSpan::start, InstantCodec>("start"),
    json::field<&EditorFocusSpan::end, InstantCodec>("end"),
    json::field<&EditorFocusSpan::diff>("diff"),
};

constexpr json::Field<EditorFileTime> kFileFields[] = {
    json::field<&EditorFileTime::path>("path"),
    json::field<&EditorFileTime::ms>("ms"),
    json::field<&EditorFileTime::diff_ms>("diff_ms"),
};

// The object form may leave out `opened_at` and `lines_seen`; the array form must hold all
// eleven values.
template <Presence Optional>
constexpr json::Field<AgentEditReview> kReviewFieldsWith[] = {
    json::field<&AgentEditReview::path>("path"),
    json::field<&AgentEditReview::source>("source"),
    json::field<&AgentEditReview::tool>("tool"),
    json::field<&AgentEditReview::first_at, InstantCodec>("first_at"),
    json::field<&AgentEditReview::at, InstantCodec>("at"),
    json::field<&AgentEditReview::edits>("edits"),
    json::field<&AgentEditReview::lines, RangesCodec>("lines"),
    json::field<&AgentEditReview::opened_at, OptionalInstantCodec>("opened_at", Optional),
    json::field<&AgentEditReview::lines_seen>("lines_seen", Optional),
    json::field<&AgentEditReview::visible_ms>("visible_ms"),
    json::field<&AgentEditReview::diff_ms>("diff_ms"),
};

using ReviewsCodec = ListCodec<RecordCodec<AgentEditReview>, AgentEditReview>;

// The reviews of a framed record are written settled, one at a time through one scratch.
void write_reviews(json::Writer& w, const EditorActivity& v) {
  if (v.frame.empty()) {
    ReviewsCodec::write(w, v.agent_edits);
    return;
  }
  AgentEditReview settled;
  w.begin_array();
  for (std::size_t i = 0; i < v.agent_edits.size(); ++i) {
    v.settled_review(i, settled);
    write_json(w, settled);
  }
  w.end_array();
}

constexpr json::Field<EditorActivity> reviews_field() {
  json::Field<EditorActivity> f =
      json::field<&EditorActivity::agent_edits, ReviewsCodec>("agent_edits");
  f.write = write_reviews;
  return f;
}

constexpr json::Field<EditorActivity> kActivityFields[] = {
    reviews_field(),
    json::field<&EditorActivity::files, ListCodec<RecordCodec<EditorFileTime>, EditorFileTime>>(
        "files"),
    json::field<&EditorActivity::viewed_unedited>("viewed_unedited"),
    json::field<&EditorActivity::focus_ms>("focus_ms"),
    json::field<&EditorActivity::diff_ms>("diff_ms"),
    json::field<&EditorActivity::focus, ListCodec<RecordCodec<EditorFocusSpan>, EditorFocusSpan>>(
        "focus"),
    json::field<&EditorActivity::focus_truncated>("focus_truncated", Presence::Defaulted),
};

const json::Record<EditorFocusSpan>& span_record() {
  static const json::Record<EditorFocusSpan> record("EditorFocusSpan", kSpanFields);
  return record;
}
const json::Record<EditorFileTime>& file_record() {
  static const json::Record<EditorFileTime> record("EditorFileTime", kFileFields);
  return record;
}
const json::Record<AgentEditReview>& review_object_record() {
  static const json::Record<AgentEditReview> record("AgentEditReview",
                                                    kReviewFieldsWith<Presence::Optional>);
  return record;
}
const json::Record<AgentEditReview>& review_array_record() {
  static const json::Record<AgentEditReview> record("AgentEditReview",
                                                    kReviewFieldsWith<Presence::Required>);
  return record;
}
const json::Record<EditorActivity>& activity_record() {
  static const json::Record<EditorActivity> record("EditorActivity", kActivityFields);
  return record;
}

json::Value instant_value(time::Instant t) {
  return time::format_rfc3339(t);
}

json::Value ranges_value(const std::vector<LineRange>& ranges) {
  json::Value out = json::Value::array();
  for (const auto& r : ranges) out.push_back(json::Value::array({r.first, r.last}));
  return out;
}

template <class T>
json::Value list_value(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(to_value(item));
  return out;
}

}  // namespace

void write_json(json::Writer& w, const EditorFocusSpan& v) {
  json::write_record(w, span_record(), v);
}
void write_json(json::Writer& w, const EditorFileTime& v) {
  json::write_record(w, file_record(), v);
}
void write_json(json::Writer& w, const AgentEditReview& v) {
  json::write_record(w, review_object_record(), v);
}
void write_json(json::Writer& w, const EditorActivity& v) {
  json::write_record(w, activity_record(), v);
}

bool read_json(json::Reader& r, EditorFocusSpan& out) {
  return json::read_record(r, span_record(), out);
}
bool read_json(json::Reader& r, EditorFileTime& out) {
  return json::read_record(r, file_record(), out);
}
bool read_json(json::Reader& r, AgentEditReview& out) {
  if (r.peek() == '[') return json::read_record(r, review_array_record(), out);
  return json::read_record(r, review_object_record(), out);
}
bool read_json(json::Reader& r, EditorActivity& out) {
  return json::read_record(r, activity_record(), out);
}

json::Value to_value(const EditorFocusSpan& v) {
  json::Value out = json::Value::object();
  out["path"] = v.path;
  out["start"] = instant_value(v.start);
  out["end"] = instant_value(v.end);
  out["diff"] = v.diff;
  return out;
}

json::Value to_value(const EditorFileTime& v) {
  json::Value out = json::Value::object();
  out["path"] = v.path;
  out["ms"] = v.ms;
  out["diff_ms"] = v.diff_ms;
  return out;
}

json::Value to_value(const AgentEditReview& v) {
  json::Value out = json::Value::object();
  out["path"] = v.path;
  out["source"] = v.source;
  out["tool"] = v.tool;
  out["first_at"] = instant_value(v.first_at);
  out["at"] = instant_value(v.at);
  out["edits"] = v.edits;
  out["lines"] = ranges_value(v.lines);
  out["opened_at"] = v.opened_at ? instant_value(*v.opened_at) : json::Value(nullptr);
  out["lines_seen"] = v.lines_seen ? json::Value(*v.lines_seen) : json::Value(nullptr);
  out["visible_ms"] = v.visible_ms;
  out["diff_ms"] = v.diff_ms;
  return out;
}

void add_open_share(const ReviewTimeFrame::Open& open, time::Instant first_at,
                    std::uint64_t& visible_ms, std::uint64_t& diff_ms,
                    std::optional<time::Instant>& opened_at) {
  // A review that began inside the span counts from its first edit on (nothing when that came
  // at or after the end).
  std::uint64_t own = open.ms;
  if (first_at > open.start) {
    own = first_at < open.end ? static_cast<std::uint64_t>(time::millis_between(first_at, open.end))
                              : 0;
  }
  visible_ms += own;
  if (open.diff) diff_ms += own;
  if (!opened_at && first_at < open.end) opened_at = std::max(first_at, open.start);
}

void EditorActivity::settled_review(std::size_t i, AgentEditReview& out) const {
  out = agent_edits[i];
  if (frame.empty()) return;
  const ReviewTimeFrame::Group& group = frame.groups[frame.group_of[i]];
  out.visible_ms += group.focus_ms;
  out.diff_ms += group.diff_ms;
  if (group.in_open && frame.open) {
    add_open_share(*frame.open, out.first_at, out.visible_ms, out.diff_ms, out.opened_at);
  }
}

AgentEditReview EditorActivity::settled_review(std::size_t i) const {
  AgentEditReview out;
  settled_review(i, out);
  return out;
}

bool operator==(const EditorActivity& a, const EditorActivity& b) {
  if (a.files != b.files || a.viewed_unedited != b.viewed_unedited || a.focus_ms != b.focus_ms ||
      a.diff_ms != b.diff_ms || a.focus != b.focus || a.focus_truncated != b.focus_truncated ||
      a.agent_edits.size() != b.agent_edits.size()) {
    return false;
  }
  if (a.frame.empty() && b.frame.empty()) return a.agent_edits == b.agent_edits;
  AgentEditReview x, y;
  for (std::size_t i = 0; i < a.agent_edits.size(); ++i) {
    a.settled_review(i, x);
    b.settled_review(i, y);
    if (x != y) return false;
  }
  return true;
}

json::Value to_value(const EditorActivity& v) {
  json::Value out = json::Value::object();
  if (v.frame.empty()) {
    out["agent_edits"] = list_value(v.agent_edits);
  } else {
    json::Value reviews = json::Value::array();
    AgentEditReview settled;
    for (std::size_t i = 0; i < v.agent_edits.size(); ++i) {
      v.settled_review(i, settled);
      reviews.push_back(to_value(settled));
    }
    out["agent_edits"] = std::move(reviews);
  }
  out["files"] = list_value(v.files);
  json::Value viewed = json::Value::array();
  for (const auto& path : v.viewed_unedited) viewed.push_back(path);
  out["viewed_unedited"] = std::move(viewed);
  out["focus_ms"] = v.focus_ms;
  out["diff_ms"] = v.diff_ms;
  out["focus"] = list_value(v.focus);
  out["focus_truncated"] = v.focus_truncated;
  return out;
}

}  // namespace vq::derive
