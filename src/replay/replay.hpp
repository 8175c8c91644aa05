// Replay of a finished session: the journal's records are checked (order, gaps, duplicates,
// links, hashes), the events and the summary derived again from the raw envelopes with the
// recorder's own normalisers and merger, and the integrity passes run over both. Nothing here
// fails: every problem with the records becomes a signal.
//
// The records are taken one at a time, as a bundle is read, and nothing is held for the whole
// journal: the check remembers which seqs it has seen as ranges and waits with a record that
// comes early only while a bounded number of them wait; the derivation keeps what merging needs
// (Merger); the integrity passes keep what their signals need.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text/path_rules.hpp"
#include "derive/summary.hpp"
#include "observers/normalizers/lib.hpp"
#include "replay/integrity.hpp"
#include "schema/journal_record.hpp"

namespace vq::replay {

struct ReplayResult {
  derive::SessionSummary summary;
  std::uint64_t events = 0;           // the number of events derived
  std::vector<ReplaySignal> signals;  // capped per kind
};

// At most this many signals of one kind are listed; the rest are counted in one more signal.
inline constexpr std::size_t kSignalsPerKind = 25;

// A signal list capped as it grows: the first kSignalsPerKind of each kind in place, the rest
// counted, per kind in ascending order, in one closing signal with the severity of the first
// one dropped.
class SignalList {
 public:
  void add(ReplaySignal signal);
  std::vector<ReplaySignal> finish() &&;

 private:
  std::vector<ReplaySignal> kept_;
  std::map<std::string, std::size_t> seen_;
  std::map<std::string, std::pair<std::size_t, Severity>> dropped_;
};

// The record check: records in file order in, records in seq order out (each seq once: a later
// record with the seq of an earlier one is dropped), with the chain findings (seq_gap,
// chain_break) as they are found. A record that comes before its turn waits until the records
// before it came, while at most kMaxWaiting records (or kMaxWaitingBytes of their lines) wait;
// past that the earliest goes on, and a record that then comes after its turn is a chain_break.
class RecordCheck {
 public:
  static constexpr std::size_t kMaxWaiting = 4096;
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{16} << 20;

  using Sink = std::function<void(const schema::JournalRecord&)>;
  RecordCheck(Sink keep, std::function<void(ReplaySignal)> signal);

  // `bytes`: the size of the record's line, what it costs to let it wait.
  void add(schema::JournalRecord record, std::size_t bytes = 0);
  // Passes on what still waits.
  void finish();
  // Whether adding the record just added once more would change nothing: it went on, or was
  // the same as the one before it, and nothing waits.
  bool absorbs_repeat() const { return repeat_absorbed_; }

 private:
  // Whether the record went on as the latest one, or was dropped as the same as it.
  bool pass(schema::JournalRecord record);
  void mark_seen(std::uint64_t seq);
  bool seen(std::uint64_t seq) const;

  Sink keep_;
  std::function<void(ReplaySignal)> signal_;
  std::uint64_t expected_ = 1;
  std::optional<std::string> head_;
  std::optional<schema::JournalRecord> last_;
  std::map<std::uint64_t, std::uint64_t> seen_;  // ranges [first, last] of seqs passed on
  struct Waiting {
    schema::JournalRecord record;
    std::size_t bytes = 0;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, Waiting> waiting_;  // by (seq, arrival)
  std::uint64_t arrivals_ = 0;
  std::size_t waiting_bytes_ = 0;
  bool repeat_absorbed_ = false;
};

// The whole replay, fed record by record in file order.
class Replay {
 public:
  using EventSink = std::function<void(const schema::Event&)>;
  // `on_event` sees each event as the merger lets it through (later reports of the same
  // happening are folded into it afterwards; what an event line shows does not change).
  explicit Replay(observers::Registry registry, ReplayThresholds thresholds = {},
                  EventSink on_event = {});
  Replay(Replay&&) = delete;

  void add(schema::JournalRecord record, std::size_t bytes = 0);
  // See RecordCheck::absorbs_repeat: a line the same as the one before need not be read again.
  bool absorbs_repeat() const { return check_.absorbs_repeat(); }
  // `workspace_root`, when given, replaces the one the journal's start record carries.
  ReplayResult finish(std::optional<std::optional<std::string>> workspace_root = std::nullopt);

 private:
  void derive(const schema::JournalRecord& record);

  ReplayThresholds thresholds_;
  EventSink on_event_;
  SignalList signals_;
  derive::DeriveState state_;
  derive::SummaryAccumulator summary_;
  IntegrityScan scan_;
  std::uint64_t envelopes_ = 0;
  bool root_known_ = false;
  std::optional<std::string> root_;
  PathRules rules_ = PathRules::kPosix;
  // How the summary keys its files: by rules_ when the start record says so, else by bytes.
  PathRules file_keys_ = PathRules::kPosix;
  RecordCheck check_;
};

}  // namespace vq::replay
