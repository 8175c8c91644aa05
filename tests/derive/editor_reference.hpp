// A plain transcription of the editor model's rules: linear searches over every review, save and
// known path, the seen lines merged into every review on every shown range. It is slow on long
// sessions and exists only so that tests can hold the indexed model to the same results.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "derive/edited_paths.hpp"
#include "derive/editor.hpp"
#include "schema/events/event.hpp"

namespace vq::derive::reference {

using time::Instant;

class EditorModel {
 public:
  void observe(const schema::Event& e) {
    namespace ev = schema::events;
    const Instant ts = e.ts;
    const auto& k = e.kind;
    const bool editor_kind = k.get_if<ev::EditorFocus>() || k.get_if<ev::EditorVisible>() ||
                             k.get_if<ev::EditorTab>() || k.get_if<ev::EditorSave>() ||
                             k.get_if<ev::EditorFileChange>() || k.get_if<ev::EditorWindow>() ||
                             k.get_if<ev::EditorTerminal>() || k.get_if<ev::EditorTask>() ||
                             k.get_if<ev::EditorDebug>();
    if (!active_ && !editor_kind) return;
    if (auto* call = k.get_if<ev::AiToolCall>()) {
      if (call->category == schema::ToolCategory::Host) return;
      for (const auto& p : summary::edited_paths(call->name, call->input)) {
        agent_edit(e, *call, p);
      }
    } else if (auto* result = k.get_if<ev::AiToolResult>()) {
      if (!result->tool_use_id) return;
      std::size_t n = reviews_.size();
      for (std::size_t i = 0; i < std::min<std::size_t>(32, n); ++i) {
        Review& r = reviews_[n - 1 - i];
        if (!r.call_ids.empty() && r.call_ids.back() == *result->tool_use_id && !r.result_at) {
          r.result_at = ts;
        }
      }
    } else if (auto* fs = k.get_if<ev::FsChange>()) {
      remember_path(fs->path);
    } else if (auto* focus = k.get_if<ev::EditorFocus>()) {
      note_activity(ts);
      set_focus(ts, focus->path, focus->diff, 0);
    } else if (auto* vis = k.get_if<ev::EditorVisible>()) {
      note_activity(ts);
      for (auto& r : reviews_) {
        if (!(r.first_at > ts) && editor::paths_match(r.path, vis->path)) {
          editor::merge_ranges(r.seen, vis->ranges);
        }
      }
    } else if (k.get_if<ev::EditorTab>() || k.get_if<ev::EditorTerminal>() ||
               k.get_if<ev::EditorTask>() || k.get_if<ev::EditorDebug>()) {
      note_activity(ts);
    } else if (auto* save = k.get_if<ev::EditorSave>()) {
      note_activity(ts);
      remember_path(save->path);
      saves_.push_back({save->path, ts});
      if (saves_.size() == 257) saves_.pop_front();
    } else if (auto* change = k.get_if<ev::EditorFileChange>()) {
      active_ = true;
      remember_path(change->path);
      for (std::size_t i = reviews_.size(); i-- > 0;) {
        Review& r = reviews_[i];
        if (editor::paths_match(r.path, change->path) && fits(r, ts)) {
          editor::merge_ranges(r.lines, change->ranges);
          return;
        }
      }
      pending_.push_back({change->path, ts, change->ranges});
      if (pending_.size() == 65) pending_.pop_front();
    } else if (auto* window = k.get_if<ev::EditorWindow>()) {
      note_activity(ts);
      set_focus(ts, focus_path_, focus_diff_, window->focused ? 1 : 2);
    }
  }

  std::optional<EditorActivity> build(std::optional<Instant> end,
                                      std::optional<std::string_view> root) const {
    if (!active_) return std::nullopt;
    EditorModel m = *this;
    if (m.span_start_) {
      Instant l = m.last_activity_.value_or(*m.span_start_);
      Instant e = end.value_or(l);
      Instant to = std::min(std::max(*m.span_start_, e),
                            time::add(std::max(*m.span_start_, l), std::chrono::seconds(300)));
      m.close_span(*m.span_start_, to);
    }
    std::vector<std::string> known;
    for (const auto& [p, t] : m.file_time_) known.push_back(p);
    for (const auto& p : m.changed_) known.push_back(p);

    EditorActivity out;
    for (const auto& r : m.reviews_) {
      AgentEditReview rec;
      std::string n = r.path;
      std::replace(n.begin(), n.end(), '\\', '/');
      std::optional<std::string> k;
      for (const auto& p : known) {
        if (!editor::paths_match(p, n)) continue;
        if (!k || p.size() < k->size()) k = p;
      }
      if (k) {
        rec.path = *k;
      } else {
        std::optional<std::string> under;
        if (root) {
          std::string rr(*root);
          std::replace(rr.begin(), rr.end(), '\\', '/');
          while (!rr.empty() && rr.back() == '/') rr.pop_back();
          if (n.starts_with(rr + "/")) under = n.substr(rr.size() + 1);
        }
        if (under) {
          rec.path = *under;
        } else {
          std::string_view v = n;
          while (v.starts_with("./")) v.remove_prefix(2);
          rec.path = std::string(v);
        }
      }
      rec.source = r.source;
      rec.tool = r.tool;
      rec.first_at = r.first_at;
      rec.at = r.at;
      rec.edits = r.edits;
      rec.lines = r.lines;
      rec.opened_at = r.opened_at;
      rec.visible_ms = r.visible_ms;
      rec.diff_ms = r.diff_ms;
      if (!r.lines.empty()) {
        bool seen = false;
        for (const auto& a : r.lines) {
          for (const auto& b : r.seen) {
            if (a.first <= b.last && b.first <= a.last) seen = true;
          }
        }
        rec.lines_seen = seen;
      }
      out.agent_edits.push_back(std::move(rec));
    }
    std::vector<EditorFileTime> files;
    for (const auto& [p, t] : m.file_time_) files.push_back({p, t.first, t.second});
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.ms > b.ms; });
    for (const auto& f : files) {
      bool edited = false;
      for (const auto& c : m.changed_) edited = edited || editor::paths_match(f.path, c);
      for (const auto& r : m.reviews_) edited = edited || editor::paths_match(f.path, r.path);
      if (!edited) out.viewed_unedited.push_back(f.path);
    }
    if (files.size() > 200) files.resize(200);
    out.files = std::move(files);
    out.focus_ms = m.focus_ms_;
    out.diff_ms = m.diff_ms_;
    out.focus = m.spans_;
    out.focus_truncated = m.focus_truncated_;
    return out;
  }

 private:
  struct Review {
    std::string path, source, tool;
    std::vector<std::string> call_ids;
    std::vector<LineRange> lines, seen;
    std::uint64_t visible_ms = 0, diff_ms = 0;
    Instant first_at, at;
    std::optional<Instant> result_at;
    std::uint32_t edits = 1;
    std::optional<Instant> opened_at;
  };
  struct Pending {
    std::string path;
    Instant ts;
    std::vector<LineRange> ranges;
  };
  struct Save {
    std::string path;
    Instant ts;
  };

  static std::int64_t ms(Instant a, Instant b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time::diff(b, a)).count();
  }

  void remember_path(const std::string& p) {
    if (std::find(changed_.begin(), changed_.end(), p) == changed_.end()) changed_.push_back(p);
  }

  void note_activity(Instant ts) {
    active_ = true;
    if (span_start_ && last_activity_) {
      Instant limit = time::add(*last_activity_, std::chrono::seconds(300));
      if (ts > limit) {
        close_span(*span_start_, limit);
        span_start_ = ts;
      }
    }
    last_activity_ = last_activity_ ? std::max(*last_activity_, ts) : ts;
  }

  // window: 0 unchanged, 1 focused, 2 blurred
  void set_focus(Instant ts, std::optional<std::string> path, bool diff, int window) {
    bool w = window == 1 ? true : window == 2 ? false : !window_blurred_;
    if (!path && !focus_path_ && w == !window_blurred_) return;
    if (path && focus_path_ && *path == *focus_path_ && w == !window_blurred_ &&
        diff == focus_diff_) {
      return;
    }
    auto start = span_start_;
    span_start_.reset();
    if (start) close_span(*start, ts);
    focus_path_ = std::move(path);
    focus_diff_ = diff;
    window_blurred_ = !w;
    if (focus_path_ && w) span_start_ = ts;
  }

  void close_span(Instant start, Instant end) {
    if (!focus_path_) return;
    std::int64_t d = ms(start, end);
    if (d < 1) return;
    auto& ft = file_time_[*focus_path_];
    ft.first += d;
    focus_ms_ += d;
    if (focus_diff_) {
      ft.second += d;
      diff_ms_ += d;
    }
    for (auto& r : reviews_) {
      if (!(r.first_at < end) || !editor::paths_match(r.path, *focus_path_)) continue;
      Instant from = std::max(r.first_at, start);
      std::int64_t v = std::max<std::int64_t>(0, ms(from, end));
      if (!r.opened_at) r.opened_at = from;
      r.visible_ms += v;
      if (focus_diff_) r.diff_ms += v;
    }
    if (!spans_.empty() && spans_.back().path == *focus_path_ &&
        spans_.back().diff == focus_diff_ && spans_.back().end == start) {
      spans_.back().end = end;
    } else if (spans_.size() == 2000) {
      focus_truncated_ = true;
    } else {
      spans_.push_back({*focus_path_, start, end, focus_diff_});
    }
  }

  bool fits(const Review& r, Instant t) const {
    Instant lo = time::add(r.first_at, -std::chrono::seconds(2));
    Instant hi = time::add(r.at, std::chrono::seconds(300));
    if (r.result_at) hi = std::min(time::add(*r.result_at, std::chrono::seconds(5)), hi);
    for (const auto& s : saves_) {
      if (editor::paths_match(s.path, r.path) && r.at <= s.ts && s.ts <= t) return false;
    }
    return lo <= t && t <= hi;
  }

  void agent_edit(const schema::Event& e, const schema::events::AiToolCall& call,
                  const std::string& p) {
    const Instant ts = e.ts;
    bool focused = span_start_ && focus_path_ && editor::paths_match(*focus_path_, p);
    Review* target = nullptr;
    for (std::size_t i = reviews_.size(); i-- > 0;) {
      if (editor::paths_match(reviews_[i].path, p) && !reviews_[i].opened_at) {
        target = &reviews_[i];
        break;
      }
    }
    if (target && !focused) {
      target->at = std::max(target->at, ts);
      target->edits += 1;
      target->result_at.reset();
    } else {
      Review r;
      r.path = p;
      r.source = e.source;
      r.tool = call.name;
      r.first_at = r.at = ts;
      reviews_.push_back(r);
      if (focused) {
        close_span(*span_start_, ts);
        span_start_ = ts;
        reviews_.back().opened_at = ts;
      }
      target = &reviews_.back();
    }
    if (call.tool_use_id) {
      if (target->call_ids.size() < 64) {
        target->call_ids.push_back(*call.tool_use_id);
      } else {
        target->call_ids.back() = *call.tool_use_id;
      }
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (editor::paths_match(it->path, p) && fits(*target, it->ts)) {
        editor::merge_ranges(target->lines, it->ranges);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<std::string> changed_;
  std::vector<Review> reviews_;
  std::deque<Pending> pending_;
  std::deque<Save> saves_;
  std::vector<EditorFocusSpan> spans_;
  std::optional<std::string> focus_path_;
  bool focus_diff_ = false;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> file_time_;
  std::uint64_t focus_ms_ = 0, diff_ms_ = 0;
  std::optional<Instant> span_start_, last_activity_;
  bool active_ = false, window_blurred_ = false, focus_truncated_ = false;
};

}  // namespace vq::derive::reference
