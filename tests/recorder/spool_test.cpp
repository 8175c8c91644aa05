#include "recorder/spool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "fixture.hpp"
#include "pipeline/journal_fixture.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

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

TEST_F(SpoolDrain, AnOversizedFileIsKeptAsideUnread) {
  testing::write_file(spool(), line(1) + "\n");
  fs::resize_file(spool(), kSpoolLimit + 1);
  ::testing::internal::CaptureStderr();
  {
    RecorderState state = open();
    drain_spool(state);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("first: spool file of 268435457 bytes (over 268435456)"), std::string::npos)
      << log;
  EXPECT_TRUE(journalled_numbers().empty());
  std::vector<fs::path> left = spool_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].native().starts_with(id + ".draining")) << left[0];
  EXPECT_NE(left[0].native().find(".kept-"), std::string::npos) << left[0];
  EXPECT_EQ(fs::file_size(spool().parent_path() / left[0]), kSpoolLimit + 1);
}

TEST_F(SpoolDrain, ADrainingFileLeftByADeadRecorderIsTakenFirst) {
  testing::write_file(draining_path(spool(), 999999), line(1) + "\n" + line(2) + "\n");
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
  int writer = ::open(spool().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  {
    RecorderState state = open();
    std::thread drain([&] { drain_spool(state); });
    std::this_thread::sleep_for(100ms);
    const std::string late = line(2) + "\n";
    ASSERT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ::close(writer);  // unlocks
    drain.join();
  }
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2}));
}

TEST_F(SpoolDrain, AFileAWriterKeepsLockedWaitsForTheNextDrain) {
  testing::write_file(spool(), line(1) + "\n");
  int writer = ::open(spool().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  RecorderState state = open();
  drain_spool(state);
  EXPECT_TRUE(journalled_numbers().empty());
  ::close(writer);
  drain_spool(state);
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1}));
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(SpoolDrain, TheDrainingFileGoesOnlyOnceTheJournalIsFlushed) {
  pipeline::testing::FaultyFiles files;
  Services s = services();
  s.journal_env.files = &files;
  auto state = open_state(home, id, s);
  ASSERT_TRUE(state.ok());
  testing::write_file(spool(), line(1) + "\n");
  files.fail(pipeline::testing::Op::Sync, EIO, 1);
  ::testing::internal::CaptureStderr();
  drain_spool(*state);
  (void)::testing::internal::GetCapturedStderr();
  const fs::path own = draining_path(spool(), ::getpid());
  EXPECT_TRUE(fs::exists(own));

  // The next drain takes a new spool file, does not read the waiting one again, and deletes it
  // once a flush succeeds.
  testing::write_file(spool(), line(2) + "\n");
  drain_spool(*state);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1}));
  drain_spool(*state);
  EXPECT_EQ(journalled_numbers(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(spool_files().empty());
}

}  // namespace
}  // namespace vq::recorder
