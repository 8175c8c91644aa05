// The derivation of a session's event stream: journalled envelopes through the normaliser of
// their source, then the merger, which numbers the events and folds later reports of the same
// happening (the same prompt seen by a hook and by a transcript) into the first one.
//
// The normalisers live above this component, so a DeriveState is handed them behind
// `RecordNormalizer`: whoever builds the state (the pipeline, replay, inspect) passes in the
// registry together with the normalisers' own state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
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

struct MergeKeyHash {
  std::size_t operator()(const MergeKey& key) const noexcept;
};

// Latency samples in milliseconds, by "{kept surface}->{later surface}".
using SurfaceLatency = std::map<std::string, std::vector<std::int64_t>>;

struct MergeStats {
  std::uint64_t merged = 0;
  SurfaceLatency surface_latency;

  friend bool operator==(const MergeStats&, const MergeStats&) = default;
};

struct Merger {
  // A full copy of every event let through; the event at position i has seq i + 1.
  std::vector<schema::Event> events;
  // The seq of the first event that carried each key.
  std::unordered_map<MergeKey, std::uint64_t, MergeKeyHash> keys;
  std::uint64_t next_seq = 1;
  std::uint64_t merged = 0;
  SurfaceLatency surface_latency;
  // The clients that folding gave to events that had none: an event already summarised may
  // have gained one of them.
  std::set<std::string> folded_clients;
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

  // Every event let through so far, in seq order, with what later duplicates merged into it.
  const std::vector<schema::Event>& events() const { return merger_.events; }
  MergeStats merge_stats() const { return {merger_.merged, merger_.surface_latency}; }

  struct Finished {
    std::vector<schema::Event> events;
    MergeStats stats;
  };
  // Ends the state: hands over the events and the statistics; the normalisers are dropped.
  Finished finish() &&;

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

// Numbers `event` and keeps a copy, or folds it into the first event with its merge key and
// returns nothing.
std::optional<schema::Event> merge_events(Merger& merger, schema::Event event);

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
