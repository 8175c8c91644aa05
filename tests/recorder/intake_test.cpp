#include "recorder/intake/intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "pipeline/journal_fixture.hpp"
#include "recorder/intake/spool.hpp"
#include "session/delivery.hpp"
#include "session/lib.hpp"
#include "support/file_ops.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;
using json::Value;
using schema::HealthStatus;

class Intake : public testing::SessionFixture {};

TEST_F(Intake, AFreshJournalStartsWithConsentStartAndTheObserversNotArmed) {
  session::SessionRecord r = make_record();
  r.consent = session::ConsentRecord{true,
                                     "ab12",
                                     {"claude-code", "shell"},
                                     time::Instant{1'700'000'000, 250'000'000},
                                     "We record."};
  save(r);
  {
    RecorderState state = open();
    emit_start_events(state);
    ASSERT_TRUE(state.pipeline.sync().ok());
  }
  std::vector<schema::Envelope> j = journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(
      j[0].payload,
      (Value{
          {"kind", "session.consent"},
          {"data",
           {{"accepted", true}, {"text_sha256", "ab12"}, {"observers", {"claude-code", "shell"}}}},
          {"text", "We record."},
          {"ts", "2023-11-14T22:13:20.250+00:00"}}));
  EXPECT_EQ(j[1].payload["kind"], "session.start");
  EXPECT_EQ(j[1].payload["data"]["profile"], "local");
  EXPECT_EQ(j[1].payload["data"]["cli_version"], "0.22.0");
  EXPECT_EQ(j[1].payload["data"]["platform"], session::lib::platform());
  // Beside the data, the workspace root the summary uses, for replay to summarise alike.
  EXPECT_EQ(j[1].payload["workspace_root"], pipeline::summary_root(workspace));
  // And that its touched files are keyed as this system compares paths.
  EXPECT_EQ(j[1].payload[std::string(pipeline::kFileKeysKey)], true);
  EXPECT_EQ(j[2].payload["data"],
            (Value{{"observer", "shell"}, {"status", "degraded"}, {"detail", "no zsh"}}));
  EXPECT_EQ(j[3].payload["data"],
            (Value{{"observer", "cursor"}, {"status", "failed"}, {"detail", "not found"}}));
  for (const auto& e : j) {
    EXPECT_EQ(e.source, "system");
    EXPECT_EQ(e.surface, schema::Surface::System);
    EXPECT_EQ(e.session, id);
  }

  // A restarted recorder writes the consent and the start again never, and the observers'
  // states as its start left them: an arming that failed on a restart is in the journal too.
  RecorderState again = open();
  emit_start_events(again);
  ASSERT_TRUE(again.pipeline.sync().ok());
  j = journal();
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[4].payload["data"], j[2].payload["data"]);
  EXPECT_EQ(j[5].payload["data"], j[3].payload["data"]);
}

TEST_F(Intake, WithoutConsentTheJournalStartsWithSessionStart) {
  session::SessionRecord r = make_record();
  r.observers.clear();
  save(r);
  {
    RecorderState state = open();
    emit_start_events(state);
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"session.start"}));
}

TEST_F(Intake, ACanaryBecomesACanaryEventAndMarksItsSource) {
  save(make_record());
  {
    RecorderState state = open();
    schema::Envelope canary = hook(1);
    canary.source = "claude-code";
    canary.surface = schema::Surface::Hook;
    canary.payload = Value{{"vantorque_canary", {{"n", 7}}}, {"other", "dropped"}};
    canary.meta = Value{{"k", "v"}};
    ingest(state, canary);
    EXPECT_EQ(state.canaries.at("claude-code"), clock.now());

    // Not canaries: the key only nested, and a payload that is no object.
    schema::Envelope nested = hook(2);
    nested.payload = Value{{"inner", {{"vantorque_canary", 1}}}};
    ingest(state, nested);
    schema::Envelope text = hook(3);
    text.payload = "vantorque_canary";
    ingest(state, text);
    EXPECT_EQ(state.canaries.size(), 1u);
  }
  std::vector<schema::Envelope> j = journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].source, "system");
  EXPECT_EQ(
      j[0].payload,
      (Value{{"kind", "session.canary"},
             {"data", {{"observer", "claude-code"}, {"surface", "hook"}, {"nonce", {{"n", 7}}}}}}));
  EXPECT_TRUE(j[0].meta.empty());
  EXPECT_EQ(j[1].source, "shell");
  EXPECT_EQ(j[2].payload, "vantorque_canary");
  EXPECT_EQ(j[1].session, id);  // filled in
}

// Each copy of a canary's line (the one offered live, the one spooled) carries its delivery id:
// the journal keeps it once, and only the first copy answers a self-test.
TEST_F(Intake, ACanaryIsJournalledOnceByItsDeliveryId) {
  save(make_record());
  schema::Envelope canary = hook(1);
  canary.source = "claude-code";
  canary.payload = Value{{"vantorque_canary", "n1"}};
  canary.meta = Value{{std::string(schema::kDeliveryIdKey), "d-1"}};
  {
    RecorderState state = open();
    ingest(state, canary);
    EXPECT_EQ(state.canary_nonces.at("claude-code"), std::vector<std::string>{"n1"});
    ingest(state, canary);
    EXPECT_EQ(state.canary_nonces.at("claude-code"), std::vector<std::string>{"n1"});
  }
  std::vector<schema::Envelope> j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].payload["data"]["nonce"], "n1");
  EXPECT_EQ(j[0].delivery_id(), std::optional<std::string_view>("d-1"));
  {
    // Nor does a restarted recorder take a spooled copy in again.
    RecorderState state = open();
    ingest(state, canary);
    EXPECT_FALSE(state.canary_nonces.contains("claude-code"));
  }
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(Intake, HealthEventsOnlyOnAChange) {
  save(make_record());
  {
    RecorderState state = open();
    health_event(state, "shell", HealthStatus::Degraded, "no zsh");  // as seeded
    health_event(state, "codex", HealthStatus::Failed, "gone");      // first entry
    health_event(state, "codex", HealthStatus::Failed, "gone");
    health_event(state, "codex", HealthStatus::Failed, "gone again");  // detail alone
    health_event(state, "codex", HealthStatus::Failed, std::nullopt);
    EXPECT_EQ(state.health.at("codex"), (ObserverHealth{HealthStatus::Failed, std::nullopt}));
  }
  std::vector<schema::Envelope> j = journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].payload["data"]["detail"], "gone");
  EXPECT_EQ(j[1].payload["data"]["detail"], "gone again");
  EXPECT_TRUE(j[2].payload["data"]["detail"].is_null());
}

TEST_F(Intake, AJournalThatRefusesTheAppendBecomesJournalHealth) {
  save(make_record());
  pipeline::testing::FaultyFiles files;
  Services s = services();
  s.journal_env.files = &files;
  auto state = open_state(home, id, s);
  ASSERT_TRUE(state.ok());
  files.fail(pipeline::testing::Op::Write, ENOSPC, 1);
  ::testing::internal::CaptureStderr();
  ingest(*state, hook(1));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state->health.count("journal"));
  const ObserverHealth& h = state->health.at("journal");
  EXPECT_EQ(h.status, HealthStatus::Failed);
  ASSERT_TRUE(h.detail);
  EXPECT_TRUE(h.detail->starts_with("journal i/o: ")) << *h.detail;
  EXPECT_NE(log.find("journal append failed: " + *h.detail), std::string::npos) << log;
}

TEST_F(Intake, AFlushThatFailsInsideAnAppendBecomesJournalHealth) {
  save(make_record());
  pipeline::testing::FaultyFiles files;
  wait::ManualClock mono;
  Services s = services();
  s.journal_env.files = &files;
  s.steady = &mono;
  auto state = open_state(home, id, s);
  ASSERT_TRUE(state.ok());
  files.fail(pipeline::testing::Op::Sync, EIO, 1);
  ::testing::internal::CaptureStderr();
  ingest(*state, hook(1));
  mono.advance(std::chrono::seconds(1));  // the next append finds the flush due
  ingest(*state, hook(2));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state->health.count("journal"));
  const ObserverHealth& h = state->health.at("journal");
  EXPECT_EQ(h.status, HealthStatus::Failed);
  ASSERT_TRUE(h.detail);
  EXPECT_TRUE(h.detail->starts_with("journal flush failed: ")) << *h.detail;
  EXPECT_NE(log.find(" " + *h.detail + "\n"), std::string::npos) << log;
  // Both records went in.
  EXPECT_EQ(state->pipeline.head().first, 2u);
}

TEST_F(Intake, AStopUnderAFullBacklogJournalsEveryLineOnceOrLogsItLost) {
  // Senders deliver 20 KiB envelopes the way the hook does while the recorder takes nothing in,
  // so no line is answered, its queue fills and senders give up waiting and spool; then the
  // recorder stops taking new work, takes in (and answers) what is on its way, and drains the
  // spool. Lines whose answer came too late are in both places: no envelope is journalled
  // twice, and what a sender was told was delivered is in the journal in the order it was sent.
  // A sender never waits longer than its bound for the spool file's lock: on a machine slow
  // enough for 16 senders to queue past it, a line is given up, and the delivery log says so.
  save(make_record());
  RecorderState state = open();
  const auto route = session::delivery_route(home, id);
  ASSERT_TRUE(route);
  auto server = ipc::serve(route->endpoint, ipc::Limits{.max_connections = 16,
                                                        .queue_lines = 32,
                                                        .line_bytes = 1 << 20,
                                                        .consumer_answers = true});
  ASSERT_TRUE(server) << server.error().to_string();
  state.pipe = std::move(*server);

  constexpr int kSenders = 16, kEach = 100;
  const std::string pad(20 << 10, 'q');
  std::atomic<int> spooled{0};
  std::vector<std::vector<int>> live(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        schema::Envelope e = hook(s * kEach + i);
        e.payload["pad"] = pad;
        if (session::deliver_envelope(*route, std::move(e))) {
          live[s].push_back(i);
        } else {
          ++spooled;
        }
      }
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (spooled.load() < 2 * kSenders && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  take_in_flight(state);
  for (auto& t : senders) t.join();
  drain_spool(state);

  EXPECT_GT(spooled.load(), 0);
  std::vector<int> count(kSenders * kEach, 0);
  std::vector<std::size_t> position(kSenders * kEach, 0);
  std::size_t at = 0;
  for (const schema::Envelope& e : journal()) {
    if (e.source != "shell") continue;
    const int n = e.payload["n"].get<int>();
    ++count[n];
    position[n] = at++;
  }
  std::size_t missing = 0;
  for (int n = 0; n < kSenders * kEach; ++n) {
    ASSERT_LE(count[n], 1) << "envelope " << n;
    if (count[n] == 0) ++missing;
  }
  for (int s = 0; s < kSenders; ++s) {
    for (std::size_t k = 0; k < live[s].size(); ++k) {
      ASSERT_EQ(count[s * kEach + live[s][k]], 1)
          << "delivered envelope " << s * kEach + live[s][k];
      if (k > 0) {
        EXPECT_LT(position[s * kEach + live[s][k - 1]], position[s * kEach + live[s][k]]);
      }
    }
  }
  // Every line missing from the journal is one the lock's bound gave up (a line given up whose
  // late answer came after all is journalled too, so there may be more of those).
  const fs::path log_file = session::paths::delivery_log(home);
  std::istringstream log(fs::exists(log_file) ? pipeline::testing::read_file(log_file) : "");
  std::size_t lost = 0;
  for (std::string line; std::getline(log, line); ++lost) {
    EXPECT_NE(line.find("was not delivered"), std::string::npos) << line;
    EXPECT_NE(line.find("the spool file stayed locked for"), std::string::npos) << line;
  }
  EXPECT_LE(missing, lost);
}

// A claude-code transcript line the scope cannot decide yet (its project folder only extends
// the workspace's name), with a delivery id.
schema::Envelope undecided(const fs::path& workspace, int n) {
  std::string name;
  for (char c : workspace.string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  schema::Envelope e;
  e.source = "claude-code";
  e.surface = schema::Surface::Transcript;
  e.received_at = time::Instant{1'800'000'000 + n, 0};
  e.payload = Value{{"sessionId", "s1"}, {"i", n}};
  e.meta = Value{{"file", "/h/.claude/projects/" + name + "-x/s1.jsonl"},
                 {std::string(schema::kDeliveryIdKey), "00000000000000b" + std::to_string(n)}};
  return e;
}

// The "SessionStart" hook that decides the conversation of the `undecided` lines: it belongs.
schema::Envelope deciding_start(const fs::path& workspace) {
  schema::Envelope start;
  start.source = "claude-code";
  start.surface = schema::Surface::Hook;
  start.received_at = time::Instant{1'800'000'010, 0};
  start.payload = Value{{"hook_event_name", "SessionStart"},
                        {"cwd", workspace.string()},
                        {"session_id", "s1"},
                        {"transcript_path", undecided(workspace, 1).meta["file"]}};
  return start;
}

// A pipe line the scope holds is kept in the intake file before its sender is told it is
// delivered; a recorder that dies before the decision loses nothing: the next takes the file in,
// the decision journals the line, and the file goes once nothing is held.
TEST_F(Intake, HeldLinesSurviveTheRecorderInTheIntakeFile) {
  save(make_record());
  const fs::path intake = session_dir() / "intake.ndjson";
  {
    RecorderState state = open();
    TakenLine taken = take_pipe_line(state, undecided(workspace, 1).to_json());
    EXPECT_TRUE(taken.kept);
    EXPECT_FALSE(taken.control);
    EXPECT_EQ(state.pipeline.scope().pending(), 1u);
    ASSERT_TRUE(fs::exists(intake));
    // Gone without deciding it.
  }
  RecorderState state = open();
  take_in_intake_file(state);
  take_in_intake_file(state);  // once per process
  EXPECT_EQ(state.pipeline.scope().pending(), 1u);
  EXPECT_TRUE(take_pipe_line(state, deciding_start(workspace).to_json()).kept);
  EXPECT_EQ(state.pipeline.scope().pending(), 0u);
  settle_intake_file(state);
  EXPECT_FALSE(fs::exists(intake));
  int transcripts = 0;
  for (const auto& e : journal()) transcripts += e.surface == schema::Surface::Transcript;
  EXPECT_EQ(transcripts, 1);
}

// An intake line that no longer reads as an envelope is kept byte for byte in intake.damaged
// and its loss journalled; the held line beside it stays held.
TEST_F(Intake, AnUnreadableIntakeLineIsSetAsideAndItsLossJournalled) {
  save(make_record());
  const fs::path intake = session_dir() / "intake.ndjson";
  const std::string bad = "{\"v\":1,\"source\":\"claude-code\",\"payl\r\n";
  const std::string content = "\n" + undecided(workspace, 1).to_json() + "\n" + bad;
  { std::ofstream(intake, std::ios::binary | std::ios::trunc) << content; }
  RecorderState state = open();
  take_in_intake_file(state);
  EXPECT_EQ(state.pipeline.scope().pending(), 1u);
  EXPECT_EQ(pipeline::testing::read_file(session_dir() / "intake.damaged"), bad);
  EXPECT_FALSE(fs::exists(session_dir() / "intake.damaged.pending"));
  // Rewritten to what is still held, without the line set aside.
  const std::string rewritten = pipeline::testing::read_file(intake);
  EXPECT_EQ(rewritten.find("\"payl\r"), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("\"i\":1,"), std::string::npos) << rewritten;
  EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 1) << rewritten;
  EXPECT_EQ(losses("intake"),
            std::vector<std::string>{
                "set aside 1 unreadable line(s) of intake.ndjson (" + std::to_string(bad.size()) +
                " bytes) in intake.damaged: line 3 (" +
                schema::Envelope::from_json_bytes(bad.substr(0, bad.size() - 2)).error().message() +
                ", " + std::to_string(bad.size()) + " bytes)"});
}

// An intake line longer than any the recorder writes is read past, not held: its loss is
// journalled, the lines around it are taken in, and the rewrite leaves it out.
TEST_F(Intake, AnIntakeLineTooLongToBeAnEnvelopeIsReadPastAndItsLossJournalled) {
  save(make_record());
  const fs::path intake = session_dir() / "intake.ndjson";
  const std::string huge(kMaxIntakeLine + 10, 'h');
  {
    std::ofstream(intake, std::ios::binary | std::ios::trunc)
        << undecided(workspace, 1).to_json() << "\n"
        << huge << "\n"
        << undecided(workspace, 2).to_json() << "\n";
  }
  RecorderState state = open();
  ::testing::internal::CaptureStderr();
  take_in_intake_file(state);
  settle_intake_file(state);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.pipeline.scope().pending(), 2u);
  EXPECT_EQ(losses("intake"),
            std::vector<std::string>{"dropped 1 line(s) of intake.ndjson (" +
                                     std::to_string(huge.size() + 1) + " bytes) longer than " +
                                     std::to_string(kMaxIntakeLine) +
                                     " bytes, which no record of the recorder's is"});
  std::string kept;
  for (int n : {1, 2}) {
    schema::Envelope e = undecided(workspace, n);
    e.session = id;
    kept += e.to_json() + "\n";
  }
  EXPECT_EQ(pipeline::testing::read_file(intake), kept);
}

// A recorder killed at any point while it sets an unreadable line aside (from that point on the
// disk takes nothing of it, as after a kill) leaves what the next recorder needs to have the
// line in intake.damaged once and its loss journalled once, after what was set aside before.
TEST_F(Intake, AKillWhileALineIsSetAsideLeavesItThereOnceAndCountedOnce) {
  using pipeline::testing::Op;
  const std::string bad = "{\"v\":1,\"source\":\"claude-code\",\"payl\n";
  const std::string earlier = "set aside before\n";
  bool killed = true;
  for (int at = 1; killed && at < 500; ++at) {
    SCOPED_TRACE(at);
    id = "ses_kill" + std::to_string(at);
    save(make_record());
    const fs::path intake = session_dir() / "intake.ndjson";
    const fs::path damaged = session_dir() / "intake.damaged";
    {
      std::ofstream(intake, std::ios::binary | std::ios::trunc)
          << undecided(workspace, 1).to_json() << "\n"
          << bad;
      std::ofstream(damaged, std::ios::binary | std::ios::trunc) << earlier;
    }
    pipeline::testing::FaultyFiles files;
    files.partial_writes = true;
    killed = false;
    {
      RecorderState state = open(files);
      int ops = 0;
      files.before = [&](Op) {
        if (++ops != at) return;
        killed = true;
        for (int op = 0; op <= static_cast<int>(Op::TryLockOpen); ++op) {
          files.fail(static_cast<Op>(op), EIO, 1 << 30);
        }
      };
      ::testing::internal::CaptureStderr();
      take_in_intake_file(state);
      (void)::testing::internal::GetCapturedStderr();
    }
    {
      RecorderState state = open();
      ::testing::internal::CaptureStderr();
      take_in_intake_file(state);
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_EQ(state.pipeline.scope().pending(), 1u);
    }
    EXPECT_EQ(pipeline::testing::read_file(damaged), earlier + bad);
    EXPECT_EQ(losses("intake").size(), 1u);
    EXPECT_FALSE(fs::exists(session_dir() / "intake.damaged.pending"));
    const std::string left = pipeline::testing::read_file(intake);
    EXPECT_EQ(left.find(bad), std::string::npos) << left;
  }
  EXPECT_FALSE(killed) << "the take-in never got to its end";
}

// Something other than a file where lines wait on their way to intake.damaged (a folder, a link)
// holds none of them and would stop every move there: it is moved aside and said, and the
// unreadable line is set aside as usual.
TEST_F(Intake, AnEntryPlantedWhereSetAsideLinesWaitIsMovedOutOfTheWay) {
  const std::string bad = "{\"v\":1,\"source\":\"claude-code\",\"payl\n";
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a link");
    id = folder ? "ses_plantdir" : "ses_plantlink";
    save(make_record());
    const fs::path pending = session_dir() / "intake.damaged.pending";
    if (folder) {
      fs::create_directories(pending);
    } else {
      std::error_code no_links;
      fs::create_symlink(tmp.path() / "elsewhere", pending, no_links);
      if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
    }
    { std::ofstream(session_dir() / "intake.ndjson", std::ios::binary) << bad; }
    {
      RecorderState state = open();
      ::testing::internal::CaptureStderr();
      take_in_intake_file(state);
      (void)::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(pipeline::testing::read_file(session_dir() / "intake.damaged"), bad);
    EXPECT_FALSE(fs::exists(fs::symlink_status(pending)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(pending.string() + ".aside-1")));
    const std::vector<std::string> set_aside = losses("intake");
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_TRUE(set_aside[0].starts_with("set aside 1 unreadable line(s)")) << set_aside[0];
    EXPECT_EQ(losses("recorder"),
              std::vector<std::string>{
                  "intake.damaged.pending was " + std::string(folder ? "a folder" : "a link") +
                  ", not a regular file; it was moved aside to " + pending.string() +
                  ".aside-1; it held no set-aside intake lines"});
  }
}

// A last intake line without its line feed is what a stop in the middle of its write leaves;
// its sender, never answered, spooled it. It is kept in intake.damaged and noted as a torn
// tail, not as a loss.
TEST_F(Intake, ATornLastIntakeLineIsKeptAndNotedAsTorn) {
  save(make_record());
  const fs::path intake = session_dir() / "intake.ndjson";
  const std::string torn = "{\"v\":1,\"source\":\"claude-code\",\"pay";
  {
    std::ofstream(intake, std::ios::binary | std::ios::trunc)
        << undecided(workspace, 1).to_json() << "\n"
        << torn;
  }
  RecorderState state = open();
  take_in_intake_file(state);
  EXPECT_EQ(pipeline::testing::read_file(session_dir() / "intake.damaged"), torn);
  std::vector<schema::Envelope> records;
  for (const auto& e : journal()) {
    if (e.payload.value("kind", "") == "session.health" &&
        e.payload["data"].value("observer", "") == "intake")
      records.push_back(e);
  }
  ASSERT_EQ(records.size(), 1u);
  const Value& data = records[0].payload["data"];
  EXPECT_EQ(data["torn_tail"], true);
  EXPECT_EQ(data["detail"], "kept the torn last line of intake.ndjson (" +
                                std::to_string(torn.size()) +
                                " bytes) in intake.damaged: its write was cut short before its "
                                "sender was answered, so the sender kept the line in the spool");
}

// A full queue pushes its oldest held records out to make room, which is no place to journal
// each one. The next settling of the intake file journals how many and whose, once, and only
// then does the file lose their lines.
TEST_F(Intake, HeldRecordsPushedOutOfAFullQueueAreCountedOnce) {
  save(make_record());
  RecorderState state = open();
  schema::Envelope codex;
  codex.source = "codex";
  codex.surface = schema::Surface::Hook;
  codex.received_at = time::Instant{1'800'000'000, 0};
  codex.payload = Value{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "c1"}};
  codex.meta = Value{{std::string(schema::kDeliveryIdKey), "00000000000000c1"}};
  EXPECT_TRUE(take_pipe_line(state, codex.to_json()).kept);
  const int limit = static_cast<int>(pipeline::Scope::kMaxPending);
  for (int n = 1; n <= limit + 1; ++n) {
    ASSERT_TRUE(take_pipe_line(state, undecided(workspace, n).to_json()).kept) << n;
  }
  EXPECT_EQ(state.pipeline.scope().pending(), pipeline::Scope::kMaxPending);
  EXPECT_TRUE(losses("scope").empty());
  settle_intake_file(state);
  settle_intake_file(state);
  EXPECT_EQ(losses("scope"),
            std::vector<std::string>{"dropped 2 held record(s) pushed out by newer ones at the "
                                     "limit of 10000 held, whose conversation no record had "
                                     "decided yet: 1 from claude-code, 1 from codex"});
  const std::string intake = pipeline::testing::read_file(session_dir() / "intake.ndjson");
  EXPECT_EQ(std::count(intake.begin(), intake.end(), '\n'), limit);
  EXPECT_EQ(intake.find("\"c1\""), std::string::npos);
  EXPECT_EQ(intake.find("\"i\":1,"), std::string::npos);
  EXPECT_NE(intake.find("\"i\":2,"), std::string::npos);
}

// Two copies of one delivery (its sender spooled the line too, as senders of a recorder that was
// killed do) count once: pushed out of the scope's full queue, and set aside after the end.
TEST_F(Intake, EachCountIsOfDistinctDeliveries) {
  save(make_record());
  RecorderState state = open();
  const std::string twice = undecided(workspace, 0).to_json();
  EXPECT_TRUE(take_pipe_line(state, twice).kept);
  EXPECT_TRUE(take_pipe_line(state, twice).kept);
  const int limit = static_cast<int>(pipeline::Scope::kMaxPending);
  for (int n = 1; n <= limit; ++n) {
    ASSERT_TRUE(take_pipe_line(state, undecided(workspace, n).to_json()).kept) << n;
  }
  settle_intake_file(state);
  EXPECT_EQ(losses("scope"),
            std::vector<std::string>{"dropped 1 held record(s) pushed out by newer ones at the "
                                     "limit of 10000 held, whose conversation no record had "
                                     "decided yet: 1 from claude-code"});

  ingest(state, system_envelope("session.end", Value{{"reason", "time_limit"}},
                                time::Instant{1'700'000'000, 0}));
  schema::Envelope late = hook(1);
  late.meta = Value{{std::string(schema::kDeliveryIdKey), "00000000000000e1"}};
  late.received_at = time::Instant{1'700'000'001, 0};
  EXPECT_TRUE(take_pipe_line(state, late.to_json()).kept);
  EXPECT_TRUE(take_pipe_line(state, late.to_json()).kept);
  ASSERT_TRUE(record_after_end(state));
  const std::vector<std::string> ends = losses("end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].starts_with("set aside 1 record(s) stamped after")) << ends[0];
}

// A recorder killed right after it journalled a count, before the intake file lost the lines it
// counts: the next one takes the file in again and counts none of them twice, neither the held
// record pushed out of the scope's full queue nor the line set aside after the session's end.
TEST_F(Intake, ACountJournalledBeforeAKillIsNotCountedAgainByTheNextRecorder) {
  save(make_record());
  const auto late = [] {
    schema::Envelope e = hook(1);
    e.meta = Value{{std::string(schema::kDeliveryIdKey), "00000000000000e1"}};
    e.received_at = time::Instant{1'900'000'001, 0};
    return e.to_json();
  };
  {
    RecorderState state = open();
    take_in_intake_file(state);
    state.pipeline.scope().limit_held(2, std::size_t{1} << 30);
    for (int n = 1; n <= 3; ++n) {
      ASSERT_TRUE(take_pipe_line(state, undecided(workspace, n).to_json()).kept) << n;
    }
    ASSERT_TRUE(record_scope_overflow(state));
    ingest(state, system_envelope("session.end", Value{{"reason", "time_limit"}},
                                  time::Instant{1'900'000'000, 0}));
    bool answered = false;
    EXPECT_TRUE(take_pipe_line(state, late(), [&] { answered = true; }).kept);
    EXPECT_TRUE(answered);  // in the intake file
    ASSERT_TRUE(record_after_end(state));
    // Killed here: the intake file still holds every line.
  }
  ASSERT_NE(pipeline::testing::read_file(session_dir() / "intake.ndjson").find("00000000000000e1"),
            std::string::npos);
  {
    RecorderState state = open();
    state.pipeline.scope().limit_held(2, std::size_t{1} << 30);
    take_in_intake_file(state);
    EXPECT_TRUE(take_pipe_line(state, late()).kept);  // its sender spooled it too
    ASSERT_TRUE(record_scope_overflow(state));
    ASSERT_TRUE(record_after_end(state));
    EXPECT_EQ(state.pipeline.scope().pending(), 2u);
  }
  const std::vector<std::string> scope = losses("scope");
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_TRUE(scope[0].starts_with("dropped 1 held record(s) pushed out")) << scope[0];
  const std::vector<std::string> ends = losses("end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].starts_with("set aside 1 record(s) stamped after")) << ends[0];
}

// When intake.damaged cannot be written (it cannot be opened, or a write stops partway as on a
// full disk), the unreadable line stays in the intake file through every rewrite, even one with
// nothing held, the record says so, and no part of it is left in intake.damaged. The next
// recorder that takes the file in sets it aside.
TEST_F(Intake, AnUnreadableLineThatCannotBeSetAsideStaysInTheIntakeFile) {
  const std::string bad = "{\"v\":1,\"source\":\"claude-code\",\"payl\n";
  const std::string why =
      schema::Envelope::from_json_bytes(bad.substr(0, bad.size() - 1)).error().message();
  const auto held = [&] {
    schema::Envelope e = undecided(workspace, 1);
    e.session = id;  // as the recorder fills it in
    return e.to_json() + "\n";
  };
  testing::IntakeDamagedFull refused;
  pipeline::testing::FaultyFiles cut;
  cut.partial_writes = true;
  struct Case {
    const char* session;
    platform::FileOps* files;
    std::function<void()> arm;  // just before the take-in
  };
  const Case cases[] = {
      {"ses_refused", &refused, [] {}},
      {"ses_cut", &cut, [&] { cut.fail(pipeline::testing::Op::Write, ENOSPC); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    id = c.session;
    save(make_record());
    const fs::path intake = session_dir() / "intake.ndjson";
    const fs::path damaged = session_dir() / "intake.damaged";
    { std::ofstream(intake, std::ios::binary | std::ios::trunc) << held() << bad; }
    {
      RecorderState state = open(*c.files);
      c.arm();
      take_in_intake_file(state);
      EXPECT_EQ(state.pipeline.scope().pending(), 1u);
      EXPECT_EQ(pipeline::testing::read_file(intake), held() + bad);
      EXPECT_EQ(fs::exists(damaged) ? fs::file_size(damaged) : 0u, 0u);
      ASSERT_TRUE(state.intake.rewrite({}));
      EXPECT_EQ(pipeline::testing::read_file(intake), bad);
    }
    std::vector<std::string> details = losses("intake");
    ASSERT_EQ(details.size(), 1u);
    const std::string counted = "1 unreadable line(s) of intake.ndjson (" +
                                std::to_string(bad.size()) + " bytes) in intake.damaged";
    EXPECT_TRUE(details[0].starts_with("could not set aside " + counted + " (")) << details[0];
    EXPECT_TRUE(
        details[0].ends_with("); they stay in intake.ndjson, to be tried again at the finish "
                             "or when the recorder next starts: line 2 (" +
                             why + ", " + std::to_string(bad.size()) + " bytes)"))
        << details[0];

    {
      RecorderState state = open();
      take_in_intake_file(state);
    }
    EXPECT_EQ(pipeline::testing::read_file(damaged), bad);
    EXPECT_FALSE(fs::exists(intake));
    details = losses("intake");
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[1], "set aside " + counted + ": line 1 (" + why + ", " +
                              std::to_string(bad.size()) + " bytes)");
  }
}

// A sender hears that its line is kept once the line is in the intake file, before the
// pipeline takes it. A recorder gone right after the answer leaves the line to the next one, which
// journals it; a restart before the file was settled journals nothing twice. A canary, which is
// journalled without its delivery id, and a line without one are answered once they are in.
TEST_F(Intake, ALineAnsweredAheadIsJournalledOnceWhateverBecomesOfTheRecorder) {
  save(make_record());
  const fs::path intake = session_dir() / "intake.ndjson";
  auto delivered = [](int n) {
    schema::Envelope e = hook(n);
    session::stamp_delivery_id(e);
    return e.to_json();
  };
  auto count = [&](int n) {
    int found = 0;
    for (const auto& e : journal()) found += e.payload.value("n", -1) == n;
    return found;
  };
  struct Gone {};
  {
    RecorderState state = open();
    take_in_intake_file(state);
    const std::string line = delivered(1);
    bool answered = false;
    EXPECT_THROW((void)take_pipe_line(state, line,
                                      [&] {
                                        answered = true;
                                        EXPECT_NE(pipeline::testing::read_file(intake).find(line),
                                                  std::string::npos);
                                        throw Gone{};
                                      }),
                 Gone);
    EXPECT_TRUE(answered);
  }
  {
    RecorderState state = open();
    take_in_intake_file(state);
    ASSERT_TRUE(state.pipeline.sync().ok());
    EXPECT_EQ(count(1), 1);
    bool answered = false;
    EXPECT_TRUE(take_pipe_line(state, delivered(2), [&] { answered = true; }).kept);
    EXPECT_TRUE(answered);
    ASSERT_TRUE(state.pipeline.sync().ok());
    EXPECT_EQ(count(2), 1);
    // Gone before the file was settled.
  }
  RecorderState state = open();
  take_in_intake_file(state);
  ASSERT_TRUE(state.pipeline.sync().ok());
  EXPECT_EQ(count(1), 1);
  EXPECT_EQ(count(2), 1);
  settle_intake_file(state);
  EXPECT_FALSE(fs::exists(intake));

  schema::Envelope canary = hook(3);
  canary.payload = Value{{std::string(kCanaryKey), "n3"}};
  session::stamp_delivery_id(canary);
  for (const std::string& line : {canary.to_json(), hook(4).to_json()}) {
    bool answered = false;
    EXPECT_TRUE(take_pipe_line(state, line, [&] { answered = true; }).kept) << line;
    EXPECT_FALSE(answered) << line;
  }
  EXPECT_FALSE(fs::exists(intake));
}

// The answer ahead is decided on the line as it stands, before its envelope is built; it must
// decide as the envelope would. Keys spelt with escapes, ids that are no string, repeated keys
// and canary keys below the payload's own are where a reading of the text could part from it.
TEST_F(Intake, ALineIsAnsweredAheadExactlyWhenItsEnvelopeWouldBe) {
  save(make_record());
  RecorderState state = open();
  take_in_intake_file(state);
  // hook(n) with `meta` and `payload` as given, in the order the envelope writes them.
  auto line = [](int n, const std::string& meta, const std::string& payload) {
    std::string text = hook(n).to_json();
    const std::size_t at = text.find(",\"payload\":");
    return text.substr(0, at) + ",\"meta\":" + meta + ",\"payload\":" + payload + "}";
  };
  auto id = [](int n) { return "\"vq_delivery\":\"d" + std::to_string(n) + "\""; };
  const struct {
    std::string line;
    bool ahead;
  } cases[] = {
      {line(1, "{" + id(1) + "}", R"({"n":1})"), true},
      {line(2, R"({"vq_deliv\u0065ry":"d2"})", R"({"n":2})"), true},
      {line(3, "{" + id(3) + "}", R"({"vantorque\u005fcanary":"c3","n":3})"), false},
      {line(4, "{" + id(4) + "}", R"({"n":4,"deeper":{"vantorque_canary":"c4"}})"), true},
      {line(5, R"({"vq_delivery":5})", R"({"n":5})"), false},
      // The envelope keeps the later of two ids: answered ahead once it is built.
      {line(6, "{" + id(6) + "," + id(60) + "}", R"({"n":6})"), true},
      {line(7, "{" + id(7) + "}", "[7]"), true},
      {line(8, "{}", R"({"n":8})"), false},
  };
  for (const auto& c : cases) {
    bool answered = false;
    EXPECT_TRUE(take_pipe_line(state, c.line, [&] { answered = true; }).kept) << c.line;
    EXPECT_EQ(answered, c.ahead) << c.line;
  }
  // A repeated "meta" is no envelope: dropped, and answered only by the caller.
  std::string twice = line(9, "{" + id(9) + "}", R"({"n":9})");
  twice.insert(1, "\"meta\":{" + id(90) + "},");
  ::testing::internal::CaptureStderr();
  bool answered = false;
  EXPECT_TRUE(take_pipe_line(state, twice, [&] { answered = true; }).kept);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ignoring malformed line"),
            std::string::npos);
  EXPECT_FALSE(answered);
  ASSERT_TRUE(state.pipeline.sync().ok());
  std::vector<int> journalled;
  for (const auto& e : journal()) {
    if (e.payload.is_object() && e.payload.contains("n")) journalled.push_back(e.payload["n"]);
  }
  EXPECT_EQ(journalled, (std::vector<int>{1, 2, 4, 5, 6, 8}));
}

// A line whose text allows the answer ahead is written to the intake file once: when that write
// fails, the sender is answered after the journal, and the write is not tried again once the
// envelope is built (which would answer it late, from a file the failure may have torn).
TEST_F(Intake, ALineWhoseWriteAheadFailedIsAnsweredAfterTheJournal) {
  save(make_record());
  // The intake file cannot be opened for appending the first time it is asked.
  struct FirstAppendFails : testkit::ForwardingFileOps {
    int appends = 0;
    Result<platform::File> open(const fs::path& path, platform::OpenMode how) override {
      if (path.filename() == "intake.ndjson" && how == platform::OpenMode::kAppendCreate &&
          ++appends == 1) {
        return platform::io_error(EIO);
      }
      return ForwardingFileOps::open(path, how);
    }
  } files;
  RecorderState state = open(files);
  take_in_intake_file(state);
  schema::Envelope e = hook(1);
  session::stamp_delivery_id(e);
  bool answered = false;
  EXPECT_TRUE(take_pipe_line(state, e.to_json(), [&] { answered = true; }).kept);
  EXPECT_FALSE(answered);
  EXPECT_EQ(files.appends, 1);
  EXPECT_FALSE(fs::exists(session_dir() / "intake.ndjson"));
  ASSERT_TRUE(state.pipeline.sync().ok());
  int journalled = 0;
  for (const auto& j : journal()) journalled += j.payload.value("n", -1) == 1;
  EXPECT_EQ(journalled, 1);
}

// While envelopes wait for a failing journal, a new pipe line is not taken: its sender keeps it
// in the spool; malformed lines and control requests count as taken.
TEST_F(Intake, APipeLineIsRefusedWhileTheJournalFails) {
  save(make_record());
  pipeline::testing::FaultyFiles files;
  RecorderState state = open(files);
  ::testing::internal::CaptureStderr();
  files.fail(pipeline::testing::Op::Write, ENOSPC, 1000);
  EXPECT_FALSE(take_pipe_line(state, hook(1).to_json()).kept);  // queued in memory only
  EXPECT_FALSE(take_pipe_line(state, hook(2).to_json()).kept);
  EXPECT_TRUE(take_pipe_line(state, "not json").kept);
  (void)::testing::internal::GetCapturedStderr();
  files.heal(pipeline::testing::Op::Write);
  ASSERT_TRUE(state.pipeline.tick().ok());
  EXPECT_TRUE(take_pipe_line(state, hook(3).to_json()).kept);
}

// A decision that releases held lines while the journal refuses appends: what the queue has no
// room for is set back, not given up, for the intake file keeps it; once the journal takes
// records again it is taken in from there, every line journalled once and no loss said, and only
// then does the intake file go.
TEST_F(Intake, HeldLinesTheQueueHasNoRoomForAreTakenInAgainFromTheIntakeFile) {
  save(make_record());
  pipeline::testing::FaultyFiles files;
  RecorderState state = open(files);
  constexpr int kHeld = 4400;
  for (int n = 0; n < kHeld; ++n) {
    ASSERT_TRUE(take_pipe_line(state, undecided(workspace, n).to_json()).kept) << n;
  }
  ASSERT_EQ(state.pipeline.scope().pending(), std::size_t{kHeld});
  ::testing::internal::CaptureStderr();
  files.fail(pipeline::testing::Op::Write, EIO, 1'000'000);
  EXPECT_FALSE(take_pipe_line(state, deciding_start(workspace).to_json()).kept);
  const std::size_t waiting = state.pipeline.unjournalled();
  EXPECT_EQ(waiting, pipeline::QueueLimits{}.envelopes);
  EXPECT_TRUE(state.pipeline.has_set_back());
  // Nothing may leave the intake file while the journal refuses.
  settle_intake_file(state);
  EXPECT_TRUE(fs::exists(session_dir() / "intake.ndjson"));
  files.heal(pipeline::testing::Op::Write);
  ASSERT_TRUE(state.pipeline.tick().ok());
  settle_intake_file(state);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(session_dir() / "intake.ndjson"));
  EXPECT_FALSE(state.pipeline.has_set_back());

  EXPECT_TRUE(losses("append").empty());
  std::vector<int> seen(kHeld, 0);
  for (const auto& e : journal()) {
    if (e.surface == schema::Surface::Transcript) ++seen[e.payload["i"].get<int>()];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kHeld));
}

// The machine's file operations, except that a read of the intake file past its first piece
// fails, as a bad sector makes it.
class IntakeUnreadablePastItsStart : public testkit::ForwardingFileOps {
 public:
  Result<platform::File> open(const fs::path& path, platform::OpenMode how) override {
    if (path.filename() == "intake.ndjson" && how == platform::OpenMode::kReadOwn) reads_ = 0;
    return ForwardingFileOps::open(path, how);
  }
  Result<std::size_t> read(platform::File& file, char* data, std::size_t size) override {
    if (reads_ && ++*reads_ > 1) return platform::io_error(EIO);
    return ForwardingFileOps::read(file, data, size);
  }

 private:
  std::optional<int> reads_;
};

// An intake file that cannot be read to its end: what was read is taken in, the lines past it
// stay in the file (no rewrite drops them, the finish's neither), and the journal says they were
// not taken in.
TEST_F(Intake, AnIntakeFileReadOnlyPartwayKeepsItsUnreadLinesAndSaysSo) {
  save(make_record());
  const fs::path intake = session_dir() / "intake.ndjson";
  schema::Envelope padded = undecided(workspace, 2);
  padded.payload["pad"] = std::string(std::size_t{3} << 20, 'p');
  const std::string content = undecided(workspace, 1).to_json() + "\n" + padded.to_json() + "\n" +
                              undecided(workspace, 3).to_json() + "\n";
  { std::ofstream(intake, std::ios::binary | std::ios::trunc) << content; }
  IntakeUnreadablePastItsStart files;
  {
    RecorderState state = open(files);
    ::testing::internal::CaptureStderr();
    take_in_intake_file(state);
    EXPECT_EQ(state.pipeline.scope().pending(), 1u);
    EXPECT_TRUE(take_pipe_line(state, undecided(workspace, 4).to_json()).kept);
    settle_intake_file(state);
    (void)::testing::internal::GetCapturedStderr();
    const std::vector<std::string> said = losses("intake");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("could not read intake.ndjson past its first 1 line(s) ("))
        << said[0];
    EXPECT_TRUE(
        said[0].ends_with("): the lines after them were not taken in; the file is kept "
                          "as it is, for the next recorder to take in"))
        << said[0];
  }
  const std::string kept = pipeline::testing::read_file(intake);
  EXPECT_TRUE(kept.starts_with(content)) << kept.size();
  EXPECT_NE(kept.find("\"i\":4,"), std::string::npos);
  // Readable again, the next recorder takes in all of it, each line once.
  RecorderState state = open();
  ::testing::internal::CaptureStderr();
  take_in_intake_file(state);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.pipeline.scope().pending(), 4u);
}

TEST(ConsentTime, ZeroOffsetAndTheShortestFraction) {
  EXPECT_EQ(consent_time_text({1'700'000'000, 0}), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(consent_time_text({1'700'000'000, 120'000}), "2023-11-14T22:13:20.000120+00:00");
  EXPECT_EQ(consent_time_text({1'700'000'000, 1}), "2023-11-14T22:13:20.000000001+00:00");
}

}  // namespace
}  // namespace vq::recorder
