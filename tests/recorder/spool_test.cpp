#include "recorder/intake/spool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fixture.hpp"
#include "observers/normalizers/lib.hpp"
#include "pipeline/journal_fixture.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "recorder/intake/intake.hpp"
#include "replay/replay.hpp"
#include "session/delivery.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// A writer's open of the spool file that holds its lock, as a hook holds it for one append.
platform::File locked_writer(const fs::path& file) {
  auto opened = platform::real_file_ops().open(file, platform::OpenMode::kAppendCreate);
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (!opened) return {};
  auto taken = platform::try_lock(*opened);
  EXPECT_TRUE(taken && *taken);
  return std::move(*opened);
}

class SpoolDrain : public testing::SessionFixture {
 protected:
  void SetUp() override {
    session::SessionRecord r = make_record();
    r.observers.clear();
    save(r);
  }

  fs::path spool() const { return session::paths::spool_file(home, id); }

  static std::string line(int n, std::optional<std::string> session = std::nullopt) {
    return hook(n, std::move(session)).to_json();
  }

  std::vector<int> journalled_numbers() const {
    std::vector<int> out;
    for (const auto& e : journal()) {
      if (e.source == "shell") out.push_back(e.payload["n"].get<int>());
    }
    return out;
  }

  // drain_spool on a clock that moves only through the drain's own waits, each stepped at once.
  static DrainLeft drain_stepped(RecorderState& state, wait::ManualClock& steady) {
    std::atomic<bool> done = false;
    DrainLeft left;
    std::thread drain([&] {
      left = drain_spool(state);
      done = true;
    });
    while (!done) {
      if (const auto pause = steady.next_wait(std::chrono::milliseconds(5))) steady.advance(*pause);
    }
    drain.join();
    return left;
  }

  std::vector<fs::path> spool_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool().parent_path(), ec)) {
      out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SpoolDrain, GoodLinesInFileOrderEachBadLineRefusedAlone) {
  const std::string other(80, 'x');
  testing::write_file(spool(), line(1) + "\n" + "   \n" + line(2, id) + "\r\n" +
                                   line(3, "ses_" + other) + "\n" + "{\"v\":1,\n" +
                                   "{\"s\":\"\xff\"}\n" + line(4));
  ::testing::internal::CaptureStderr();
  {
    RecorderState state = open();
    drain_spool(state);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2, 4}));
  const std::string first = "envelope for session ses_" + std::string(60, 'x');
  EXPECT_NE(log.find("drained 3 spooled envelopes"), std::string::npos) << log;
  EXPECT_NE(log.find("spool: 3 spooled line(s) rejected; first: " + first + "\n"),
            std::string::npos)
      << log;
  std::vector<schema::Envelope> j = journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back().payload,
            (Value{{"kind", "session.health"},
                   {"data",
                    {{"observer", "spool"},
                     {"status", "degraded"},
                     {"detail", "3 spooled line(s) rejected; first: " + first}}}}));
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(SpoolDrain, RefusalTexts) {
  struct Case {
    std::string content;
    std::string first;
  };
  const Case cases[] = {
      {"{\"v\":1,\n", "not an envelope (Eof at column 7)"},
      {"not json\n", "not an envelope (Syntax at column 2)"},
      {"{\"v\":1}\n", "not an envelope (Data at column 7)"},
      {line(1, "ses_o.ther/é") + "\n", "envelope for session ses_o_ther__"},
  };
  for (const Case& c : cases) {
    testing::write_file(spool(), c.content);
    ::testing::internal::CaptureStderr();
    {
      RecorderState state = open();
      drain_spool(state);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("first: " + c.first + "\n"), std::string::npos) << log;
  }
}

TEST_F(SpoolDrain, NoSpoolFileNoLogNoEvent) {
  ::testing::internal::CaptureStderr();
  {
    RecorderState state = open();
    drain_spool(state);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(journal().empty());
}

TEST_F(SpoolDrain, ADirectoryInPlaceOfTheSpoolIsRefused) {
  fs::create_directories(spool());
  ::testing::internal::CaptureStderr();
  {
    RecorderState state = open();
    drain_spool(state);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("spool: 1 spooled line(s) rejected; first: spool entry is not a regular file"),
            std::string::npos)
      << log;
  EXPECT_TRUE(spool_files().empty());
}

// A file past any size is taken in a piece at a time; a line longer than any sender writes (runs
// of zeros here, left sparse on disk) is refused as one line and the lines after it go on.
TEST_F(SpoolDrain, AFileOfAnySizeIsTakenInAndOverlongLinesAloneAreRefused) {
  const std::string first = line(1) + "\n";
  testing::write_file(spool(), first);
  const std::uint64_t long_end = kMaxSpoolLine + 5'000'000;
  fs::resize_file(spool(), long_end);
  auto append = [&](const std::string& text) {
    auto f = platform::real_file_ops().open(spool(), platform::OpenMode::kAppendCreate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(platform::write_all(platform::real_file_ops(), *f, text));
  };
  append("\n" + line(2) + "\n");
  // Just over the limit, its line feed in the same read that passes the limit.
  fs::resize_file(spool(), fs::file_size(spool()) + kMaxSpoolLine + 10);
  append("\n" + line(3) + "\n");
  fs::resize_file(spool(), 300'000'000);
  append("\n" + line(4));
  ::testing::internal::CaptureStderr();
  {
    RecorderState state = open();
    drain_spool(state);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(log.find("spool: 3 spooled line(s) rejected; first: spool line of " +
                     std::to_string(long_end - first.size()) + " bytes (over 41943040)\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(SpoolDrain, ADrainingFileLeftByADeadRecorderIsTakenFirst) {
  // The name an older version gave it.
  fs::path left = spool();
  left.replace_extension("draining999999");
  testing::write_file(left, line(1) + "\n" + line(2) + "\n");
  testing::write_file(spool(), line(3) + "\n");
  {
    RecorderState state = open();
    drain_spool(state);
  }
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(SpoolDrain, AWriterThatOpenedTheFileBeforeTheTakeoverLosesNothing) {
  testing::write_file(spool(), line(1) + "\n");
  // A writer that opened and locked the spool file just before the recorder renamed it.
  platform::File writer = locked_writer(spool());
  ASSERT_TRUE(writer.is_open());
  {
    RecorderState state = open();
    wait::ManualClock steady;
    state.services.steady = &steady;
    std::thread drain([&] { drain_spool(state); });
    // The drain has taken the file over and waits for the writer's lock: it asks again soon.
    EXPECT_EQ(steady.next_wait(), std::optional<wait::Duration>(1ms));
    const std::string late = line(2) + "\n";
    EXPECT_TRUE(platform::write_all(platform::real_file_ops(), writer, late));
    writer = platform::File();  // unlocks
    steady.advance(1ms);
    drain.join();
  }
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2}));
}

TEST_F(SpoolDrain, AFileAStoppedWriterKeepsLockedHoldsUpNothingAndIsTakenOnceReleased) {
  testing::write_file(spool(), line(1) + "\n");
  // A writer that stopped while it held the lock.
  platform::File writer = locked_writer(spool());
  ASSERT_TRUE(writer.is_open());
  RecorderState state = open();
  wait::ManualClock steady;
  state.services.steady = &steady;
  DrainLeft left = drain_stepped(state, steady);
  EXPECT_TRUE(journalled_numbers().empty());
  EXPECT_EQ(left.lines, 1u);
  EXPECT_EQ(left.files, 1u);
  // Lines spooled meanwhile go to a fresh spool file, which is taken over and drained all the
  // same, again and again.
  for (int n : {2, 3}) {
    testing::write_file(spool(), line(n) + "\n");
    left = drain_stepped(state, steady);
    EXPECT_EQ(left.lines, 1u);
  }
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{2, 3}));
  writer = platform::File();
  left = drain_stepped(state, steady);
  EXPECT_EQ(left.lines, 0u);
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{2, 3, 1}));
  EXPECT_TRUE(spool_files().empty());
}

// Writers that find the spool file locked by one whose write stalls (it holds the lock and adds
// nothing) do not give their lines up: past its wait each writes a spool file of its own, which
// the drain takes in like the others, every line once.
TEST_F(SpoolDrain, WritersBehindAStalledWriteLoseNothingAndEachLineIsJournalledOnce) {
  RecorderState state = open();
  testing::write_file(spool(), line(0) + "\n");
  platform::File stalled = locked_writer(spool());
  ASSERT_TRUE(stalled.is_open());
  wait::ManualClock clock;
  constexpr int kWriters = 16;
  std::atomic<int> done{0}, spooled{0};
  std::vector<std::thread> writers;
  for (int n = 1; n <= kWriters; ++n) {
    writers.emplace_back([&, n] {
      spooled += session::spool_line(home, id, line(n), clock) ? 1 : 0;
      ++done;
    });
  }
  while (done < kWriters) {
    if (const auto pause = clock.next_wait(std::chrono::milliseconds(5))) clock.advance(*pause);
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(spooled, kWriters);
  stalled = platform::File();  // its write ends
  drain_spool(state);
  std::vector<int> got = journalled_numbers();
  std::sort(got.begin(), got.end());
  std::vector<int> want(kWriters + 1);
  for (int n = 0; n <= kWriters; ++n) want[n] = n;
  EXPECT_EQ(got, want);
  EXPECT_TRUE(spool_files().empty());
  // A drain that runs again finds nothing more.
  drain_spool(state);
  EXPECT_EQ(journalled_numbers().size(), want.size());
}

// Lines stamped after the session's end are set aside, not journalled as its work; their count
// is on disk in the journal before the file that held them goes, so a recorder that dies then
// (as one may while its finish waits) leaves them counted.
TEST_F(SpoolDrain, LinesAfterTheEndAreCountedOnDiskBeforeTheirFileGoes) {
  session::SessionRecord r = make_record();
  r.observers.clear();
  r.manifest.time_limit = "1m";
  r.recording_started_at = time::add(clock.now(), std::chrono::seconds(-100));  // ended 40 s ago
  save(r);
  std::string lines;
  for (int n = -70; n < -60; ++n) lines += line(n) + "\n";  // within the time
  for (int n = 0; n < 5; ++n) lines += line(n) + "\n";      // after it
  testing::write_file(spool(), lines);
  {
    RecorderState state = open();
    drain_spool(state);
    EXPECT_TRUE(spool_files().empty());
    // Gone here without a finish: only what is on disk counts.
  }
  EXPECT_EQ(journalled_numbers().size(), 10u);
  const std::vector<std::string> set_aside = losses("end");
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_TRUE(set_aside[0].starts_with("set aside 5 record(s) stamped after the session's end"))
      << set_aside[0];
  EXPECT_TRUE(set_aside[0].ends_with(": 5 from shell")) << set_aside[0];
}

TEST_F(SpoolDrain, AWholeDrainWaitsForALockThatIsReleasedWithinItsPatience) {
  testing::write_file(spool(), line(1) + "\n");
  platform::File writer = locked_writer(spool());
  ASSERT_TRUE(writer.is_open());
  RecorderState state = open();
  wait::ManualClock steady;
  state.services.steady = &steady;
  const wait::TimePoint start = steady.now();
  std::atomic<bool> done = false;
  DrainLeft left{99, 99, {}};
  std::thread drain([&] {
    left = drain_spool(state, 60s);
    done = true;
  });
  // Every wait of the drain is stepped through; the writer lets go 1.5 s in.
  wait::Duration longest{0};
  while (!done) {
    const std::optional<wait::Duration> pause = steady.next_wait(5ms);
    if (!pause) continue;
    longest = std::max(longest, *pause);
    if (writer.is_open() && steady.now() - start >= 1500ms) writer = platform::File();
    steady.advance(*pause);
  }
  drain.join();
  EXPECT_FALSE(writer.is_open());
  EXPECT_GE(steady.now() - start, 1500ms);
  EXPECT_LT(steady.now() - start, 3s);  // taken soon after the release, long before 60 s
  // Each file's lock is asked for with pauses that grow to 20 ms, rounds 100 ms apart.
  EXPECT_EQ(longest, 100ms);
  EXPECT_EQ(left.lines, 0u);
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1}));
}

TEST_F(SpoolDrain, TheDrainingFileGoesOnlyOnceTheJournalIsFlushed) {
  pipeline::testing::FaultyFiles files;
  RecorderState state = open(files);
  testing::write_file(spool(), line(1) + "\n");
  files.fail(pipeline::testing::Op::Sync, EIO, 1);
  ::testing::internal::CaptureStderr();
  drain_spool(state);
  (void)::testing::internal::GetCapturedStderr();
  std::vector<fs::path> waiting = spool_files();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].string().starts_with(id + ".draining")) << waiting[0];

  // The next drain flushes and deletes the waiting file without reading it again, then takes
  // a new spool file.
  testing::write_file(spool(), line(2) + "\n");
  drain_spool(state);
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(spool_files().empty());
}

// A drain cut short by a crash: the mark says how far the journal holds the file, and what was
// taken in after the mark is known by its delivery id (a line without one by its place); a
// temporary of a mark the crash left is removed with the file.
TEST_F(SpoolDrain, ADrainThatRunsAgainJournalsNothingTwice) {
  auto with_id = [](int n, const std::string& delivery) {
    schema::Envelope e = hook(n);
    e.meta = Value{{std::string(schema::kDeliveryIdKey), delivery}};
    return e.to_json();
  };
  fs::path left = spool();
  left.replace_extension("draining4242-0a0b0c0d");
  const std::string first = line(1) + "\n";
  testing::write_file(
      left, first + line(2) + "\n" + with_id(3, "00000000000000a3") + "\n" + line(4) + "\n");
  testing::write_file(drained_mark_path(left), std::to_string(first.size()));
  // The killed recorder was writing its next mark: its temporary goes with the file.
  fs::path torn_mark = drained_mark_path(left);
  torn_mark += ".tmp4242-7";
  testing::write_file(torn_mark, "12");
  {
    // The journal already holds line 3 (taken in after the mark) and line 2 under the id its
    // place gives it.
    RecorderState state = open();
    schema::Envelope two = hook(2);
    two.meta = Value{{std::string(schema::kDeliveryIdKey),
                      left.filename().string() + "@" + std::to_string(first.size())}};
    (void)ingest(state, std::move(two));
    (void)ingest(state, schema::Envelope::from_json_text(with_id(3, "00000000000000a3")).value());
  }
  {
    RecorderState state = open();
    drain_spool(state);
  }
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(spool_files().empty());
  // Line 4 came without an id and is journalled under its place.
  const std::vector<schema::Envelope> j = journal();
  ASSERT_FALSE(j.empty());
  EXPECT_TRUE(j.back().delivery_id().value_or("").starts_with(left.filename().string() + "@"));
}

// Failures of the drain's own file steps, each injected through the recorder's file operations:
// whatever fails, no spooled line is lost and none is journalled twice.
using pipeline::testing::FaultyFiles;
using pipeline::testing::Op;

// A spool file the drain cannot open is kept aside whole, and what it holds is a loss in the
// recording: a "spool" record naming the file and its lines, which replay reports.
TEST_F(SpoolDrain, ASpoolFileThatCannotBeOpenedIsKeptAsideAndItsLossRecorded) {
  for (const int error : {EMFILE, EACCES, EIO}) {
    SCOPED_TRACE(std::strerror(error));
    id = "ses_open" + std::to_string(error);
    SetUp();
    FaultyFiles files;
    RecorderState state = open(files);
    const std::string bytes = line(1) + "\n\n" + line(2) + "\n";
    testing::write_file(spool(), bytes);
    files.fail(Op::OpenRegular, error);
    ::testing::internal::CaptureStderr();
    drain_spool(state);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(journalled_numbers().empty());
    const auto mine = [&] {
      std::vector<fs::path> out = spool_files();
      std::erase_if(out, [&](const fs::path& p) { return !p.string().starts_with(id + "."); });
      return out;
    };
    const std::vector<fs::path> left = mine();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].string().starts_with(id + ".draining")) << left[0];
    EXPECT_TRUE(left[0].string().ends_with(".aside-1")) << left[0];
    const fs::path kept = spool().parent_path() / left[0];
    EXPECT_EQ(testing::read_file(kept), bytes);
    const std::vector<std::string> recorded = losses("spool");
    ASSERT_EQ(recorded.size(), 1u);
    const std::string& detail = recorded[0];
    EXPECT_TRUE(detail.starts_with(
        "2 spooled line(s) in " + kept.string() +
        " could not be taken in (it could not be opened: " + std::strerror(error)))
        << detail;
    EXPECT_TRUE(detail.ends_with("); the file is kept")) << detail;
    EXPECT_NE(log.find("spool: " + detail), std::string::npos) << log;
    // Later drains leave it alone.
    drain_spool(state);
    EXPECT_EQ(mine(), left);
    EXPECT_EQ(losses("spool").size(), 1u);

    replay::Replay replay(observers::lib::normalizers());
    std::istringstream in(testing::read_file(session_dir() / "journal.ndjson"));
    for (std::string text; std::getline(in, text);) {
      auto record = schema::JournalRecord::from_json_text(text);
      ASSERT_TRUE(record.ok()) << text;
      replay.add(std::move(*record));
    }
    std::vector<std::string> said;
    for (const replay::ReplaySignal& signal : replay.finish().signals) {
      if (signal.kind == "spool_rejected") said.push_back(signal.detail);
    }
    EXPECT_EQ(said, std::vector<std::string>{detail});
  }
}

TEST_F(SpoolDrain, ASpoolFileThatCannotBeTakenOverWaitsForTheNextDrain) {
  FaultyFiles files;
  RecorderState state = open(files);
  testing::write_file(spool(), line(1) + "\n");
  files.fail(Op::Rename, EACCES);
  ::testing::internal::CaptureStderr();
  drain_spool(state);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("spool: cannot take over " + spool().string() + ": "), std::string::npos)
      << log;
  EXPECT_TRUE(journalled_numbers().empty());
  EXPECT_EQ(spool_files(), std::vector<fs::path>{spool().filename()});
  drain_spool(state);
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1}));
  EXPECT_TRUE(spool_files().empty());
}

// A read that fails once (a transient error) sets nothing aside: the next round reads the file
// again from its mark, takes the rest in and removes it, each line journalled once.
TEST_F(SpoolDrain, AReadThatFailsOnceIsTriedAgainInTheNextRound) {
  FaultyFiles files;
  RecorderState state = open(files);
  testing::write_file(spool(), line(1) + "\n" + line(2) + "\n");
  // The first read has both lines; the one that would find the end fails.
  files.fail(Op::Read, EIO, 1, /*skip=*/1);
  ::testing::internal::CaptureStderr();
  drain_spool(state);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" failed"), std::string::npos) << log;
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(spool_files().empty());
  EXPECT_TRUE(losses("spool").empty());
}

TEST_F(SpoolDrain, AReadThatFailsAgainKeepsWhatWasTakenAndTheFileAside) {
  FaultyFiles files;
  RecorderState state = open(files);
  const std::string bytes = line(1) + "\n" + line(2) + "\n";
  testing::write_file(spool(), bytes);
  // The first read has both lines; every one after it fails.
  files.fail(Op::Read, EIO, 1000, /*skip=*/1);
  ::testing::internal::CaptureStderr();
  drain_spool(state);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" failed"), std::string::npos) << log;
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2}));
  const std::vector<fs::path> left = spool_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].string().ends_with(".aside-1")) << left[0];
  EXPECT_EQ(testing::read_file(spool().parent_path() / left[0]), bytes);
  // Whether the journal holds every line of it cannot be read either: the loss is said.
  EXPECT_EQ(losses("spool").size(), 1u);
}

// The mark of a file's progress is written once a second while a long file is taken in; a full
// disk that cuts its write short leaves no mark and no temporary file, and the drain goes on.
TEST_F(SpoolDrain, AMarkThatTheDiskCannotHoldIsLeftOutAndTheDrainGoesOn) {
  FaultyFiles files;
  RecorderState state = open(files);
  wait::ManualClock steady;
  state.services.steady = &steady;
  std::string bytes;
  for (int n = 0; n < 1100; ++n) bytes += line(n) + "\n";
  testing::write_file(spool(), bytes);
  request_drain(state);
  drain_step(state);  // the first slice; no mark is due yet
  steady.advance(std::chrono::seconds(1));
  // The mark's temporary file is the next file created: its write finds the disk full half-way.
  files.partial_writes = true;
  files.before = [&](Op op) {
    if (op != Op::Open) return;
    files.before = nullptr;
    files.fail(Op::Write, ENOSPC);
  };
  ::testing::internal::CaptureStderr();
  drain_step(state);  // the second slice, then the mark
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("spool: "), std::string::npos) << log;
  EXPECT_NE(log.find(std::strerror(ENOSPC)), std::string::npos) << log;
  std::vector<fs::path> during = spool_files();
  ASSERT_EQ(during.size(), 1u) << "only the draining file: no mark, no temporary file";
  EXPECT_TRUE(during[0].string().starts_with(id + ".draining")) << during[0];

  while (drain_ready(state)) drain_step(state);
  std::vector<int> want(1100);
  for (int n = 0; n < 1100; ++n) want[n] = n;
  EXPECT_EQ(journalled_numbers(), want);
  EXPECT_TRUE(spool_files().empty());
}

}  // namespace
}  // namespace vq::recorder
