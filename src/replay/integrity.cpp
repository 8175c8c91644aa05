#include "replay/integrity.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "derive/edited_paths.hpp"
#include "schema/events/scope_health.hpp"
#include "schema/events/submit_health.hpp"
#include "session/observer_table.hpp"

namespace vq::replay {
namespace {

namespace ev = schema::events;
using std::chrono::seconds;

constexpr std::string_view kEditTools[] = {"Edit",         "Write",       "MultiEdit",
                                           "NotebookEdit", "Tab",         "write_file",
                                           "apply_patch",  "str_replace", "create_file"};
constexpr std::string_view kShellTools[] = {"Bash",        "Shell",        "shell",
                                            "local_shell", "exec_command", "unified_exec"};

// The health records of losses the recorder counts, by observer name: the signal each gives and
// its detail when the record has none.
struct LossRecord {
  std::string_view observer;
  std::string_view kind;
  std::string_view fallback;
  Severity severity = Severity::Warning;
};
constexpr LossRecord kLossRecords[] = {
    {"intake", "intake_damaged", "unreadable intake lines were set aside in intake.damaged"},
    {"scope", "held_dropped", "held records whose session was never decided were dropped"},
    {"transcript", "transcript_skipped", "transcript lines too long to take in were skipped"},
    // Records the journal had held are gone: what they were, nothing tells.
    {"lost", "records_lost", "journal records were lost while no recorder ran", Severity::Critical},
    {"end", "set_aside_after_end", "records stamped after the session's end were set aside"},
    {"hook", "hook_dropped", "a hook whose input could not be recorded was dropped"},
    // The recorded browser's capture (browser::capture::kHealthName).
    {"capture", "capture_dropped",
     "the recorded browser's capture left out what went past its bounds"},
    {"append", "records_given_up", "records the journal could not take were given up"},
};

// The observer a "session.health" record is of, and whether it says something is wrong.
std::optional<std::pair<std::string, bool>> unwell_observer(const schema::Envelope& envelope) {
  const json::Value& p = envelope.payload;
  if (envelope.source != "system" || !p.is_object()) return std::nullopt;
  const auto kind = p.find("kind");
  const auto data = p.find("data");
  if (kind == p.end() || *kind != "session.health" || data == p.end() || !data->is_object()) {
    return std::nullopt;
  }
  const auto observer = data->find("observer");
  const auto status = data->find("status");
  if (observer == data->end() || !observer->is_string() || status == data->end()) {
    return std::nullopt;
  }
  return std::pair{observer->get<std::string>(), *status != "ok"};
}

// Whether an envelope is the recorder's "session.end".
bool is_session_end(const schema::Envelope& envelope) {
  const json::Value& p = envelope.payload;
  if (envelope.source != "system" || !p.is_object()) return false;
  const auto kind = p.find("kind");
  return kind != p.end() && *kind == "session.end";
}

bool is_agent_source(std::string_view source) {
  return session::is_observer_kind(source, session::ObserverKind::kAgent);
}

template <std::size_t N>
bool any_piece_in(std::string_view name, const std::string_view (&set)[N]) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('+', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (std::find(std::begin(set), std::end(set), piece) != std::end(set)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::uint64_t> first_source_seq(const schema::Event& event) {
  if (event.envelopes.empty()) return std::nullopt;
  return event.envelopes.front();
}

// Whether an envelope is a `session.health` record of the program's own whose data has `flag`
// set to true, for an observer named `observer` when one is given.
bool health_record_flag(const schema::Envelope& envelope, std::string_view flag,
                        std::optional<std::string_view> observer = std::nullopt) {
  const json::Value& p = envelope.payload;
  if (envelope.source != "system" || !p.is_object()) return false;
  const auto kind = p.find("kind");
  const auto data = p.find("data");
  if (kind == p.end() || *kind != "session.health" || data == p.end() || !data->is_object()) {
    return false;
  }
  const auto named = data->find("observer");
  const auto set = data->find(flag);
  if (observer && (named == data->end() || *named != *observer)) return false;
  return set != data->end() && *set == true;
}

// Whether an envelope is the record of a torn tail alone, the journal's or the intake file's:
// what a crash leaves at the end of the file, with nothing kept after it.
bool is_torn_tail_record(const schema::Envelope& envelope) {
  return health_record_flag(envelope, "torn_tail", "journal") ||
         health_record_flag(envelope, "torn_tail", "intake");
}

std::string_view strip_dot_slash(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

bool ends_with_component(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && text.ends_with(tail) &&
         text[text.size() - tail.size() - 1] == '/';
}

// Whether an edited path p names the changed file f.
bool path_matches(std::string_view p, std::string_view f) {
  const std::string_view sp = strip_dot_slash(p);
  const std::string_view sf = strip_dot_slash(f);
  if (sp == sf || ends_with_component(sp, sf) || ends_with_component(sf, sp)) return true;
  const std::size_t slash = f.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? f : f.substr(slash + 1);
  return p.find(last) != std::string_view::npos;
}

// Whole seconds of b - a (b not before a).
std::int64_t whole_seconds(time::Instant a, time::Instant b) {
  return std::chrono::duration_cast<seconds>(time::diff(b, a)).count();
}

std::string label_of(std::string_view name) {
  if (const session::ObserverRow* row = session::known_observer_row(name)) {
    return std::string(row->label);
  }
  return std::string(name == "journal" ? "The local journal" : name);
}

// Closed spans of time, kept as their union: which instants some span covers.
class Cover {
 public:
  void add(time::Instant from, time::Instant to) {
    auto it = spans_.upper_bound(from);
    if (it != spans_.begin() && !(std::prev(it)->second < from)) {
      --it;
      from = it->first;
      if (to < it->second) to = it->second;
    }
    while (it != spans_.end() && !(to < it->first)) {
      if (to < it->second) to = it->second;
      it = spans_.erase(it);
    }
    spans_.emplace(from, to);
  }
  bool covers(time::Instant t) const {
    auto it = spans_.upper_bound(t);
    if (it == spans_.begin()) return false;
    return !(std::prev(it)->second < t);
  }

 private:
  std::map<time::Instant, time::Instant> spans_;  // start -> end, apart from each other
};

struct ThreadTally {
  std::uint32_t events = 0;
  bool from_hooks = false;
  std::uint64_t at_seq = 0;
};

struct AgentTally {
  std::optional<std::uint64_t> first_transcript_seq;
  std::uint64_t hooks = 0;
  std::uint64_t transcripts = 0;
};

struct HealthSpan {
  std::uint64_t at_seq = 0;
  std::optional<std::string> detail;
  time::Instant started;
  std::optional<time::Instant> resumed;
  schema::HealthStatus status = schema::HealthStatus::Degraded;
  bool task_ended = false;  // the observer's task ended: it stopped, whenever that was
};

// Instants still waiting for something to explain them, with the seq each points at: sorted
// by time, so that what an action explains is one run of them, and packed, since a session
// may leave many of them unexplained.
class Pending {
 public:
  struct Entry {
    time::Instant at;
    std::uint64_t order = 0;  // arrival
    std::uint64_t seq = 0;
  };

  void add(time::Instant at, std::uint64_t seq) {
    const Entry e{at, next_++, seq};
    if (entries_.empty() || !(at < entries_.back().at)) {
      entries_.push_back(e);
      return;
    }
    auto it = std::upper_bound(entries_.begin(), entries_.end(), at,
                               [](time::Instant t, const Entry& x) { return t < x.at; });
    entries_.insert(it, e);
  }
  // Drops those at instants within [from, to].
  void explain(time::Instant from, time::Instant to) {
    auto lo = std::lower_bound(entries_.begin(), entries_.end(), from,
                               [](const Entry& x, time::Instant t) { return x.at < t; });
    auto hi = std::upper_bound(lo, entries_.end(), to,
                               [](time::Instant t, const Entry& x) { return t < x.at; });
    entries_.erase(lo, hi);
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // In arrival order.
  std::vector<Entry> in_order() const {
    std::vector<Entry> out = entries_;
    std::sort(out.begin(), out.end(),
              [](const Entry& x, const Entry& y) { return x.order < y.order; });
    return out;
  }
  const Entry& first() const {
    return *std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& x, const Entry& y) { return x.order < y.order; });
  }

 private:
  std::uint64_t next_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace

struct IntegrityScan::State {
  ReplayThresholds limits;
  std::map<std::string, AgentTally> agent_tallies;
  // The seqs of the latest hook envelopes: an event names the envelopes it came from, which
  // were scanned just before it.
  std::set<std::uint64_t> recent_hooks;
  std::map<std::string, std::map<std::string, ThreadTally>> threads;
  std::map<std::string, time::Instant> first_seen;
  std::optional<time::Instant> first_received;
  std::optional<time::Instant> last_received;
  // When the agents or the browser were active, each instant widened by the gateway window,
  // and the gateway calls no activity explains yet.
  Cover activity;
  Pending gateway_calls;
  // Heartbeats as runs: within a run no two neighbours are more than the gap apart.
  std::map<time::Instant, time::Instant> beat_runs;
  // Agent edits by path and shell actions, each instant widened to the changes it explains,
  // and per changed path the changes nothing explains yet.
  Cover shell_actions;
  std::map<std::string, Cover> edits;
  std::map<std::string, Pending> changes;
  std::vector<ReplaySignal> pastes;
  std::vector<ReplaySignal> pre_signals;
  std::map<std::string, std::vector<HealthSpan>> health;
  // The journal's own records of lines it set aside (unreadable, or cut off at a torn tail):
  // the first of the gravest kind, and how many came. A torn tail alone is what an ordinary
  // crash leaves, a warning; damage with records kept after it is critical.
  std::optional<ReplaySignal> journal_damage;
  std::uint64_t journal_damages = 0;
  std::set<std::uint64_t> torn_tails;  // the seqs of the records of a torn tail alone
  std::set<std::uint64_t> task_ends;   // the seqs of the records of an observer's task ending
  // The recording ends at its first "session.end": records of others after it (and a second
  // end) are no part of it.
  bool ended = false;
  std::uint64_t after_end = 0;
  std::uint64_t first_after_end = 0;
  // Observers whose last health record said something was wrong and that have recorded nothing
  // since; and for each, when it first recorded again after such a record.
  std::set<std::string> unwell;
  std::map<std::string, std::vector<time::Instant>> recorded_again;

  static constexpr std::size_t kRecentHooks = 4096;

  bool from_hook(const schema::Event& event) const {
    return std::any_of(event.envelopes.begin(), event.envelopes.end(),
                       [&](std::uint64_t seq) { return recent_hooks.contains(seq); });
  }

  void beat(time::Instant t) {
    const auto gap = seconds(limits.heartbeat_gap_secs);
    auto next = beat_runs.upper_bound(t);
    auto prev = next == beat_runs.begin() ? beat_runs.end() : std::prev(next);
    if (prev != beat_runs.end() && !(prev->second < t)) return;  // inside a run
    const bool to_prev = prev != beat_runs.end() && !(time::diff(t, prev->second) > gap);
    const bool to_next = next != beat_runs.end() && !(time::diff(next->first, t) > gap);
    if (to_prev && to_next) {
      prev->second = next->second;
      beat_runs.erase(next);
    } else if (to_prev) {
      prev->second = t;
    } else if (to_next) {
      const time::Instant last = next->second;
      beat_runs.erase(next);
      beat_runs.emplace(t, last);
    } else {
      beat_runs.emplace(t, t);
    }
  }

  // The changes an action at `at` explains: those within [at - after, at + before].
  std::pair<time::Instant, time::Instant> explained_by(time::Instant at) const {
    return {time::add(at, -seconds(limits.edit_window_after_secs)),
            time::add(at, seconds(limits.edit_window_before_secs))};
  }

  void shell_action(time::Instant at) {
    const auto [from, to] = explained_by(at);
    shell_actions.add(from, to);
    for (auto it = changes.begin(); it != changes.end();) {
      it->second.explain(from, to);
      it = it->second.empty() ? changes.erase(it) : std::next(it);
    }
  }

  void edit_action(const std::vector<std::string>& paths, time::Instant at) {
    const auto [from, to] = explained_by(at);
    for (const std::string& p : paths) {
      edits[p].add(from, to);
      for (auto it = changes.begin(); it != changes.end();) {
        if (path_matches(p, it->first)) it->second.explain(from, to);
        it = it->second.empty() ? changes.erase(it) : std::next(it);
      }
    }
  }

  void file_change(const std::string& path, std::uint64_t seq, time::Instant at) {
    if (shell_actions.covers(at)) return;
    for (const auto& [p, cover] : edits) {
      if (cover.covers(at) && path_matches(p, path)) return;
    }
    changes[path].add(at, seq);
  }

  void health_event(const schema::Event& event, const ev::SessionHealth& h) {
    if (h.observer == "spool") {
      if (h.status == schema::HealthStatus::Degraded) {
        pre_signals.push_back({event.seq, "spool_rejected",
                               h.detail.value_or("spooled lines rejected"), Severity::Warning});
      }
      return;
    }
    // Records the recorder counted as lost before its journal had them (intake lines it could
    // not read) or dropped undecided (pushed out of the full queue, or at the finish): each
    // record is a finding of its own.
    for (const auto& [observer, kind, fallback, severity] : kLossRecords) {
      if (h.observer != observer) continue;
      if (h.status == schema::HealthStatus::Degraded) {
        const std::uint64_t at = first_source_seq(event).value_or(event.seq);
        // Records of conversations the scope judged to work elsewhere: left out by design, but
        // a reader sees how many and whose, should the workspace have gone by another name.
        if (h.observer == "scope" && h.detail &&
            h.detail->starts_with(schema::events::kScopeLeftOutPrefix)) {
          pre_signals.push_back({at, "scope_left_out", *h.detail, Severity::Warning});
          return;
        }
        // A torn last intake line is no loss: its sender was never answered and spooled it.
        if (torn_tails.contains(at)) {
          pre_signals.push_back({at, "intake_torn_tail",
                                 h.detail.value_or("a torn last intake line was kept"),
                                 Severity::Info});
        } else {
          pre_signals.push_back(
              {at, std::string(kind), h.detail.value_or(std::string(fallback)), severity});
        }
      }
      return;
    }
    // What the journal set aside is one finding however often it says so; a span the disk was
    // full is a loss of its own, not an observer that stopped.
    if (h.observer == "journal" && h.status == schema::HealthStatus::Degraded) {
      const std::uint64_t at = first_source_seq(event).value_or(event.seq);
      const Severity severity = torn_tails.contains(at) ? Severity::Warning : Severity::Critical;
      if (journal_damages++ == 0 || severity > journal_damage->severity) {
        journal_damage = ReplaySignal{
            at, "journal_damaged",
            h.detail.value_or("journal lines were set aside in journal.damaged"), severity};
      }
      return;
    }
    if (h.observer == "disk") {
      if (h.status == schema::HealthStatus::Degraded) {
        pre_signals.push_back({first_source_seq(event).value_or(event.seq), "disk_full",
                               h.detail.value_or("the disk was full; records may be lost"),
                               Severity::Warning});
      }
      return;
    }
    // The final workspace submit records its problems as workspace health; they say nothing of
    // the file watcher.
    if (session::is_observer_kind(h.observer, session::ObserverKind::kWorkspace) && h.detail) {
      switch (schema::events::submit_problem(*h.detail)) {
        case schema::events::SubmitProblem::NotPushed:
          pre_signals.push_back({event.seq, "push_failed", *h.detail, Severity::Warning});
          return;
        case schema::events::SubmitProblem::LeftOut:
          pre_signals.push_back({event.seq, "push_incomplete", *h.detail, Severity::Warning});
          return;
        case schema::events::SubmitProblem::None:
          break;
      }
    }
    std::vector<HealthSpan>& spans = health[h.observer];
    HealthSpan* open = !spans.empty() && !spans.back().resumed ? &spans.back() : nullptr;
    const auto new_span = [&](schema::HealthStatus status) {
      spans.push_back(
          {first_source_seq(event).value_or(event.seq), h.detail, event.ts, std::nullopt, status});
    };
    switch (h.status) {
      case schema::HealthStatus::Ok:
        if (open) open->resumed = event.ts;
        break;
      case schema::HealthStatus::Degraded:
        if (!open) new_span(schema::HealthStatus::Degraded);
        break;
      case schema::HealthStatus::Failed:
        if (open) {
          open->status = schema::HealthStatus::Failed;
          if (h.detail) open->detail = h.detail;
        } else {
          new_span(schema::HealthStatus::Failed);
        }
        break;
    }
    if (h.status != schema::HealthStatus::Ok &&
        task_ends.contains(first_source_seq(event).value_or(event.seq))) {
      spans.back().task_ended = true;
    }
  }

  void paste(std::optional<std::uint64_t> at_seq, std::uint64_t chars, bool browser,
             const std::optional<std::string>& origin) {
    if (chars <= limits.large_paste_chars) return;
    std::string detail = browser ? "browser paste of " + std::to_string(chars) +
                                       " characters from " + origin.value_or("unknown origin")
                                 : "prompt of " + std::to_string(chars) + " characters (over " +
                                       std::to_string(limits.large_paste_chars) +
                                       "); may have been pasted";
    pastes.push_back({at_seq, "large_paste", std::move(detail), Severity::Info});
  }

  // ---- the signals

  void hooks_missing(std::vector<ReplaySignal>& out) const {
    for (const session::ObserverRow& row : session::observer_rows()) {
      if (row.kind != session::ObserverKind::kAgent) continue;
      const std::string_view source = row.id;
      auto tally = agent_tallies.find(std::string(source));
      if (tally == agent_tallies.end()) continue;
      const AgentTally& t = tally->second;
      if (t.transcripts > 0 && t.hooks == 0) {
        out.push_back({t.first_transcript_seq, "hooks_missing",
                       std::string(source) + ": " + std::to_string(t.transcripts) +
                           " transcript records but no hook events; hooks were disabled, "
                           "untrusted or removed",
                       Severity::Warning});
      } else if (t.hooks > 0) {
        auto found = threads.find(std::string(source));
        if (found == threads.end()) continue;
        for (const auto& [thread, tt] : found->second) {
          if (tt.from_hooks || tt.events < 3) continue;
          out.push_back({tt.at_seq, "hooks_missing",
                         std::string(source) + " thread " + thread + ": " +
                             std::to_string(tt.events) +
                             " events from the transcript but none from hooks",
                         Severity::Warning});
        }
      }
    }
  }

  void unattributed_edits(std::vector<ReplaySignal>& out) const {
    for (const auto& [path, pending] : changes) {
      const Pending::Entry& first = pending.first();
      const time::Instant at = first.at;
      out.push_back({first.seq, "unattributed_edit",
                     path + ": " + std::to_string(pending.size()) +
                         " change(s) with no agent edit or shell command within the window, "
                         "first at " +
                         integrity::format_time(at),
                     Severity::Info});
    }
  }

  void gateway_without_tools(std::vector<ReplaySignal>& out) const {
    for (const Pending::Entry& call : gateway_calls.in_order()) {
      out.push_back({call.seq, "gateway_without_tool_events",
                     "gateway call at " + integrity::format_time(call.at) +
                         " with no agent tool activity within " +
                         std::to_string(limits.gateway_window_secs) + "s",
                     Severity::Warning});
    }
  }

  void heartbeat_gaps(std::vector<ReplaySignal>& out) const {
    if (!first_received || !last_received) return;
    const time::Instant start = *first_received;
    const time::Instant end = *last_received;
    const seconds gap(limits.heartbeat_gap_secs);
    if (!(time::diff(end, start) > gap)) return;
    if (beat_runs.empty()) {
      out.push_back(
          {std::nullopt, "heartbeat_gap",
           "no heartbeats in a " + std::to_string(whole_seconds(start, end)) + "s session",
           Severity::Warning});
      return;
    }
    // The points are the start, the heartbeats within the session and the end. Within a run no
    // neighbours are a gap apart, and a run cut by the start or the end has a heartbeat within
    // the gap of it: only the ends of the runs inside take part.
    auto report = [&](time::Instant a, time::Instant b) {
      if (!(time::diff(b, a) > gap)) return;
      out.push_back({std::nullopt, "heartbeat_gap",
                     "no heartbeat for " + std::to_string(whole_seconds(a, b)) + "s between " +
                         integrity::format_time(a) + " and " + integrity::format_time(b),
                     Severity::Warning});
    };
    time::Instant last = start;
    for (const auto& [first, run_last] : beat_runs) {
      if (run_last < start || end < first) continue;
      report(last, first < start ? start : first);
      last = end < run_last ? end : run_last;
    }
    report(last, end);
  }

  void observers_down(std::vector<ReplaySignal>& out) const {
    for (const auto& [observer, spans] : health) {
      auto seen = first_seen.find(observer);
      for (const auto& span : spans) {
        if (last_received && !(span.started < *last_received)) continue;
        const bool recorded_before = seen != first_seen.end() && seen->second < span.started;
        const bool late = first_received && time::diff(span.started, *first_received) > seconds(60);
        // An AI tool that failed (its hooks could not be installed) records no prompt however
        // early it failed; an observer merely missing at the start is what the session had.
        const bool tool_failed =
            span.status == schema::HealthStatus::Failed && is_agent_source(observer);
        if (!recorded_before && !late && !span.task_ended && !tool_failed) continue;
        std::string status = span.status == schema::HealthStatus::Failed ? "failed" : "degraded";
        std::string detail = label_of(observer) + " stopped recording at " +
                             integrity::format_time(span.started) + " (" + status;
        if (span.detail) detail += ": " + *span.detail;
        detail += ")";
        // A record of its own after the span says it recorded again, as an ok record does.
        std::optional<time::Instant> again = span.resumed;
        if (auto found = recorded_again.find(observer); !again && found != recorded_again.end()) {
          auto it = std::lower_bound(found->second.begin(), found->second.end(), span.started);
          if (it != found->second.end()) again = *it;
        }
        detail += again ? "; it recorded again from " + integrity::format_time(*again)
                        : std::string("; it did not record again before the end");
        out.push_back({span.at_seq, "observer_down", std::move(detail), Severity::Warning});
      }
    }
  }
};

std::string_view json_name(Severity severity) {
  constexpr std::string_view names[] = {"info", "warning", "critical"};
  return names[static_cast<std::size_t>(severity)];
}

std::string_view display_name(Severity severity) {
  constexpr std::string_view names[] = {"Info", "Warning", "Critical"};
  return names[static_cast<std::size_t>(severity)];
}

json::Value ReplaySignal::to_json() const {
  json::Value v = json::Value::object();
  v["at_seq"] = at_seq ? json::Value(*at_seq) : json::Value();
  v["detail"] = detail;
  v["kind"] = kind;
  v["severity"] = std::string(json_name(severity));
  return v;
}

namespace integrity {

std::string format_time(time::Instant t) {
  std::string text = time::format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

}  // namespace integrity

IntegrityScan::IntegrityScan(const ReplayThresholds& thresholds) : s_(std::make_unique<State>()) {
  s_->limits = thresholds;
}
IntegrityScan::IntegrityScan(IntegrityScan&&) noexcept = default;
IntegrityScan& IntegrityScan::operator=(IntegrityScan&&) noexcept = default;
IntegrityScan::~IntegrityScan() = default;

void IntegrityScan::scan_envelope(const schema::Envelope& envelope) {
  State& f = *s_;
  const time::Instant at = envelope.received_at;
  const bool agent = is_agent_source(envelope.source);
  if (agent) {
    AgentTally& tally = f.agent_tallies[envelope.source];
    if (envelope.surface == schema::Surface::Transcript) {
      tally.transcripts += 1;
      if (!tally.first_transcript_seq) tally.first_transcript_seq = envelope.seq;
    } else if (envelope.surface == schema::Surface::Hook) {
      tally.hooks += 1;
    }
  }
  if (envelope.surface == schema::Surface::Hook) {
    f.recent_hooks.insert(envelope.seq);
    if (f.recent_hooks.size() > State::kRecentHooks) f.recent_hooks.erase(f.recent_hooks.begin());
  }
  auto [seen, fresh] = f.first_seen.try_emplace(envelope.source, at);
  if (!fresh && at < seen->second) seen->second = at;
  const seconds window(f.limits.gateway_window_secs);
  if (agent || session::is_observer_kind(envelope.source, session::ObserverKind::kBrowser)) {
    f.activity.add(time::add(at, -window), time::add(at, window));
    f.gateway_calls.explain(time::add(at, -window), time::add(at, window));
  }
  if (session::is_observer_kind(envelope.source, session::ObserverKind::kGateway) &&
      !f.activity.covers(at)) {
    f.gateway_calls.add(at, envelope.seq);
  }
  if (!f.first_received || at < *f.first_received) f.first_received = at;
  if (!f.last_received || *f.last_received < at) f.last_received = at;
  if (is_torn_tail_record(envelope)) f.torn_tails.insert(envelope.seq);
  if (health_record_flag(envelope, "task_ended")) f.task_ends.insert(envelope.seq);
  if (f.unwell.erase(envelope.source) > 0) f.recorded_again[envelope.source].push_back(at);
  if (auto health = unwell_observer(envelope)) {
    if (health->second) {
      f.unwell.insert(health->first);
    } else {
      f.unwell.erase(health->first);
    }
  }
  const bool end = is_session_end(envelope);
  if (f.ended && (end || envelope.source != "system")) {
    if (f.after_end++ == 0) f.first_after_end = envelope.seq;
  }
  f.ended = f.ended || end;
}

void IntegrityScan::scan_event(const schema::Event& event) {
  State& f = *s_;
  if (event.thread && is_agent_source(event.source)) {
    auto [it, fresh] = f.threads[event.source].try_emplace(
        *event.thread, ThreadTally{0, false, first_source_seq(event).value_or(0)});
    it->second.events += 1;
    if (f.from_hook(event)) it->second.from_hooks = true;
  }
  const schema::EventKind& kind = event.kind;
  if (kind.get_if<ev::SessionHeartbeat>()) {
    f.beat(event.ts);
  } else if (const auto* call = kind.get_if<ev::AiToolCall>()) {
    if (any_piece_in(call->name, kEditTools)) {
      std::vector<std::string> paths = derive::summary::edited_paths(call->name, call->input);
      if (paths.empty()) paths.push_back(json::to_compact(call->input));
      f.edit_action(paths, event.ts);
    } else if (any_piece_in(call->name, kShellTools)) {
      f.shell_action(event.ts);
    }
  } else if (kind.get_if<ev::ShellCommand>() || kind.get_if<ev::TestRun>()) {
    f.shell_action(event.ts);
  } else if (const auto* change = kind.get_if<ev::FsChange>()) {
    f.file_change(change->path, first_source_seq(event).value_or(event.seq), event.ts);
  } else if (const auto* prompt = kind.get_if<ev::AiPrompt>()) {
    if (!prompt->injected) {
      f.paste(first_source_seq(event), utf8::count_scalars(prompt->text), false, std::nullopt);
    }
  } else if (const auto* paste = kind.get_if<ev::BrowserPaste>()) {
    f.paste(first_source_seq(event), paste->chars, true, paste->origin);
  } else if (const auto* health = kind.get_if<ev::SessionHealth>()) {
    f.health_event(event, *health);
  }
}

void IntegrityScan::fold(const std::string& kept_source, const schema::Event& later) {
  State& f = *s_;
  if (!later.thread || !is_agent_source(kept_source) || !f.from_hook(later)) return;
  auto threads = f.threads.find(kept_source);
  if (threads == f.threads.end()) return;
  auto tally = threads->second.find(*later.thread);
  if (tally != threads->second.end()) tally->second.from_hooks = true;
}

void IntegrityScan::build_signals(std::vector<ReplaySignal>& signals) const {
  const State& f = *s_;
  f.hooks_missing(signals);
  f.unattributed_edits(signals);
  signals.insert(signals.end(), f.pastes.begin(), f.pastes.end());
  f.gateway_without_tools(signals);
  f.heartbeat_gaps(signals);
  signals.insert(signals.end(), f.pre_signals.begin(), f.pre_signals.end());
  if (f.journal_damage) {
    ReplaySignal damage = *f.journal_damage;
    if (f.journal_damages > 1) {
      damage.detail += "; " + std::to_string(f.journal_damages - 1) + " more damage record(s)";
    }
    signals.push_back(std::move(damage));
  }
  f.observers_down(signals);
  if (f.after_end > 0) {
    signals.push_back({f.first_after_end, "after_end",
                       std::to_string(f.after_end) +
                           " record(s) after the session's end, which are not part of its "
                           "recording",
                       Severity::Warning});
  }
}

}  // namespace vq::replay
