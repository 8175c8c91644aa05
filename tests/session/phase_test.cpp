#include "session/phase.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "session/record.hpp"

namespace vq::session {
namespace {

using P = SessionPhase;

constexpr P kAll[] = {P::Claimed,   P::Consented, P::Provisioned, P::Armed,  P::Recording,
                      P::Finishing, P::Uploaded,  P::Cleaned,     P::Aborted};

time::Instant t(int64_t secs, uint32_t nanos = 0) {
  return time::Instant{secs, nanos};
}

SessionRecord record_in(P phase) {
  time::FixedClock clock(t(1000));
  SessionRecord r = SessionRecord::create("ses_1", schema::Manifest{}, "/x", clock);
  r.phase = phase;
  return r;
}

// Every pair of phases: the moves the table allows (besides staying), with their steps back.
TEST(PhaseTable, EveryMoveIsAllowedOrRefusedAsTheTableSays) {
  const std::map<P, std::set<P>> allowed = {
      {P::Claimed, {P::Consented, P::Aborted}},
      {P::Consented, {P::Provisioned, P::Aborted}},
      {P::Provisioned, {P::Armed, P::Aborted}},
      {P::Armed, {P::Provisioned, P::Recording, P::Finishing, P::Aborted}},
      {P::Recording, {P::Finishing, P::Aborted}},
      {P::Finishing, {P::Recording, P::Uploaded, P::Aborted}},
      {P::Uploaded, {P::Cleaned}},
      {P::Cleaned, {}},
      {P::Aborted, {P::Cleaned}},
  };
  for (P from : kAll) {
    for (P to : kAll) {
      SCOPED_TRACE(std::string(name(from)) + " -> " + std::string(name(to)));
      SessionRecord r = record_in(from);
      const auto history = r.history;
      time::FixedClock clock(t(2000, 250'000'000));
      auto moved = r.set_phase(to, clock);
      if (from == to) {
        EXPECT_TRUE(moved);
        EXPECT_EQ(r.history, history);  // staying appends nothing
      } else if (allowed.at(from).count(to)) {
        EXPECT_TRUE(moved);
        EXPECT_EQ(r.phase, to);
        ASSERT_EQ(r.history.size(), history.size() + 1);
        EXPECT_EQ(r.history.back(), (PhaseChange{to, t(2000, 250'000'000)}));
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message(), "session ses_1 cannot go from " +
                                               std::string(name(from)) + " to " +
                                               std::string(name(to)));
        EXPECT_EQ(moved.error().chain().size(), 1u);
        EXPECT_EQ(r.phase, from);
        EXPECT_EQ(r.history, history);
      }
      EXPECT_EQ(phase_move_allowed(from, to), from == to || allowed.at(from).count(to) == 1);
    }
  }
}

TEST(PhaseTable, NamesAndOrder) {
  std::string all;
  for (P p : kAll) all += std::string(name(p)) + " ";
  EXPECT_EQ(all,
            "claimed consented provisioned armed recording finishing uploaded cleaned aborted ");
  EXPECT_LT(P::Armed, P::Recording);
  EXPECT_LT(P::Finishing, P::Uploaded);
  EXPECT_EQ(name(ObserverStatus::Degraded), "degraded");
}

TEST(PhaseTable, AHistoryCanHoldAPhaseTwice) {
  SessionRecord r = record_in(P::Claimed);
  for (P p : {P::Consented, P::Provisioned, P::Armed, P::Provisioned, P::Armed, P::Recording,
              P::Finishing, P::Recording}) {
    ASSERT_TRUE(r.set_phase(p));
  }
  ASSERT_EQ(r.history.size(), 9u);
  EXPECT_EQ(r.history[2].phase, P::Provisioned);
  EXPECT_EQ(r.history[4].phase, P::Provisioned);
  EXPECT_EQ(r.history.back().phase, r.phase);
}

TEST(RemainingSecs, CountsWholeSecondsFromTheRecordingStart) {
  struct Case {
    std::string limit;
    double since_start;  // seconds from the recording start to "now"
    std::optional<int64_t> left;
  };
  const std::vector<Case> cases = {
      {"90m", 1800.5, 3600},
      {"90m", 5400.2, 0},
      {"90m", 5401, -1},
      {"90m", -2.5, 5402},
      {"1h30m", 0, 5400},
      {" 2h ", 59.9, 7141},
      {"0s", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"90", 10, std::nullopt},
      {"h1", 10, std::nullopt},
      {"1x", 10, std::nullopt},
      {"1m 2s", 10, std::nullopt},
      {"99999999999999999999s", 10, std::nullopt},
  };
  const time::Instant start = t(1'700'000'000, 0);
  for (const Case& c : cases) {
    SessionRecord r = record_in(P::Recording);
    r.manifest.time_limit = c.limit;
    r.recording_started_at = start;
    const auto now =
        time::add(start, std::chrono::nanoseconds(static_cast<int64_t>(c.since_start * 1e9)));
    EXPECT_EQ(r.remaining_secs(now), c.left) << c.limit << " at " << c.since_start;
  }
  SessionRecord not_started = record_in(P::Armed);
  not_started.manifest.time_limit = "90m";
  EXPECT_EQ(not_started.remaining_secs(start), std::nullopt);
}

TEST(ObserverLookup, FirstExactMatch) {
  SessionRecord r = record_in(P::Armed);
  r.observers.resize(3);
  r.observers[0].id = "shell";
  r.observers[1].id = "codex";
  r.observers[1].version = "first";
  r.observers[2].id = "codex";
  ASSERT_NE(r.observer("codex"), nullptr);
  EXPECT_EQ(r.observer("codex")->version, "first");
  r.observer("codex")->canary = true;
  EXPECT_TRUE(r.observers[1].canary);
  EXPECT_EQ(r.observer("Codex"), nullptr);
  EXPECT_EQ(r.observer("cod"), nullptr);
}

TEST(RecordStartFailure, StepsBackOnlyBeforeRecording) {
  time::FixedClock clock(t(3000));
  SessionRecord armed = record_in(P::Armed);
  armed.observers.resize(2);
  armed.error = "old";
  ASSERT_TRUE(armed.record_start_failure("self-test failed", clock));
  EXPECT_EQ(armed.phase, P::Provisioned);
  EXPECT_EQ(armed.history.back(), (PhaseChange{P::Provisioned, t(3000)}));
  EXPECT_TRUE(armed.observers.empty());
  EXPECT_EQ(armed.error, "self-test failed");

  SessionRecord consented = record_in(P::Consented);
  consented.observers.resize(1);
  const auto history = consented.history;
  ASSERT_TRUE(consented.record_start_failure("clone failed", clock));
  EXPECT_EQ(consented.phase, P::Consented);
  EXPECT_EQ(consented.history, history);
  EXPECT_TRUE(consented.observers.empty());
  EXPECT_EQ(consented.error, "clone failed");

  SessionRecord started = record_in(P::Armed);
  started.recording_started_at = t(2999);
  for (SessionRecord r : {record_in(P::Recording), record_in(P::Aborted), started}) {
    r.observers.resize(1);
    const SessionRecord before = r;
    auto failed = r.record_start_failure("late", clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "session ses_1 already started recording");
    EXPECT_EQ(r, before);
  }
}

}  // namespace
}  // namespace vq::session
