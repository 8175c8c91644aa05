// Integrity signals of a replayed session: signs that the recording is incomplete or that work
// happened outside it (hooks that stopped delivering, file changes no agent edit or shell
// command explains, long pastes, model calls without agent activity, heartbeat gaps, spool
// rejections, observers that stopped). The passes only report; they change nothing.
//
// The kinds, by what makes them:
//   the record check (replay.hpp):  seq_gap, chain_break (critical)
//   the passes here:                hooks_missing, gateway_without_tool_events, heartbeat_gap,
//                                   spool_rejected, push_failed, push_incomplete, disk_full,
//                                   observer_down (warning); unattributed_edit, large_paste
//                                   (info); journal_damaged (critical)
//   the bundle (bundle_signals.hpp): bundle_entry (critical for an entry replay reads, else
//                                   warning), journal_incomplete (critical), summary_unreadable
//                                   (warning), and journal_damaged for a journal.damaged entry
//                                   that no record of the journal explains
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "schema/envelope.hpp"
#include "schema/events/event.hpp"

namespace vq::replay {

enum class Severity : std::uint8_t { Info, Warning, Critical };

// "info", "warning", "critical".
std::string_view json_name(Severity severity);
// "Info", "Warning", "Critical".
std::string_view display_name(Severity severity);

struct ReplaySignal {
  std::optional<std::uint64_t> at_seq;  // the journal record it points at, when one does
  std::string kind;                     // "seq_gap", "observer_down", ...
  std::string detail;                   // the sentence for people
  Severity severity = Severity::Info;

  // {"at_seq": n or null, "detail", "kind", "severity"}.
  json::Value to_json() const;

  friend bool operator==(const ReplaySignal&, const ReplaySignal&) = default;
};

struct ReplayThresholds {
  std::int64_t heartbeat_gap_secs = 120;
  std::uint64_t large_paste_chars = 2000;
  std::int64_t edit_window_before_secs = 30;
  std::int64_t edit_window_after_secs = 5;
  std::int64_t gateway_window_secs = 120;
};

// What the two walks gather before the signals are built.
struct IntegrityFacts {
  struct ToolAction {
    std::optional<std::vector<std::string>> paths;  // none for a shell action
    time::Instant at;
    std::string tool;
  };
  struct FileChange {
    std::string path;
    std::uint64_t seq = 0;
    time::Instant at;
  };
  struct PasteCandidate {
    bool browser = false;               // a browser paste, else a prompt
    std::optional<std::string> origin;  // of a browser paste
    std::uint64_t chars = 0;
    std::optional<std::uint64_t> at_seq;
  };
  struct GatewayCall {
    time::Instant at;
    std::uint64_t seq = 0;
  };
  struct AgentTally {
    std::optional<std::uint64_t> first_transcript_seq;
    std::uint64_t hooks = 0;
    std::uint64_t transcripts = 0;
  };
  struct ThreadTally {
    std::uint32_t events = 0;
    bool from_hooks = false;
    std::uint64_t at_seq = 0;
  };
  struct HealthSpan {
    std::uint64_t at_seq = 0;
    std::optional<std::string> detail;
    time::Instant started;
    std::optional<time::Instant> resumed;
    schema::HealthStatus status = schema::HealthStatus::Degraded;
  };

  std::vector<ToolAction> tool_actions;
  std::vector<FileChange> file_changes;
  std::vector<PasteCandidate> paste_candidates;
  // Signals found on the walk: rejected spool lines, problems of the final workspace submit.
  std::vector<ReplaySignal> pre_signals;
  std::vector<time::Instant> activity_times;
  std::vector<GatewayCall> gateway_calls;
  std::vector<time::Instant> heartbeat_times;
  std::map<std::string, AgentTally> agent_tallies;
  std::set<std::uint64_t> hook_seqs;
  std::map<std::string, std::map<std::string, ThreadTally>> threads;
  std::map<std::string, std::vector<HealthSpan>> health;
  // The journal's own records of lines it set aside (unreadable, or cut off at a torn tail).
  struct JournalDamage {
    std::uint64_t at_seq = 0;
    std::optional<std::string> detail;
  };
  std::vector<JournalDamage> journal_damage;
  std::map<std::string, time::Instant> first_seen;
  std::optional<time::Instant> first_received;
  std::optional<time::Instant> last_received;
};

namespace integrity {

// The time as signal details write it: RFC 3339 with "+00:00" and no fraction when it is zero.
std::string format_time(time::Instant t);

void scan_envelope(IntegrityFacts& facts, const schema::Envelope& envelope);
// Needs every envelope scanned first (the hook seqs).
void scan_event(IntegrityFacts& facts, const schema::Event& event);
// Appends the signals in their fixed order.
void build_signals(const IntegrityFacts& facts, const ReplayThresholds& thresholds,
                   std::vector<ReplaySignal>& signals);

}  // namespace integrity

// The envelope walk, the event walk and the signals, appended to `signals`.
void run_integrity_passes(std::span<const schema::Envelope> envelopes,
                          std::span<const schema::Event> events, const ReplayThresholds& thresholds,
                          std::vector<ReplaySignal>& signals);

}  // namespace vq::replay
