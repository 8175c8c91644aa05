#include "derive/merger.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "derive/final_events.hpp"
#include "derive/list_normalizer.hpp"
#include "support/temp_dir.hpp"

namespace vq::derive {
namespace {

using fixture::ListNormalizer;
using json::Value;
using schema::Envelope;
using schema::Event;
using schema::Surface;

class MergerTest : public ::testing::Test {
 protected:
  DeriveState state{std::make_unique<ListNormalizer>()};
  testkit::TempDir dir;
  std::uint64_t next_seq = 1;
  std::vector<Envelope> fed;

  // The events as they ended up, everything later folded in, derived again from what was fed.
  std::vector<Event> final_events() {
    std::vector<Event> out;
    auto records = [&](const std::function<Result<void>(const Envelope&)>& each) -> Result<void> {
      for (const Envelope& e : fed) VQ_TRY(each(e));
      return {};
    };
    auto sink = [&](const Event& e) -> Result<void> {
      out.push_back(e);
      return {};
    };
    EXPECT_TRUE(final_events::run([] { return std::make_unique<ListNormalizer>(); }, state.merger(),
                                  records, sink, dir.path() / "folds")
                    .ok());
    return out;
  }

  // Derives one envelope of `surface` received `us` microseconds after a fixed instant.
  std::vector<Event> feed(Surface surface, std::int64_t us, const char* events,
                          std::optional<std::string> session = "ses_a") {
    Envelope e;
    e.seq = next_seq++;
    e.session = std::move(session);
    e.source = "agent";
    e.surface = surface;
    e.received_at = time::add(time::Instant{1700000000, 0}, std::chrono::microseconds(us));
    e.payload = Value::parse(events);
    fed.push_back(e);
    return merger::derive_record(state, e);
  }
};

TEST_F(MergerTest, NumbersWithoutGapsAndCompletesFromTheEnvelope) {
  auto first = feed(Surface::Hook, 0, R"([{}, {"session": "own"}])");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].seq, 1u);
  EXPECT_EQ(first[1].seq, 2u);
  EXPECT_EQ(first[0].session, "ses_a");  // taken from the envelope
  EXPECT_EQ(first[1].session, "own");    // its own is kept
  EXPECT_EQ(first[0].envelopes, (std::vector<std::uint64_t>{1}));

  auto second = feed(Surface::Hook, 0, R"([{"key": "k"}, {"key": "k"}, {}])");
  ASSERT_EQ(second.size(), 2u);  // the second "k" merges into the first of the same envelope
  EXPECT_EQ(second[0].seq, 3u);
  EXPECT_EQ(second[1].seq, 4u);
  // Events without a key are always let through, identical or not.
  EXPECT_EQ(feed(Surface::Hook, 0, "[{}]").size(), 1u);
  EXPECT_EQ(state.events(), 5u);
  const std::vector<Event> events = final_events();
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i + 1);
  EXPECT_EQ(state.merge_stats().merged, 1u);
  // No surface changed, so no latency sample.
  EXPECT_TRUE(state.merge_stats().surface_latency.empty());
}

TEST_F(MergerTest, DedupAcrossSurfacesFoldsIntoTheFirstReport) {
  struct Step {
    Surface surface;
    std::int64_t us;
    const char* events;
    std::size_t let_through;
  };
  const Step steps[] = {
      // First report through the hook: kept as seq 1.
      {Surface::Hook, 1'000'000, R"([{"key": "prompt:h#1", "thread": "t", "refs": {"a": "hook"}}])",
       1},
      // The transcript reports it 250.9 ms later: merged, a sample of 250.
      {Surface::Transcript, 1'250'900,
       R"([{"key": "prompt:h#1", "thread": "t", "client": "cli", "refs": {"a": "x", "b": "tr"}}])",
       0},
      // The gateway saw it 400.6 ms before the hook: a negative sample, cut toward zero.
      {Surface::Gateway, 599'400, R"([{"key": "prompt:h#1", "thread": "t", "client": "later"}])",
       0},
      // Same key, another thread, or another session: separate events.
      {Surface::Transcript, 1'300'000, R"([{"key": "prompt:h#1", "thread": "u"}])", 1},
      {Surface::Transcript, 1'300'000, R"([{"key": "prompt:h#1", "thread": "t", "session": "b"}])",
       1},
      // A second transcript report naming an envelope the kept event has: only its own is added.
      {Surface::Transcript, 1'900'000, R"([{"key": "prompt:h#1", "thread": "t", "env": [1]}])", 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(feed(s.surface, s.us, s.events).size(), s.let_through) << s.events;
  }
  const std::vector<Event> events = final_events();
  ASSERT_EQ(events.size(), 3u);
  const Event& kept = events[0];
  EXPECT_EQ(kept.seq, 1u);
  EXPECT_EQ(kept.surface, Surface::Hook);
  EXPECT_EQ(kept.envelopes, (std::vector<std::uint64_t>{1, 2, 3, 6}));
  EXPECT_EQ(kept.client, "cli");  // the first duplicate with a client fills it, once
  EXPECT_EQ(kept.refs, (std::map<std::string, std::string>{{"a", "hook"}, {"b", "tr"}}));

  const MergeStats stats = state.merge_stats();
  EXPECT_EQ(stats.merged, 3u);
  EXPECT_EQ(stats.surface_latency,
            (SurfaceLatency{{"hook->gateway", {-400}}, {"hook->transcript", {250, 900}}}));
  EXPECT_EQ(merger::merge_stats_json(stats), Value::parse(R"({
      "merged": 3,
      "surface_latency": {
        "hook->gateway": {"count": 1, "max_ms": -400, "p50_ms": -400, "p90_ms": -400},
        "hook->transcript": {"count": 2, "max_ms": 900, "p50_ms": 250, "p90_ms": 250}}})"));
}

TEST_F(MergerTest, ReturnedEventsDoNotShowLaterMerges) {
  auto first = feed(Surface::Hook, 0, R"([{"key": "k"}])");
  feed(Surface::Transcript, 5, R"([{"key": "k", "client": "c"}])");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].client);
  EXPECT_EQ(first[0].envelopes, (std::vector<std::uint64_t>{1}));
  const std::vector<Event> events = final_events();
  EXPECT_EQ(events[0].client, "c");
  EXPECT_EQ(events[0].envelopes, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(MergerTest, AbsentSessionDiffersFromEmpty) {
  EXPECT_EQ(feed(Surface::Hook, 0, R"([{"key": "k"}])", std::nullopt).size(), 1u);
  EXPECT_EQ(feed(Surface::Hook, 0, R"([{"key": "k"}])", "").size(), 1u);
  EXPECT_EQ(feed(Surface::Hook, 0, R"([{"key": "k"}])", std::nullopt).size(), 0u);
  EXPECT_EQ(state.merge_stats().merged, 1u);
}

TEST_F(MergerTest, NoMergesGiveEmptyStatistics) {
  feed(Surface::Hook, 0, "[{}]");
  EXPECT_EQ(merger::merge_stats_json(state.merge_stats()),
            Value::parse(R"({"merged": 0, "surface_latency": {}})"));
  EXPECT_EQ(state.events(), 1u);
  const MergeStats done = std::move(state).finish();
  EXPECT_EQ(done.merged, 0u);
}

TEST(MergeEvents, KnownEnvelopesAndCenturiesApart) {
  Merger m;
  Event first;
  first.dedup_key = "k";
  first.surface = Surface::Hook;
  first.observed_at = time::Instant{1700000000, 0};
  first.envelopes = {3, 4};
  ASSERT_TRUE(merger::merge_events(m, first));

  // Every envelope already known: the list stays, the merge still counts. Observed 400 years
  // earlier, beyond what a nanosecond count can hold: the sample is still exact.
  constexpr std::int64_t kFourCenturies = 12'622'780'800;
  Event late = first;
  late.envelopes = {4, 3};
  late.surface = Surface::Transcript;
  late.observed_at = time::Instant{1700000000 - kFourCenturies, 0};
  EXPECT_FALSE(merger::merge_events(m, late));
  Event folded = first;
  merger::fold(folded, late);
  EXPECT_EQ(folded.envelopes, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(m.merged, 1u);
  EXPECT_EQ(m.surface_latency, (SurfaceLatency{{"hook->transcript", {-kFourCenturies * 1000}}}));
}

// The window keeps the last keys entered: a twin inside it folds, one past it is a new event,
// and the final events fold exactly what the merger folded.
TEST_F(MergerTest, KeysAreRememberedForTheirWindow) {
  state.merger().keys = KeptKeys(4);
  feed(Surface::Hook, 0, R"([{"key":"a","thread":"t"}])");
  for (const char* k : {"b", "c", "d"}) {
    feed(Surface::Hook, 1, (std::string(R"([{"key":")") + k + R"(","thread":"t"}])").c_str());
  }
  EXPECT_TRUE(feed(Surface::Transcript, 2, R"([{"key":"a","thread":"t","env":[90]}])").empty());
  feed(Surface::Hook, 3, R"([{"key":"e","thread":"t"}])");
  const std::vector<Event> again = feed(Surface::Transcript, 4, R"([{"key":"a","thread":"t"}])");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, 6u);
  EXPECT_TRUE(feed(Surface::Hook, 5, R"([{"key":"a","thread":"t","env":[91]}])").empty());
  EXPECT_EQ(state.merger().merged, 2u);
  EXPECT_EQ(state.merger().keys.size(), 4u);

  const std::vector<Event> out = final_events();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].envelopes, (std::vector<std::uint64_t>{1, 90, 5}));
  EXPECT_EQ(out[5].envelopes, (std::vector<std::uint64_t>{7, 91, 8}));
}

// The table against a plain reference over many keys and evictions, so that every probe still
// finds what is there after slots are freed and refilled.
TEST(KeptKeys, MatchesARecentKeysReference) {
  constexpr std::size_t kWindow = 200;
  KeptKeys keys(kWindow);
  std::deque<std::uint64_t> order;
  std::map<std::uint64_t, std::uint64_t> reference;  // key number -> seq
  std::mt19937_64 rng(3);
  auto digest = [](std::uint64_t n) {
    // Few distinct home slots, so that probe runs are long and wrap.
    KeyDigest d;
    d.bytes[0] = static_cast<std::uint8_t>(n % 5);
    for (int i = 8; i < 16; ++i) d.bytes[i] = static_cast<std::uint8_t>(n >> (8 * (i - 8)));
    return d;
  };
  for (std::uint64_t seq = 1; seq <= 20000; ++seq) {
    const std::uint64_t n = rng() % 600;
    const KeptEvent* found = keys.find(digest(n));
    auto it = reference.find(n);
    ASSERT_EQ(found != nullptr, it != reference.end()) << seq;
    if (found) {
      ASSERT_EQ(found->seq, it->second);
      continue;
    }
    KeptEvent kept;
    kept.seq = seq;
    keys.insert(digest(n), kept);
    reference[n] = seq;
    order.push_back(n);
    if (order.size() > kWindow) {
      reference.erase(order.front());
      order.pop_front();
    }
    ASSERT_LE(keys.size(), kWindow);
  }
  for (const auto& [n, seq] : reference) {
    ASSERT_NE(keys.find(digest(n)), nullptr);
    EXPECT_EQ(keys.find(digest(n))->seq, seq);
  }
}

TEST(Percentile, NearestRankByIntegerIndex) {
  EXPECT_FALSE(merger::percentile({}, 50));
  const std::vector<std::int64_t> one = {7};
  EXPECT_EQ(merger::percentile(one, 50), 7);
  EXPECT_EQ(merger::percentile(one, 90), 7);
  const std::vector<std::int64_t> two = {9, -3};
  EXPECT_EQ(merger::percentile(two, 50), -3);
  EXPECT_EQ(merger::percentile(two, 90), -3);
  const std::vector<std::int64_t> ten = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(merger::percentile(ten, 50), 5);
  EXPECT_EQ(merger::percentile(ten, 90), 9);
  EXPECT_EQ(merger::percentile(ten, 250), 10);
}

TEST(MergeStatsDigest, KeptUpToDateEqualsTheWholeComputation) {
  // Random merges across three surfaces, with latencies of both signs and repeats.
  std::mt19937_64 rng(5);
  Merger m;
  MergeStatsDigest digest;
  const Surface surfaces[] = {Surface::Hook, Surface::Transcript, Surface::Cdp};
  std::set<std::string> clients_seen;
  std::map<std::uint64_t, Event> kept;
  m.on_fold = [&](const KeptEvent& k, const Event& later) { merger::fold(kept.at(k.seq), later); };
  for (int i = 0; i < 3000; ++i) {
    Event e;
    e.dedup_key = "k" + std::to_string(rng() % 200);
    e.surface = surfaces[rng() % 3];
    e.observed_at = time::Instant{1700000000 + static_cast<std::int64_t>(rng() % 50), 0};
    if (rng() % 3 == 0) e.client = "c" + std::to_string(rng() % 5);
    if (auto through = merger::merge_events(m, e)) {
      if (through->client) clients_seen.insert(*through->client);
      kept.emplace(through->seq, *through);
    }
    if (rng() % 10 == 0) {
      digest.update(m);
      ASSERT_EQ(digest.to_json(), merger::merge_stats_json({m.merged, m.surface_latency})) << i;
    }
  }
  digest.update(m);
  EXPECT_EQ(digest.to_json(), merger::merge_stats_json({m.merged, m.surface_latency}));
  // The clients of the kept events are those they came with and those folding gave them.
  std::set<std::string> now;
  for (const auto& [seq, e] : kept) {
    if (e.client) now.insert(*e.client);
  }
  clients_seen.insert(m.folded_clients.begin(), m.folded_clients.end());
  EXPECT_EQ(now, clients_seen);
}

TEST(SurfaceName, IsTheJsonName) {
  EXPECT_EQ(merger::surface_name(Surface::Cdp), "cdp");
  EXPECT_EQ(merger::surface_name(Surface::Sandbox), "sandbox");
}

}  // namespace
}  // namespace vq::derive
