#include "derive/merger.hpp"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/time.hpp"

namespace vq::derive {

namespace {

// Absent and empty must hash apart as they compare apart.
std::size_t hash_optional(const std::optional<std::string>& text) {
  return text ? crypto::hash_mix(1, std::hash<std::string>{}(*text)) : 0;
}

void fold_into(schema::Event& kept, schema::Event& later, Merger& merger) {
  for (std::uint64_t seq : later.envelopes) {
    if (std::find(kept.envelopes.begin(), kept.envelopes.end(), seq) == kept.envelopes.end()) {
      kept.envelopes.push_back(seq);
    }
  }
  if (!kept.client && later.client) {
    merger.folded_clients.insert(*later.client);
    kept.client = std::move(later.client);
  }
  for (auto& [key, value] : later.refs) kept.refs.try_emplace(key, std::move(value));

  if (kept.surface != later.surface) {
    const std::int64_t ms = time::millis_between(kept.observed_at, later.observed_at);
    std::string key(merger::surface_name(kept.surface));
    key += "->";
    key += merger::surface_name(later.surface);
    merger.surface_latency[std::move(key)].push_back(ms);
  }
}

}  // namespace

std::size_t MergeKeyHash::operator()(const MergeKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.dedup_key);
  h = crypto::hash_mix(h, hash_optional(key.session));
  return crypto::hash_mix(h, hash_optional(key.thread));
}

DeriveState::Finished DeriveState::finish() && {
  Finished out{std::move(merger_.events),
               MergeStats{merger_.merged, std::move(merger_.surface_latency)}};
  normalizers_.reset();
  merger_ = Merger{};
  return out;
}

namespace merger {

std::vector<schema::Event> derive_record(DeriveState& state, const schema::Envelope& envelope) {
  std::vector<schema::Event> let_through;
  for (schema::Event& event : state.normalizers().normalize(envelope)) {
    if (std::find(event.envelopes.begin(), event.envelopes.end(), envelope.seq) ==
        event.envelopes.end()) {
      event.envelopes.push_back(envelope.seq);
    }
    if (!event.session && envelope.session) event.session = envelope.session;
    if (auto kept = merge_events(state.merger(), std::move(event))) {
      let_through.push_back(std::move(*kept));
    }
  }
  return let_through;
}

std::optional<schema::Event> merge_events(Merger& merger, schema::Event event) {
  if (event.dedup_key) {
    MergeKey key{event.session, event.thread, *event.dedup_key};
    auto found = merger.keys.find(key);
    if (found != merger.keys.end()) {
      ++merger.merged;
      // Every key points at an event that was let through, and the list is never trimmed.
      const std::uint64_t first = merger.events.front().seq;
      schema::Event& kept = merger.events[found->second - first];
      fold_into(kept, event, merger);
      return std::nullopt;
    }
    merger.keys.emplace(std::move(key), merger.next_seq);
  }
  event.seq = merger.next_seq++;
  merger.events.push_back(event);
  return event;
}

json::Value merge_stats_json(const MergeStats& stats) {
  json::Value latency = json::Value::object();
  for (const auto& [key, samples] : stats.surface_latency) {
    json::Value entry = json::Value::object();
    entry["count"] = static_cast<std::uint64_t>(samples.size());
    if (auto p50 = percentile(samples, 50)) entry["p50_ms"] = *p50;
    if (auto p90 = percentile(samples, 90)) entry["p90_ms"] = *p90;
    if (!samples.empty()) entry["max_ms"] = *std::max_element(samples.begin(), samples.end());
    latency[key] = std::move(entry);
  }
  json::Value out = json::Value::object();
  out["merged"] = stats.merged;
  out["surface_latency"] = std::move(latency);
  return out;
}

std::optional<std::int64_t> percentile(std::span<const std::int64_t> samples, std::uint32_t p) {
  if (samples.empty()) return std::nullopt;
  std::vector<std::int64_t> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t index = (sorted.size() - 1) * std::min<std::uint32_t>(p, 100) / 100;
  return sorted[index];
}

std::string_view surface_name(schema::Surface surface) {
  return schema::name(surface);
}

}  // namespace merger

void MergeStatsDigest::RunningPercentile::add(std::int64_t sample) {
  const auto greater = std::greater<std::int64_t>();
  if (lower_.empty() || sample <= lower_.front()) {
    lower_.push_back(sample);
    std::push_heap(lower_.begin(), lower_.end());
  } else {
    upper_.push_back(sample);
    std::push_heap(upper_.begin(), upper_.end(), greater);
  }
  ++n_;
  const std::size_t want = (n_ - 1) * std::min<std::uint32_t>(p_, 100) / 100 + 1;
  while (lower_.size() > want) {
    std::pop_heap(lower_.begin(), lower_.end());
    upper_.push_back(lower_.back());
    lower_.pop_back();
    std::push_heap(upper_.begin(), upper_.end(), greater);
  }
  while (lower_.size() < want) {
    std::pop_heap(upper_.begin(), upper_.end(), greater);
    lower_.push_back(upper_.back());
    upper_.pop_back();
    std::push_heap(lower_.begin(), lower_.end());
  }
}

void MergeStatsDigest::update(const Merger& merger) {
  merged_ = merger.merged;
  for (const auto& [name, samples] : merger.surface_latency) {
    auto it = keys_.find(name);
    if (it == keys_.end()) it = keys_.emplace(name, Key{}).first;
    Key& key = it->second;
    for (; key.taken < samples.size(); ++key.taken) {
      const std::int64_t s = samples[key.taken];
      key.max = key.taken == 0 ? s : std::max(key.max, s);
      key.p50.add(s);
      key.p90.add(s);
    }
  }
}

json::Value MergeStatsDigest::to_json() const {
  json::Value latency = json::Value::object();
  for (const auto& [name, key] : keys_) {
    json::Value entry = json::Value::object();
    entry["count"] = static_cast<std::uint64_t>(key.taken);
    if (key.taken > 0) {
      entry["p50_ms"] = key.p50.value();
      entry["p90_ms"] = key.p90.value();
      entry["max_ms"] = key.max;
    }
    latency[name] = std::move(entry);
  }
  json::Value out = json::Value::object();
  out["merged"] = merged_;
  out["surface_latency"] = std::move(latency);
  return out;
}
}  // namespace vq::derive
