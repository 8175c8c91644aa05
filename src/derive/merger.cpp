#include "derive/merger.hpp"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/crypto.hpp"
#include "base/time.hpp"

namespace vq::derive {

namespace {

void put_part(std::string& out, std::string_view part) {
  const std::uint64_t n = part.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(part);
}

void put_part(std::string& out, const std::optional<std::string>& part) {
  out.push_back(part ? '\1' : '\0');
  if (part) put_part(out, std::string_view(*part));
}

// The place of `source` in the merger's list; the last place stands for every source past it.
std::uint16_t intern_source(Merger& merger, const std::string& source) {
  for (std::size_t i = 0; i < merger.sources.size(); ++i) {
    if (merger.sources[i] == source) return static_cast<std::uint16_t>(i);
  }
  constexpr std::size_t kMax = 0xffff;
  if (merger.sources.size() == kMax) return kMax - 1;
  merger.sources.push_back(source);
  return static_cast<std::uint16_t>(merger.sources.size() - 1);
}

void count_latency(Merger& merger, const KeptEvent& kept, const schema::Event& later) {
  if (kept.surface == later.surface) return;
  const std::int64_t ms = time::millis_between(kept.observed_at(), later.observed_at);
  std::string key(merger::surface_name(kept.surface));
  key += "->";
  key += merger::surface_name(later.surface);
  merger.surface_latency[std::move(key)].push_back(ms);
}

}  // namespace

KeyDigest KeyDigest::of(const MergeKey& key) {
  std::string text;
  text.reserve(key.dedup_key.size() + 48);
  put_part(text, key.session);
  put_part(text, key.thread);
  put_part(text, std::string_view(key.dedup_key));
  const crypto::Digest256 full = crypto::sha256(text);
  KeyDigest out;
  std::copy_n(full.begin(), out.bytes.size(), out.bytes.begin());
  return out;
}

template <class Kept>
std::size_t KeyWindow<Kept>::home_of(const KeyDigest& key) const {
  std::uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h |= std::uint64_t{key.bytes[i]} << (8 * i);
  return static_cast<std::size_t>(h) & (index_.size() - 1);
}

template <class Kept>
const Kept* KeyWindow<Kept>::find(const KeyDigest& key) const {
  if (index_.empty()) return nullptr;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = home_of(key);; i = (i + 1) & mask) {
    if (index_[i] == 0) return nullptr;
    const Entry& entry = ring_[index_[i] - 1];
    if (entry.key == key) return &entry.kept;
  }
}

template <class Kept>
Kept* KeyWindow<Kept>::find(const KeyDigest& key) {
  return const_cast<Kept*>(std::as_const(*this).find(key));
}

template <class Kept>
std::size_t KeyWindow<Kept>::slot_of(std::size_t pos) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home_of(ring_[pos].key);
  while (index_[i] != pos + 1) i = (i + 1) & mask;
  return i;
}

template <class Kept>
void KeyWindow<Kept>::place(std::size_t pos) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home_of(ring_[pos].key);
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = static_cast<std::uint32_t>(pos + 1);
}

// Linear probing without tombstones: the entries after the freed slot that could live in it
// move back, so every probe still ends at the first empty slot.
template <class Kept>
void KeyWindow<Kept>::erase_slot(std::size_t slot) {
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t j = (hole + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = home_of(ring_[index_[j] - 1].key);
    // The entry at j may fill the hole when its home is not in (hole, j], cyclically.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    index_[hole] = index_[j];
    hole = j;
  }
  index_[hole] = 0;
}

template <class Kept>
void KeyWindow<Kept>::rebuild(std::size_t slots) {
  index_.assign(slots, 0);
  for (std::size_t pos = 0; pos < ring_.size(); ++pos) place(pos);
}

template <class Kept>
const Kept* KeyWindow<Kept>::oldest() const {
  if (ring_.empty()) return nullptr;
  return &ring_[ring_.size() < window_ ? 0 : next_].kept;
}

template <class Kept>
void KeyWindow<Kept>::insert(const KeyDigest& key, const Kept& kept) {
  if (ring_.size() < window_) {
    ring_.push_back(Entry{key, kept});
    if (ring_.size() * 2 > index_.size()) {
      rebuild(std::max<std::size_t>(16, index_.size() * 2));
    } else {
      place(ring_.size() - 1);
    }
    return;
  }
  erase_slot(slot_of(next_));
  ring_[next_] = Entry{key, kept};
  place(next_);
  next_ = (next_ + 1) % window_;
}

template class KeyWindow<KeptEvent>;
template class KeyWindow<KeptSeq>;

MergeStats DeriveState::finish() && {
  MergeStats out{merger_.merged, std::move(merger_.surface_latency)};
  normalizers_.reset();
  merger_ = Merger{};
  return out;
}

namespace merger {

void complete(schema::Event& event, const schema::Envelope& envelope) {
  if (std::find(event.envelopes.begin(), event.envelopes.end(), envelope.seq) ==
      event.envelopes.end()) {
    event.envelopes.push_back(envelope.seq);
  }
  if (!event.session && envelope.session) event.session = envelope.session;
}

void fold(schema::Event& kept, const schema::Event& later) {
  fold_parts(kept, later);
}

std::vector<schema::Event> derive_record(DeriveState& state, const schema::Envelope& envelope) {
  std::vector<schema::Event> let_through;
  for (schema::Event& event : state.normalizers().normalize(envelope)) {
    complete(event, envelope);
    if (auto kept = merge_events(state.merger(), std::move(event))) {
      let_through.push_back(std::move(*kept));
    }
  }
  return let_through;
}

std::optional<schema::Event> merge_events(Merger& merger, schema::Event event) {
  if (event.dedup_key) {
    const KeyDigest key = KeyDigest::of(MergeKey{event.session, event.thread, *event.dedup_key});
    if (KeptEvent* kept = merger.keys.find(key)) {
      ++merger.merged;
      if (!kept->has_client && event.client) {
        merger.folded_clients.insert(*event.client);
        kept->has_client = true;
      }
      count_latency(merger, *kept, event);
      if (merger.on_fold) merger.on_fold(*kept, event);
      return std::nullopt;
    }
    KeptEvent kept;
    kept.seq = merger.next_seq;
    kept.observed_secs = event.observed_at.secs;
    kept.observed_nanos = event.observed_at.nanos;
    kept.surface = event.surface;
    kept.has_client = event.client.has_value();
    kept.source = intern_source(merger, event.source);
    merger.keys.insert(key, kept);
  }
  event.seq = merger.next_seq++;
  return event;
}

}  // namespace merger

namespace merger {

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
