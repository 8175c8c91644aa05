// Replay of a finished session: the journal's records are checked (order, gaps, duplicates,
// links, hashes), the events and the summary derived again from the raw envelopes with the
// recorder's own normalisers and merger, and the integrity passes run over both. Nothing here
// fails: every problem with the records becomes a signal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/path_rules.hpp"
#include "derive/summary.hpp"
#include "observers/lib.hpp"
#include "replay/integrity.hpp"
#include "schema/journal_record.hpp"

namespace vq::replay {

struct ReplayResult {
  derive::SessionSummary summary;
  std::vector<schema::Event> events;  // in the merger's order
  std::vector<ReplaySignal> signals;  // capped per kind
};

// At most this many signals of one kind are listed; the rest are counted in one more signal.
inline constexpr std::size_t kSignalsPerKind = 25;

// The records sorted by seq (stably), with duplicates dropped, and the chain findings (seq_gap,
// chain_break) appended to `signals`.
std::vector<schema::JournalRecord> check_records(std::span<const schema::JournalRecord> records,
                                                 std::vector<ReplaySignal>& signals);

// Derives from checked records. `workspace_root` is the root the summary shows paths relative
// to, as the recorder summarised with it (forward slashes, no trailing slash); see
// `workspace_root_of`.
ReplayResult replay_core(std::vector<schema::JournalRecord> records,
                         const ReplayThresholds& thresholds, std::vector<ReplaySignal> signals,
                         observers::Registry registry,
                         const std::optional<std::string>& workspace_root,
                         PathRules path_rules = PathRules::kPosix);

// The whole replay with the fixed thresholds and the full normaliser registry.
ReplayResult run(std::span<const schema::JournalRecord> records);

// The workspace root the recorder summarised with, as its start record carries it: the text
// member `workspace_root` of the first "session.start" record of source "system". None for a
// journal without one.
std::optional<std::string> workspace_root_of(std::span<const schema::JournalRecord> records);

// How the system that made the recording compares paths, by the `platform` of the same start
// record's data; POSIX for a journal without one.
PathRules path_rules_of(std::span<const schema::JournalRecord> records);

}  // namespace vq::replay
