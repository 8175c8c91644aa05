// Integrity signals of a replayed session: signs that the recording is incomplete or that work
// happened outside it (hooks that stopped delivering, file changes no agent edit or shell
// command explains, long pastes, model calls without agent activity, heartbeat gaps, spool
// rejections, observers that stopped). The passes only report; they change nothing.
//
// The kinds, by what makes them:
//   the record check (replay.hpp):  seq_gap, chain_break (critical)
//   the passes here:                hooks_missing, gateway_without_tool_events, heartbeat_gap,
//                                   spool_rejected, push_failed, push_incomplete, disk_full,
//                                   intake_damaged, held_dropped, transcript_skipped,
//                                   records_given_up, observer_down (warning);
//                                   unattributed_edit, large_paste (info); journal_damaged
//                                   (critical; a warning for a torn tail alone), records_lost
//                                   (critical)
//   the bundle (bundle_signals.hpp): bundle_entry (critical for an entry replay reads, else
//                                   warning), journal_incomplete, summary_missing and
//                                   summary_unreadable (critical), and journal_damaged and
//                                   intake_damaged for a journal.damaged or intake.damaged
//                                   entry that no record of the journal explains
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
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

// The integrity passes fed one envelope at a time and each event as it is derived (every
// envelope before the events derived from it). What is kept is what the signals need, not the
// walks' lists: time windows as the union of the spans they cover, heartbeats as runs without a
// gap, file changes only while nothing explains them, candidates only once they are findings.
// Its size follows the findings and the distinct paths, threads and observers, not the journal.
class IntegrityScan {
 public:
  explicit IntegrityScan(const ReplayThresholds& thresholds = {});
  IntegrityScan(IntegrityScan&&) noexcept;
  IntegrityScan& operator=(IntegrityScan&&) noexcept;
  ~IntegrityScan();

  void scan_envelope(const schema::Envelope& envelope);
  void scan_event(const schema::Event& event);
  // `later` was folded into a kept event of `kept_source` (of the same thread).
  void fold(const std::string& kept_source, const schema::Event& later);
  // Appends the signals in their fixed order.
  void build_signals(std::vector<ReplaySignal>& signals) const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

namespace integrity {

// The time as signal details write it: RFC 3339 with "+00:00" and no fraction when it is zero.
std::string format_time(time::Instant t);

}  // namespace integrity
}  // namespace vq::replay
