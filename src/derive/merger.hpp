// The derivation of a session's event stream: journalled envelopes through the normaliser of
// their source, then the merger, which numbers the events and folds later reports of the same
// happening (the same prompt seen by a hook and by a transcript) into the first one.
//
// The normalisers live above this component, so a DeriveState is handed them behind
// `RecordNormalizer`: whoever builds the state (the pipeline, replay, inspect) passes in the
// registry together with the normalisers' own state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "schema/envelope.hpp"
#include "schema/events/event.hpp"

namespace vq::derive {

// One derivation's normalisers with their state: one journalled envelope to its events, in
// stream order. Never fails; a source without a normaliser gives no events.
class RecordNormalizer {
 public:
  virtual ~RecordNormalizer() = default;
  virtual std::vector<schema::Event> normalize(const schema::Envelope& envelope) = 0;
};

// What makes two events one happening: the same session, thread and de-duplication key. An
// absent part equals only an absent part.
struct MergeKey {
  std::optional<std::string> session;
  std::optional<std::string> thread;
  std::string dedup_key;

  friend bool operator==(const MergeKey&, const MergeKey&) = default;
};

// A merge key as the merger remembers it: 128 bits of the SHA-256 of its three parts, each
// with its presence and length, so that a session's keys take a fixed few bytes each however
// long their texts are. The hash is a cryptographic one because the texts come from recorded
// content: nobody can make two happenings collide on purpose.
struct KeyDigest {
  std::array<std::uint8_t, 16> bytes{};

  static KeyDigest of(const MergeKey& key);
  friend bool operator==(const KeyDigest&, const KeyDigest&) = default;
};

// Latency samples in milliseconds, by "{kept surface}->{later surface}".
using SurfaceLatency = std::map<std::string, std::vector<std::int64_t>>;

struct MergeStats {
  std::uint64_t merged = 0;
  SurfaceLatency surface_latency;

  friend bool operator==(const MergeStats&, const MergeStats&) = default;
};

// What the merger keeps of an event that carried a merge key: what a later report of the same
// happening needs to be folded into it and counted (the event itself is not kept). Packed, since
// a long session keeps one per key.
struct KeptEvent {
  std::uint64_t seq = 0;
  std::int64_t observed_secs = 0;
  std::uint32_t observed_nanos = 0;
  schema::Surface surface{};
  bool has_client = false;
  std::uint16_t source = 0;  // its place in Merger::sources

  time::Instant observed_at() const { return {observed_secs, observed_nanos}; }
};

// The first event of each of the last `window` merge keys entered, by digest. A later report
// of a happening reaches the recorder within seconds of its first (the transcript tail reads
// every second, an undelivered hook line is drained on the next one-second tick, a model
// exchange is recorded when it ends), and a journal keeps them that near after a restart,
// since the tails and the spool go on where they stopped. So a key is forgotten once `window`
// newer keys have been entered: at the default, hours of an agent's busiest work, and a few
// MiB however long the session. `Kept` is what is kept of each event.
template <class Kept>
class KeyWindow {
 public:
  static constexpr std::size_t kWindow = std::size_t{1} << 17;

  KeyWindow() : KeyWindow(kWindow) {}
  explicit KeyWindow(std::size_t window)
      : window_(std::clamp<std::size_t>(window, 1, std::uint32_t{0xffffffff} - 1)) {}

  // What is kept of `key`, or null.
  Kept* find(const KeyDigest& key);
  const Kept* find(const KeyDigest& key) const;
  // Enters `key`, which is not in the table yet, forgetting the oldest key past the window.
  void insert(const KeyDigest& key, const Kept& kept);
  // What is kept of the key entered longest ago of those remembered, or null.
  const Kept* oldest() const;
  // The number of keys remembered: at most the window.
  std::size_t size() const { return ring_.size(); }
  std::size_t window() const { return window_; }

 private:
  struct Entry {
    KeyDigest key;
    Kept kept;
  };
  std::size_t home_of(const KeyDigest& key) const;
  // The index slot that holds ring position `pos`.
  std::size_t slot_of(std::size_t pos) const;
  void place(std::size_t pos);
  void erase_slot(std::size_t slot);
  void rebuild(std::size_t slots);

  std::size_t window_;
  std::vector<Entry> ring_;  // in the order entered until full; then `next_` is the oldest
  std::size_t next_ = 0;
  // Open addressing over ring positions + 1 (0: empty), a power of two at most half full.
  std::vector<std::uint32_t> index_;
};

// The merger's keys.
using KeptKeys = KeyWindow<KeptEvent>;

// What a derivation of the records again keeps of an event that carried a merge key: no more
// than its seq, as it only numbers the events and finds the same folds.
struct KeptSeq {
  std::uint64_t seq = 0;
};

extern template class KeyWindow<KeptEvent>;
extern template class KeyWindow<KeptSeq>;

// Numbers the events of a stream and folds later reports of one happening into the first. Only
// what that needs is kept (a digest and a few figures per merge key of the window, and the
// statistics), never the events themselves, so its memory does not grow with the stream's
// length. Whoever needs the events with what was folded into them takes the folds as they
// happen (`on_fold`).
struct Merger {
  KeptKeys keys;
  std::uint64_t next_seq = 1;
  std::uint64_t merged = 0;
  SurfaceLatency surface_latency;
  // The clients that folding gave to events that had none: an event already summarised may
  // have gained one of them.
  std::set<std::string> folded_clients;
  // The sources of kept events, each once (few: the normalisers name them).
  std::vector<std::string> sources;
  // Called with the kept event and the later report, as the report is folded into it.
  std::function<void(const KeptEvent& kept, const schema::Event& later)> on_fold;

  // The number of events let through.
  std::uint64_t events() const { return next_seq - 1; }
  const std::string& source_of(const KeptEvent& kept) const { return sources[kept.source]; }
};

// merge_stats_json of a merger's statistics, kept up to date as they grow (merges only add to
// them): each update costs the samples added since the one before.
class MergeStatsDigest {
 public:
  void update(const Merger& merger);
  json::Value to_json() const;

 private:
  // The element at (n - 1) * p / 100 of the sorted samples: the smallest ones in a max-heap
  // whose top it is, the rest in a min-heap.
  class RunningPercentile {
   public:
    explicit RunningPercentile(std::uint32_t p) : p_(p) {}
    void add(std::int64_t sample);
    std::int64_t value() const { return lower_.front(); }

   private:
    std::uint32_t p_;
    std::size_t n_ = 0;
    std::vector<std::int64_t> lower_;  // max-heap
    std::vector<std::int64_t> upper_;  // min-heap
  };
  struct Key {
    std::size_t taken = 0;
    RunningPercentile p50{50};
    RunningPercentile p90{90};
    std::int64_t max = 0;
  };
  std::uint64_t merged_ = 0;
  std::map<std::string, Key, std::less<>> keys_;
};

class DeriveState {
 public:
  explicit DeriveState(std::unique_ptr<RecordNormalizer> normalizers)
      : normalizers_(std::move(normalizers)) {}

  // The number of events let through so far.
  std::uint64_t events() const { return merger_.events(); }
  MergeStats merge_stats() const { return {merger_.merged, merger_.surface_latency}; }

  // Ends the state: hands over the statistics; the normalisers are dropped.
  MergeStats finish() &&;

  RecordNormalizer& normalizers() { return *normalizers_; }
  Merger& merger() { return merger_; }
  const Merger& merger() const { return merger_; }

 private:
  std::unique_ptr<RecordNormalizer> normalizers_;
  Merger merger_;
};

namespace merger {

// Normalises one journalled envelope (its seq is its journal seq), completes each event from it
// (its seq in `envelopes`, its session when the event has none) and merges it. Returns the
// events let through, as first seen.
std::vector<schema::Event> derive_record(DeriveState& state, const schema::Envelope& envelope);

// Numbers `event` and returns it, or folds it into the first event with its merge key and
// returns nothing.
std::optional<schema::Event> merge_events(Merger& merger, schema::Event event);

// The seq of the envelope added to `event` and its session filled from the envelope's, as every
// normalised event is completed before it is merged.
void complete(schema::Event& event, const schema::Envelope& envelope);

// Folds `later` into `kept`: its envelopes that `kept` lacks, its client when `kept` has none,
// its refs under keys `kept` lacks. Folding a report twice changes nothing the second time, and
// folds gathered into an empty event first and then folded in give what folding each would.
void fold(schema::Event& kept, const schema::Event& later);

// The same over any two records with the `envelopes`, `client` and `refs` of an event, so that
// what reports add can be gathered apart from the event they go into.
template <class Kept, class Later>
void fold_parts(Kept& kept, const Later& later) {
  for (std::uint64_t seq : later.envelopes) {
    if (std::find(kept.envelopes.begin(), kept.envelopes.end(), seq) == kept.envelopes.end()) {
      kept.envelopes.push_back(seq);
    }
  }
  if (!kept.client && later.client) kept.client = later.client;
  for (const auto& [key, value] : later.refs) kept.refs.try_emplace(key, value);
}

// {"merged": n, "surface_latency": {"hook->transcript": {"count", "p50_ms", "p90_ms",
// "max_ms"}, ...}}.
json::Value merge_stats_json(const MergeStats& stats);

// The nearest-rank percentile: the element at (n - 1) * min(p, 100) / 100 of the sorted
// samples; nothing for no samples.
std::optional<std::int64_t> percentile(std::span<const std::int64_t> samples, std::uint32_t p);

// The surface's JSON name.
std::string_view surface_name(schema::Surface surface);

}  // namespace merger
}  // namespace vq::derive
