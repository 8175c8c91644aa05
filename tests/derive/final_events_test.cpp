#include "derive/final_events.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "derive/list_normalizer.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vq::derive {
namespace {

namespace fs = std::filesystem;
using json::Value;
using schema::Envelope;
using schema::Event;

constexpr std::size_t kKeyWindow = 64;

struct Stream {
  std::string name;
  std::vector<Envelope> records;

  // One record giving the events `specs` spells (see ListNormalizer).
  void add(Value specs) {
    Envelope e;
    e.seq = records.size() + 1;
    e.session = "ses_a";
    e.source = "agent";
    e.received_at = time::Instant{1700000000 + static_cast<std::int64_t>(e.seq), 0};
    e.payload = std::move(specs);
    records.push_back(std::move(e));
  }
  void fillers(int n) {
    for (int i = 0; i < n; ++i) add(Value::parse("[{}]"));
  }
};

// What the stream derives to when every event is kept whole and each report folded into it at
// once, with how many folds landed further back than the fold window and how many keys came
// back as new events once forgotten.
struct Whole {
  DeriveState state{std::make_unique<fixture::ListNormalizer>()};
  std::vector<Event> events;
  int late_folds = 0;
  int forgotten = 0;

  explicit Whole(const Stream& stream) {
    Merger& merger = state.merger();
    merger.keys = KeptKeys(kKeyWindow);
    std::map<std::uint64_t, Event> kept;
    merger.on_fold = [&](const KeptEvent& to, const Event& later) {
      merger::fold(kept.at(to.seq), later);
      if (merger.next_seq - to.seq > final_events::kFoldWindow) ++late_folds;
    };
    std::map<std::string, int> keys_seen;
    for (const Envelope& e : stream.records) {
      for (Event& event : merger::derive_record(state, e)) {
        if (event.dedup_key && keys_seen[*event.dedup_key]++ > 0) ++forgotten;
        kept.emplace(event.seq, std::move(event));
      }
    }
    for (auto& [seq, event] : kept) events.push_back(std::move(event));
    merger.on_fold = nullptr;
  }
};

Result<std::vector<Event>> derive_final(const Whole& whole, const Stream& stream,
                                        const fs::path& spill,
                                        platform::FileOps& ops = platform::real_file_ops()) {
  std::vector<Event> out;
  auto records = [&](const std::function<Result<void>(const Envelope&)>& each) -> Result<void> {
    for (const Envelope& e : stream.records) VQ_TRY(each(e));
    return {};
  };
  auto sink = [&](const Event& e) -> Result<void> {
    out.push_back(e);
    return {};
  };
  VQ_TRY(final_events::run([] { return std::make_unique<fixture::ListNormalizer>(); },
                           whole.state.merger(), records, sink, spill, ops));
  return out;
}

// Keyed events among many without keys, so that twins land near, past the fold window, and past
// the key window; clients, refs and envelopes that differ between twins, so that the order of
// folding shows.
Stream random_stream(std::uint64_t seed) {
  Stream s{"random " + std::to_string(seed), {}};
  std::mt19937_64 rng(seed);
  for (int r = 0; r < 6000; ++r) {
    Value specs = Value::array();
    for (int n = static_cast<int>(rng() % 3); n > 0; --n) {
      Value spec = Value::object();
      if (rng() % 7 == 0) spec["key"] = "k" + std::to_string(rng() % 90);
      if (rng() % 4 == 0) spec["client"] = "c" + std::to_string(rng() % 4);
      if (rng() % 3 == 0) spec["refs"] = {{"r" + std::to_string(rng() % 3), std::to_string(r)}};
      if (rng() % 5 == 0) spec["env"] = {rng() % (r + 1) + 1, rng() % (r + 1) + 1};
      specs.push_back(std::move(spec));
    }
    s.add(std::move(specs));
  }
  return s;
}

// A twin exactly `distance` events after the event it folds into.
Stream at_distance(int distance) {
  Stream s{"distance " + std::to_string(distance), {}};
  s.add(Value::parse(R"([{"key": "a"}])"));
  s.fillers(distance - 1);
  s.add(Value::parse(R"([{"key": "a", "client": "c", "refs": {"r": "x"}, "env": [90]}])"));
  s.fillers(300);
  return s;
}

// The last twin that can still fold, far back, right before the key is forgotten; then the key
// once more, now a new event.
Stream at_the_key_window() {
  Stream s{"key window", {}};
  s.add(Value::parse(R"([{"key": "a", "refs": {"r": "first"}}])"));
  s.fillers(300);
  for (std::size_t k = 1; k < kKeyWindow; ++k) {
    s.add(Value::array({Value{{"key", "b" + std::to_string(k)}}}));
  }
  s.add(Value::parse(R"([{"key": "a", "client": "late", "refs": {"r": "x", "s": "y"}}])"));
  s.add(Value::parse(R"([{"key": "c"}, {"key": "a", "client": "new"}])"));
  s.fillers(300);
  s.add(Value::parse(R"([{"key": "a", "env": [1]}])"));
  return s;
}

TEST(FinalEvents, FoldsWhatKeepingEveryEventWholeFolds) {
  std::vector<Stream> streams = {random_stream(1), random_stream(2), at_the_key_window()};
  for (int d : {255, 256, 257, 258}) streams.push_back(at_distance(d));
  int late = 0;
  int forgotten = 0;
  for (const Stream& stream : streams) {
    testkit::TempDir dir;
    const Whole whole(stream);
    late += whole.late_folds;
    forgotten += whole.forgotten;
    auto events = derive_final(whole, stream, dir.path() / "folds");
    ASSERT_TRUE(events.ok()) << stream.name << ": " << events.error().to_string();
    ASSERT_EQ(events->size(), whole.events.size()) << stream.name;
    for (std::size_t i = 0; i < events->size(); ++i) {
      ASSERT_EQ((*events)[i], whole.events[i]) << stream.name << ", event " << i + 1;
    }
  }
  // The streams did reach past both windows.
  EXPECT_GT(late, 100);
  EXPECT_GT(forgotten, 100);
}

// The machine's file operations, except that writing the spill finds the disk full, or
// reading it back fails.
class FailingSpill : public testkit::ForwardingFileOps {
 public:
  enum class Step { None, Write, Read };
  explicit FailingSpill(Step step) : step_(step) {}

  Result<std::size_t> write(platform::File& f, std::string_view bytes) override {
    if (step_ == Step::Write) return platform::io_error(ENOSPC);
    return ForwardingFileOps::write(f, bytes);
  }
  Result<std::size_t> read(platform::File& f, char* data, std::size_t size) override {
    if (step_ == Step::Read) return platform::io_error(EIO);
    return ForwardingFileOps::read(f, data, size);
  }

 private:
  Step step_;
};

TEST(FinalEvents, TheSpillIsRemovedAndItsFailuresAreErrors) {
  const Stream stream = at_distance(400);
  const Whole whole(stream);
  ASSERT_EQ(whole.late_folds, 1);
  testkit::TempDir dir;
  const fs::path spill = dir.path() / "bundle.tar.partial.folds";
  struct Case {
    FailingSpill::Step step;
    int code;
    const char* context;
  };
  for (const Case& c :
       {Case{FailingSpill::Step::None, 0, ""}, Case{FailingSpill::Step::Write, ENOSPC, "writing "},
        Case{FailingSpill::Step::Read, EIO, "reading "}}) {
    FailingSpill ops(c.step);
    auto events = derive_final(whole, stream, spill, ops);
    EXPECT_FALSE(fs::exists(spill)) << c.context;
    if (c.step == FailingSpill::Step::None) {
      ASSERT_TRUE(events.ok()) << events.error().to_string();
      EXPECT_EQ(*events, whole.events);
      continue;
    }
    ASSERT_FALSE(events.ok()) << c.context;
    EXPECT_EQ(platform::io_error_code(events.error()), c.code);
    EXPECT_NE(events.error().to_string().find(c.context + spill.string()), std::string::npos)
        << events.error().to_string();
  }
}

}  // namespace
}  // namespace vq::derive
