#include "replay/integrity.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "derive/edited_paths.hpp"
#include "schema/events/submit_health.hpp"

namespace vq::replay {
namespace {

namespace ev = schema::events;
using std::chrono::seconds;

constexpr std::string_view kAgentSources[] = {"claude-code", "codex", "cursor"};
constexpr std::string_view kEditTools[] = {"Edit",         "Write",       "MultiEdit",
                                           "NotebookEdit", "Tab",         "write_file",
                                           "apply_patch",  "str_replace", "create_file"};
constexpr std::string_view kShellTools[] = {"Bash",        "Shell",        "shell",
                                            "local_shell", "exec_command", "unified_exec"};

bool is_agent_source(std::string_view source) {
  return std::find(std::begin(kAgentSources), std::end(kAgentSources), source) !=
         std::end(kAgentSources);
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

bool within(time::Instant t, time::Instant low, time::Instant high) {
  return !(t < low) && !(high < t);
}

// Whole seconds of b - a (b not before a).
std::int64_t whole_seconds(time::Instant a, time::Instant b) {
  return std::chrono::duration_cast<seconds>(time::diff(b, a)).count();
}

std::string label_of(std::string_view name) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"claude-code", "Claude Code"},
      {"codex", "Codex"},
      {"cursor", "Cursor"},
      {"workspace", "The file watcher"},
      {"shell", "The shell recorder"},
      {"browser", "The browser recorder"},
      {"llm-gateway", "The model gateway"},
      {"mcp", "The MCP recorder"},
      {"journal", "The local journal"},
  };
  auto it = labels.find(name);
  return std::string(it == labels.end() ? name : it->second);
}

void scan_health(IntegrityFacts& facts, const schema::Event& event, const ev::SessionHealth& h) {
  if (h.observer == "spool") {
    if (h.status == schema::HealthStatus::Degraded) {
      facts.pre_signals.push_back({event.seq, "spool_rejected",
                                   h.detail.value_or("spooled lines rejected"), Severity::Warning});
    }
    return;
  }
  // What the journal set aside is one finding however often it says so; a span the disk was
  // full is a loss of its own, not an observer that stopped.
  if (h.observer == "journal" && h.status == schema::HealthStatus::Degraded) {
    facts.journal_damage.push_back({first_source_seq(event).value_or(event.seq), h.detail});
    return;
  }
  if (h.observer == "disk") {
    if (h.status == schema::HealthStatus::Degraded) {
      facts.pre_signals.push_back({first_source_seq(event).value_or(event.seq), "disk_full",
                                   h.detail.value_or("the disk was full; records may be lost"),
                                   Severity::Warning});
    }
    return;
  }
  // The final workspace submit records its problems as workspace health; they say nothing of
  // the file watcher.
  if (h.observer == "workspace" && h.detail) {
    switch (schema::events::submit_problem(*h.detail)) {
      case schema::events::SubmitProblem::NotPushed:
        facts.pre_signals.push_back({event.seq, "push_failed", *h.detail, Severity::Warning});
        return;
      case schema::events::SubmitProblem::LeftOut:
        facts.pre_signals.push_back({event.seq, "push_incomplete", *h.detail, Severity::Warning});
        return;
      case schema::events::SubmitProblem::None:
        break;
    }
  }
  std::vector<IntegrityFacts::HealthSpan>& spans = facts.health[h.observer];
  IntegrityFacts::HealthSpan* open =
      !spans.empty() && !spans.back().resumed ? &spans.back() : nullptr;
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
}

void hooks_missing(const IntegrityFacts& facts, std::vector<ReplaySignal>& out) {
  for (std::string_view source : kAgentSources) {
    auto tally = facts.agent_tallies.find(std::string(source));
    if (tally == facts.agent_tallies.end()) continue;
    const IntegrityFacts::AgentTally& t = tally->second;
    if (t.transcripts > 0 && t.hooks == 0) {
      out.push_back({t.first_transcript_seq, "hooks_missing",
                     std::string(source) + ": " + std::to_string(t.transcripts) +
                         " transcript records but no hook events; hooks were disabled, "
                         "untrusted or removed",
                     Severity::Warning});
    } else if (t.hooks > 0) {
      auto threads = facts.threads.find(std::string(source));
      if (threads == facts.threads.end()) continue;
      for (const auto& [thread, tt] : threads->second) {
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

void unattributed_edits(const IntegrityFacts& facts, const ReplayThresholds& limits,
                        std::vector<ReplaySignal>& out) {
  struct Group {
    std::uint64_t seq = 0;
    time::Instant at;
    std::uint64_t count = 0;
  };
  std::map<std::string, Group> unexplained;
  for (const auto& change : facts.file_changes) {
    const time::Instant low = time::add(change.at, -seconds(limits.edit_window_before_secs));
    const time::Instant high = time::add(change.at, seconds(limits.edit_window_after_secs));
    const bool explained =
        std::any_of(facts.tool_actions.begin(), facts.tool_actions.end(), [&](const auto& a) {
          if (!within(a.at, low, high)) return false;
          if (!a.paths) return true;
          return std::any_of(a.paths->begin(), a.paths->end(),
                             [&](const std::string& p) { return path_matches(p, change.path); });
        });
    if (explained) continue;
    auto [it, fresh] = unexplained.try_emplace(change.path, Group{change.seq, change.at, 0});
    it->second.count += 1;
  }
  for (const auto& [path, g] : unexplained) {
    out.push_back({g.seq, "unattributed_edit",
                   path + ": " + std::to_string(g.count) +
                       " change(s) with no agent edit or shell command within the window, "
                       "first at " +
                       integrity::format_time(g.at),
                   Severity::Info});
  }
}

void large_pastes(const IntegrityFacts& facts, const ReplayThresholds& limits,
                  std::vector<ReplaySignal>& out) {
  for (const auto& c : facts.paste_candidates) {
    if (c.chars <= limits.large_paste_chars) continue;
    std::string detail = c.browser ? "browser paste of " + std::to_string(c.chars) +
                                         " characters from " + c.origin.value_or("unknown origin")
                                   : "prompt of " + std::to_string(c.chars) + " characters (over " +
                                         std::to_string(limits.large_paste_chars) +
                                         "); may have been pasted";
    out.push_back({c.at_seq, "large_paste", std::move(detail), Severity::Info});
  }
}

void gateway_without_tools(const IntegrityFacts& facts, const ReplayThresholds& limits,
                           std::vector<ReplaySignal>& out) {
  std::vector<time::Instant> times = facts.activity_times;
  std::sort(times.begin(), times.end());
  const seconds window(limits.gateway_window_secs);
  for (const auto& call : facts.gateway_calls) {
    const time::Instant low = time::add(call.at, -window);
    const time::Instant high = time::add(call.at, window);
    auto it = std::lower_bound(times.begin(), times.end(), low);
    if (it != times.end() && !(high < *it)) continue;
    out.push_back({call.seq, "gateway_without_tool_events",
                   "gateway call at " + integrity::format_time(call.at) +
                       " with no agent tool activity within " +
                       std::to_string(limits.gateway_window_secs) + "s",
                   Severity::Warning});
  }
}

void heartbeat_gaps(const IntegrityFacts& facts, const ReplayThresholds& limits,
                    std::vector<ReplaySignal>& out) {
  if (!facts.first_received || !facts.last_received) return;
  const time::Instant start = *facts.first_received;
  const time::Instant end = *facts.last_received;
  const seconds gap(limits.heartbeat_gap_secs);
  if (!(time::diff(end, start) > gap)) return;
  if (facts.heartbeat_times.empty()) {
    out.push_back({std::nullopt, "heartbeat_gap",
                   "no heartbeats in a " + std::to_string(whole_seconds(start, end)) + "s session",
                   Severity::Warning});
    return;
  }
  std::vector<time::Instant> points = {start};
  std::vector<time::Instant> beats = facts.heartbeat_times;
  std::sort(beats.begin(), beats.end());
  for (time::Instant t : beats) {
    if (within(t, start, end)) points.push_back(t);
  }
  points.push_back(end);
  for (std::size_t i = 1; i < points.size(); ++i) {
    const time::Instant a = points[i - 1];
    const time::Instant b = points[i];
    if (!(time::diff(b, a) > gap)) continue;
    out.push_back({std::nullopt, "heartbeat_gap",
                   "no heartbeat for " + std::to_string(whole_seconds(a, b)) + "s between " +
                       integrity::format_time(a) + " and " + integrity::format_time(b),
                   Severity::Warning});
  }
}

void journal_damaged(const IntegrityFacts& facts, std::vector<ReplaySignal>& out) {
  if (facts.journal_damage.empty()) return;
  const IntegrityFacts::JournalDamage& first = facts.journal_damage.front();
  std::string detail = first.detail.value_or("journal lines were set aside in journal.damaged");
  if (const std::size_t more = facts.journal_damage.size() - 1; more > 0)
    detail += "; " + std::to_string(more) + " more damage record(s)";
  out.push_back({first.at_seq, "journal_damaged", std::move(detail), Severity::Critical});
}

void observers_down(const IntegrityFacts& facts, std::vector<ReplaySignal>& out) {
  for (const auto& [observer, spans] : facts.health) {
    auto seen = facts.first_seen.find(observer);
    for (const auto& span : spans) {
      if (facts.last_received && !(span.started < *facts.last_received)) continue;
      const bool recorded_before = seen != facts.first_seen.end() && seen->second < span.started;
      const bool late =
          facts.first_received && time::diff(span.started, *facts.first_received) > seconds(60);
      if (!recorded_before && !late) continue;
      std::string status = span.status == schema::HealthStatus::Failed ? "failed" : "degraded";
      std::string detail = label_of(observer) + " stopped recording at " +
                           integrity::format_time(span.started) + " (" + status;
      if (span.detail) detail += ": " + *span.detail;
      detail += ")";
      detail += span.resumed ? "; it recorded again from " + integrity::format_time(*span.resumed)
                             : std::string("; it did not record again before the end");
      out.push_back({span.at_seq, "observer_down", std::move(detail), Severity::Warning});
    }
  }
}

}  // namespace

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

void scan_envelope(IntegrityFacts& facts, const schema::Envelope& envelope) {
  const time::Instant at = envelope.received_at;
  const bool agent = is_agent_source(envelope.source);
  if (agent) {
    IntegrityFacts::AgentTally& tally = facts.agent_tallies[envelope.source];
    if (envelope.surface == schema::Surface::Transcript) {
      tally.transcripts += 1;
      if (!tally.first_transcript_seq) tally.first_transcript_seq = envelope.seq;
    } else if (envelope.surface == schema::Surface::Hook) {
      tally.hooks += 1;
    }
  }
  if (envelope.surface == schema::Surface::Hook) facts.hook_seqs.insert(envelope.seq);
  auto [seen, fresh] = facts.first_seen.try_emplace(envelope.source, at);
  if (!fresh && at < seen->second) seen->second = at;
  if (agent || envelope.source == "browser") facts.activity_times.push_back(at);
  if (envelope.source == "llm-gateway") facts.gateway_calls.push_back({at, envelope.seq});
  if (!facts.first_received || at < *facts.first_received) facts.first_received = at;
  if (!facts.last_received || *facts.last_received < at) facts.last_received = at;
}

void scan_event(IntegrityFacts& facts, const schema::Event& event) {
  if (event.thread && is_agent_source(event.source)) {
    auto [it, fresh] = facts.threads[event.source].try_emplace(
        *event.thread, IntegrityFacts::ThreadTally{0, false, first_source_seq(event).value_or(0)});
    it->second.events += 1;
    for (std::uint64_t seq : event.envelopes) {
      if (facts.hook_seqs.contains(seq)) it->second.from_hooks = true;
    }
  }
  const schema::EventKind& kind = event.kind;
  if (kind.get_if<ev::SessionHeartbeat>()) {
    facts.heartbeat_times.push_back(event.ts);
  } else if (const auto* call = kind.get_if<ev::AiToolCall>()) {
    if (any_piece_in(call->name, kEditTools)) {
      std::vector<std::string> paths = derive::summary::edited_paths(call->name, call->input);
      if (paths.empty()) paths.push_back(json::to_compact(call->input));
      facts.tool_actions.push_back({std::move(paths), event.ts, call->name});
    } else if (any_piece_in(call->name, kShellTools)) {
      facts.tool_actions.push_back({std::nullopt, event.ts, call->name});
    }
  } else if (kind.get_if<ev::ShellCommand>() || kind.get_if<ev::TestRun>()) {
    facts.tool_actions.push_back({std::nullopt, event.ts, "shell"});
  } else if (const auto* change = kind.get_if<ev::FsChange>()) {
    facts.file_changes.push_back(
        {change->path, first_source_seq(event).value_or(event.seq), event.ts});
  } else if (const auto* prompt = kind.get_if<ev::AiPrompt>()) {
    if (!prompt->injected) {
      facts.paste_candidates.push_back(
          {false, std::nullopt, utf8::count_scalars(prompt->text), first_source_seq(event)});
    }
  } else if (const auto* paste = kind.get_if<ev::BrowserPaste>()) {
    facts.paste_candidates.push_back({true, paste->origin, paste->chars, first_source_seq(event)});
  } else if (const auto* health = kind.get_if<ev::SessionHealth>()) {
    scan_health(facts, event, *health);
  }
}

void build_signals(const IntegrityFacts& facts, const ReplayThresholds& thresholds,
                   std::vector<ReplaySignal>& signals) {
  hooks_missing(facts, signals);
  unattributed_edits(facts, thresholds, signals);
  large_pastes(facts, thresholds, signals);
  gateway_without_tools(facts, thresholds, signals);
  heartbeat_gaps(facts, thresholds, signals);
  signals.insert(signals.end(), facts.pre_signals.begin(), facts.pre_signals.end());
  journal_damaged(facts, signals);
  observers_down(facts, signals);
}

}  // namespace integrity

void run_integrity_passes(std::span<const schema::Envelope> envelopes,
                          std::span<const schema::Event> events, const ReplayThresholds& thresholds,
                          std::vector<ReplaySignal>& signals) {
  IntegrityFacts facts;
  for (const schema::Envelope& envelope : envelopes) integrity::scan_envelope(facts, envelope);
  for (const schema::Event& event : events) integrity::scan_event(facts, event);
  integrity::build_signals(facts, thresholds, signals);
}

}  // namespace vq::replay
