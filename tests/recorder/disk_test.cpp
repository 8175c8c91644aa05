#include "recorder/intake/disk.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "fixture.hpp"
#include "platform/files.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/intake/spool.hpp"
#include "support/modes.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;

class DiskLossTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    session::SessionRecord r = make_record();
    r.observers.clear();
    save(r);
    fs::create_directories(spool_dir());
  }

  fs::path spool_dir() const { return session::paths::spool_file(home, id).parent_path(); }

  void mark(const std::string& rest) {
    testing::write_file(spool_dir() / (id + ".lost-" + rest), "");
  }

  std::vector<std::string> disk_details() const {
    std::vector<std::string> out;
    for (const auto& e : journal()) {
      if (e.payload.is_object() && e.payload.value("kind", "") == "session.health" &&
          e.payload["data"].value("observer", "") == "disk") {
        EXPECT_EQ(e.payload["data"]["status"], "degraded");
        out.push_back(e.payload["data"].value("detail", ""));
      }
    }
    return out;
  }

  std::size_t marks_left() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(spool_dir())) {
      n += entry.path().filename().string().starts_with(id + ".lost-");
    }
    return n;
  }
};

// Senders' marks and a span the recorder marked before it ended: one record once the journal
// takes records, with the whole span and the lines counted; the marks go, and a second look says
// nothing more. A name that is no mark is left alone.
TEST_F(DiskLossTest, MarksAreReportedOnceWithTheirSpanAndCount) {
  const std::int64_t t0 = 1'800'000'000LL * 1'000'000'000LL;
  mark(std::to_string(t0 + 2'000'000'000) + "-120-ab12");
  mark(std::to_string(t0) + "-span-cd34");
  mark(std::to_string(t0 + 5'000'000'000) + "-80-ef56");
  mark("garbage");
  {
    RecorderState state = open();
    drain_spool(state);
    drain_spool(state);
    // The health table has it too, so `status` shows it.
    ASSERT_TRUE(state.health.contains("disk"));
    EXPECT_EQ(state.health.at("disk").status, schema::HealthStatus::Degraded);
  }
  const std::vector<std::string> details = disk_details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0],
            "the disk was full from 2027-01-15T08:00:00Z to 2027-01-15T08:00:05Z; at least 2 "
            "line(s) (200 bytes) could not be written and are lost; the recorder could not write "
            "its journal in that time");
  EXPECT_EQ(marks_left(), 1u);  // the name that is no mark
}

// A journal write that found no room leaves a span mark at once (the recorder may end before
// there is room again), and the span is reported on the next look.
TEST_F(DiskLossTest, TheRecordersOwnFailureIsMarkedAndReported) {
  {
    RecorderState state = open();
    note_write_failure(state, platform::io_error(EIO));
    EXPECT_EQ(marks_left(), 0u);
    note_write_failure(state, platform::io_error(ENOSPC).context("write journal"));
    EXPECT_EQ(marks_left(), 1u);
    drain_spool(state);
  }
  const std::vector<std::string> details = disk_details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].find("the disk was full from 2027-01-15T08:00:00Z to 2027-01-15T08:00:00Z; "
                            "no spooled line is known to be lost"),
            0u)
      << details[0];
  EXPECT_NE(details[0].find("the recorder could not write its journal"), std::string::npos);
  EXPECT_EQ(marks_left(), 0u);
}

// A full disk under a burst the journal's queue cannot hold: what the queue gave up is counted
// once, by the road's own record, and the disk's record of the span counts only the lines senders
// could not spool. The folder of its span mark is made private when missing.
TEST_F(DiskLossTest, WhatTheQueueGaveUpIsCountedOnceNotAgainByTheDisk) {
  fs::remove_all(spool_dir());
  pipeline::testing::FaultyFiles files;
  {
    RecorderState state = open(files);
    files.fail(pipeline::testing::Op::Write, ENOSPC, 1'000'000);
    const std::size_t waits = pipeline::QueueLimits{}.envelopes;
    ::testing::internal::CaptureStderr();
    for (std::size_t n = 0; n < waits + 4; ++n) ingest(state, hook(static_cast<int>(n)));
    EXPECT_EQ(testkit::permission_bits(spool_dir()).value_or(0700), 0700u);
    files.heal(pipeline::testing::Op::Write);
    ASSERT_TRUE(state.pipeline.tick().ok());
    take_journal_reports(state);
    drain_spool(state);
    (void)::testing::internal::GetCapturedStderr();
  }
  const std::vector<std::string> given_up = losses("append");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_TRUE(given_up[0].starts_with("gave up 4 record(s) (")) << given_up[0];
  const std::vector<std::string> details = disk_details();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_NE(details[0].find("; no spooled line is known to be lost; the recorder could not write "
                            "its journal in that time"),
            std::string::npos)
      << details[0];
}

// Lines that senders gave up on a spool file another process kept locked are counted in one
// "spool" loss record, and their marks go.
TEST_F(DiskLossTest, LinesGivenUpOnALockedSpoolAreRecorded) {
  const std::int64_t t0 = 1'800'000'000LL * 1'000'000'000LL;
  for (const std::string& rest :
       {std::to_string(t0 + 3'000'000'000) + "-30-ab12", std::to_string(t0) + "-12-cd34"}) {
    testing::write_file(spool_dir() / (id + ".lockedout-" + rest), "");
  }
  {
    RecorderState state = open();
    drain_spool(state);
    drain_spool(state);
    ASSERT_TRUE(state.health.contains("spool"));
    EXPECT_EQ(state.health.at("spool").status, schema::HealthStatus::Degraded);
  }
  EXPECT_EQ(losses("spool"),
            (std::vector<std::string>{"2 line(s) (42 bytes) could not be spooled between "
                                      "2027-01-15T08:00:00Z and 2027-01-15T08:00:03Z: the spool "
                                      "file stayed locked by another process"}));
  EXPECT_TRUE(disk_details().empty());
  EXPECT_TRUE(fs::is_empty(spool_dir()));
}

}  // namespace
}  // namespace vq::recorder
