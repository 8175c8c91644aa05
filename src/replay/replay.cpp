#include "replay/replay.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "derive/merger.hpp"
#include "pipeline/pipeline.hpp"
#include "schema/chain.hpp"

namespace vq::replay {
namespace {

// How the system that made the recording compares paths: by the `platform` of its start
// record's data; POSIX when it names none.
PathRules start_rules(const schema::Envelope& start) {
  auto data = start.payload.find("data");
  if (data == start.payload.end() || !data->is_object()) return PathRules::kPosix;
  auto platform = data->find("platform");
  if (platform == data->end() || !platform->is_string()) return PathRules::kPosix;
  return path_rules_of_platform(platform->get<std::string>());
}

// The root a "session.start" record of source "system" carries: none when the record is not
// one; a present none when it is one without a text root.
std::optional<std::optional<std::string>> start_root(const schema::Envelope& e) {
  if (!pipeline::is_start_record(e)) return std::nullopt;
  auto root = e.payload.find(pipeline::kWorkspaceRootKey);
  if (root == e.payload.end() || !root->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(root->get<std::string>());
}

ReplaySignal bad_hash(std::uint64_t seq);

// A journal that set damaged lines aside says so in a record after the last record it kept: the
// gaps and broken links before that record are what was set aside, named once by its signal. A
// record whose own hash fails is not one of them: a repair keeps no such record, so no damage
// record explains it.
void fold_set_aside_breaks(std::vector<ReplaySignal>& signals) {
  std::optional<std::uint64_t> noted;
  for (const ReplaySignal& s : signals) {
    if (s.kind == "journal_damaged" && s.at_seq) noted = std::max(noted.value_or(0), *s.at_seq);
  }
  if (!noted) return;
  const std::size_t folded = std::erase_if(signals, [&](const ReplaySignal& s) {
    return (s.kind == "seq_gap" || s.kind == "chain_break") && s.at_seq && *s.at_seq < *noted &&
           s != bad_hash(*s.at_seq);
  });
  // A torn tail alone leaves no gap or broken link among the records kept: a record that calls
  // itself one while records before it are missing is not taken at its word.
  if (folded == 0) return;
  for (ReplaySignal& s : signals) {
    if (s.kind == "journal_damaged") s.severity = Severity::Critical;
  }
}

ReplaySignal gap(std::uint64_t expected, std::uint64_t seq) {
  return {expected, "seq_gap",
          seq == expected + 1 ? "record " + std::to_string(expected) + " is missing"
                              : "records " + std::to_string(expected) +
                                    "..=" + std::to_string(seq - 1) + " are missing",
          Severity::Critical};
}

ReplaySignal two_records(std::uint64_t seq) {
  return {seq, "chain_break", "two different records with seq " + std::to_string(seq),
          Severity::Critical};
}

ReplaySignal unlinked(std::uint64_t seq) {
  return {seq, "chain_break", "record " + std::to_string(seq) + " does not link to its predecessor",
          Severity::Critical};
}

ReplaySignal bad_hash(std::uint64_t seq) {
  return {seq, "chain_break", "record " + std::to_string(seq) + " hash does not match its content",
          Severity::Critical};
}

}  // namespace

// ---- the capped list

void SignalList::add(ReplaySignal signal) {
  if (++seen_[signal.kind] <= kSignalsPerKind) {
    kept_.push_back(std::move(signal));
    return;
  }
  auto [it, fresh] = dropped_.try_emplace(signal.kind, 0, signal.severity);
  it->second.first += 1;
}

std::vector<ReplaySignal> SignalList::finish() && {
  for (const auto& [kind, d] : dropped_) {
    kept_.push_back({std::nullopt, kind,
                     std::to_string(d.first) + " more " + kind + " signal(s) not listed",
                     d.second});
  }
  return std::move(kept_);
}

// ---- the record check

RecordCheck::RecordCheck(Sink keep, std::function<void(ReplaySignal)> signal)
    : keep_(std::move(keep)),
      signal_(std::move(signal)),
      head_(std::string(schema::chain::kGenesis)) {}

bool RecordCheck::seen(std::uint64_t seq) const {
  auto it = seen_.upper_bound(seq);
  if (it == seen_.begin()) return false;
  --it;
  return seq <= it->second;
}

void RecordCheck::mark_seen(std::uint64_t seq) {
  if (seen(seq)) return;
  auto next = seen_.upper_bound(seq);
  // Joins the range that ends just before it and the one that starts just after it.
  if (next != seen_.begin()) {
    auto before = std::prev(next);
    if (before->second + 1 == seq) {
      before->second = seq;
      if (next != seen_.end() && next->first == seq + 1) {
        before->second = next->second;
        seen_.erase(next);
      }
      return;
    }
  }
  if (next != seen_.end() && next->first == seq + 1) {
    const std::uint64_t last = next->second;
    seen_.erase(next);
    seen_.emplace(seq, last);
    return;
  }
  seen_.emplace(seq, seq);
}

void RecordCheck::add(schema::JournalRecord record, std::size_t bytes) {
  const std::uint64_t seq = record.seq;
  // In turn (the next seq, the one just passed on again, or one already late): at once.
  if (waiting_.empty() && (seq <= expected_ || (last_ && seq == last_->seq))) {
    repeat_absorbed_ = pass(std::move(record));
    return;
  }
  repeat_absorbed_ = false;
  waiting_.emplace(std::make_pair(seq, arrivals_++), Waiting{std::move(record), bytes});
  waiting_bytes_ += bytes;
  while (!waiting_.empty()) {
    auto first = waiting_.begin();
    const bool due = first->first.first <= expected_ || (last_ && first->first.first == last_->seq);
    if (!due && waiting_.size() <= kMaxWaiting && waiting_bytes_ <= kMaxWaitingBytes) break;
    waiting_bytes_ -= first->second.bytes;
    schema::JournalRecord next = std::move(first->second.record);
    waiting_.erase(first);
    (void)pass(std::move(next));
  }
}

void RecordCheck::finish() {
  while (!waiting_.empty()) {
    auto first = waiting_.begin();
    schema::JournalRecord next = std::move(first->second.record);
    waiting_.erase(first);
    (void)pass(std::move(next));
  }
  waiting_bytes_ = 0;
  repeat_absorbed_ = false;
}

bool RecordCheck::pass(schema::JournalRecord record) {
  const std::uint64_t seq = record.seq;
  if (last_ && last_->seq == seq) {
    if (*last_ == record) return true;
    signal_(two_records(seq));
    return false;
  }
  if (last_ && seq < last_->seq) {
    // Behind records already passed on: the earlier one of its seq is gone, so it cannot be
    // compared; one whose seq was missing no longer links where it belongs.
    if (seen(seq)) {
      signal_(two_records(seq));
      return false;
    }
    signal_(unlinked(seq));
    if (!record.hash_ok()) signal_(bad_hash(seq));
    mark_seen(seq);
    keep_(record);
    return false;
  }
  if (seq > expected_) {
    signal_(gap(expected_, seq));
    head_.reset();
  } else if (head_ && record.prev != *head_) {
    signal_(unlinked(seq));
  }
  if (!record.hash_ok()) signal_(bad_hash(seq));
  head_ = record.hash;
  expected_ = seq + 1;
  mark_seen(seq);
  keep_(record);
  last_ = std::move(record);
  return true;
}

// ---- the whole replay

Replay::Replay(observers::Registry registry, ReplayThresholds thresholds, EventSink on_event)
    : thresholds_(thresholds),
      on_event_(std::move(on_event)),
      state_(pipeline::make_derive_state(std::move(registry))),
      scan_(thresholds),
      check_([this](const schema::JournalRecord& record) { derive(record); },
             [this](ReplaySignal s) { signals_.add(std::move(s)); }) {
  state_.merger().on_fold = [this](const derive::KeptEvent& kept, const schema::Event& later) {
    scan_.fold(state_.merger().source_of(kept), later);
  };
}

void Replay::add(schema::JournalRecord record, std::size_t bytes) {
  check_.add(std::move(record), bytes);
}

void Replay::derive(const schema::JournalRecord& record) {
  const schema::Envelope& envelope = record.envelope;
  if (!root_known_) {
    if (auto root = start_root(envelope)) {
      root_known_ = true;
      root_ = std::move(*root);
      rules_ = start_rules(envelope);
      file_keys_ = pipeline::keys_files_by_platform(envelope) ? rules_ : PathRules::kPosix;
    }
  }
  ++envelopes_;
  scan_.scan_envelope(envelope);
  for (const schema::Event& event : derive::merger::derive_record(state_, envelope)) {
    summary_.observe(event);
    scan_.scan_event(event);
    if (on_event_) on_event_(event);
  }
}

ReplayResult Replay::finish(std::optional<std::optional<std::string>> workspace_root) {
  check_.finish();
  for (const std::string& client : state_.merger().folded_clients) summary_.add_client(client);
  ReplayResult result;
  result.events = state_.events();
  derive::SummaryOptions options = derive::summary::options_with({}, state_.merge_stats());
  options.workspace_root = workspace_root ? *workspace_root : root_;
  options.path_rules = rules_;
  options.file_keys = file_keys_;
  result.summary = summary_.build(options);
  if (result.summary.extra.is_object()) {
    result.summary.extra["envelopes"] = envelopes_;
    result.summary.extra["server_envelopes"] = 0;
  }
  std::vector<ReplaySignal> found;
  scan_.build_signals(found);
  for (ReplaySignal& s : found) signals_.add(std::move(s));
  result.signals = std::move(signals_).finish();
  fold_set_aside_breaks(result.signals);
  return result;
}

}  // namespace vq::replay
