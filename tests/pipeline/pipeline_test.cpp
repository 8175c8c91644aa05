#include "pipeline/pipeline.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "journal_fixture.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::pipeline {
namespace {

using json::Value;
using schema::Envelope;
using schema::Event;
using schema::Surface;
namespace fs = std::filesystem;

Envelope system_event(int n, std::optional<std::string> session = std::nullopt) {
  Envelope e;
  e.source = "system";
  e.surface = Surface::System;
  e.session = std::move(session);
  e.received_at = time::Instant{1700000000 + n, 0};
  e.payload = Value{{"kind", "note.test"}, {"data", {{"n", n}}}, {"thread", "t"}};
  return e;
}

Envelope claude(Surface surface, Value payload, int n, const char* file = nullptr) {
  Envelope e;
  e.source = "claude-code";
  e.surface = surface;
  e.received_at = time::Instant{1700000000 + n, 0};
  e.payload = std::move(payload);
  if (file != nullptr) e.meta["file"] = file;
  return e;
}

class PipelineTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "session";
  fs::path ws = tmp.path() / "ws";

  void SetUp() override { fs::create_directories(ws); }

  PipelineConfig config(schema::ContentLevel capture = schema::ContentLevel::Full) {
    PipelineConfig c;
    c.dir = dir;
    c.session = "ses_abc";
    c.workspace_root = ws;
    c.capture = capture;
    return c;
  }

  Pipeline open(PipelineConfig c) {
    auto p = Pipeline::open(std::move(c));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().to_string());
    return std::move(p).value();
  }

  std::vector<schema::JournalRecord> records(const Pipeline& p) {
    auto r = testing::records_from(p.journal(), 0);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::vector<schema::JournalRecord>{};
  }

  // The transcript of a conversation whose project directory only extends the workspace's
  // project name: undecided until the conversation's SessionStart hook.
  std::string transcript() const {
    std::string name;
    for (char c : ws.string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return "/h/.claude/projects/" + name + "-x/s1.jsonl";
  }
};

TEST_F(PipelineTest, ReopeningReplaysToTheSameEventsAndScope) {
  const std::string file = transcript();
  std::vector<Event> live;
  std::string live_summary;
  auto ingest = [&](Pipeline& p, Envelope e) {
    auto r = p.ingest(std::move(e));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    live.insert(live.end(), r->begin(), r->end());
  };
  {
    Pipeline p = open(config(schema::ContentLevel::Redacted));
    ingest(p, system_event(1));
    ingest(p, claude(Surface::Transcript, Value{{"sessionId", "s1"}}, 2, file.c_str()));
    ingest(p, system_event(3, "ses_other"));
    ingest(p, claude(Surface::Hook,
                     Value{{"hook_event_name", "SessionStart"},
                           {"cwd", ws.string()},
                           {"session_id", "s1"}},
                     4));
    ingest(p, claude(Surface::Hook,
                     Value{{"hook_event_name", "SessionStart"},
                           {"cwd", "/elsewhere"},
                           {"session_id", "s2"}},
                     5));
    Envelope secret = system_event(6);
    secret.payload["data"]["text"] = "password=" + std::string(8, 'q');
    ingest(p, std::move(secret));
    ASSERT_TRUE(p.sync().ok());

    EXPECT_EQ(p.head().first, 5u);
    EXPECT_EQ(p.scope().admitted(), 5u);
    EXPECT_EQ(p.scope().out_of_scope(), 1u);
    // The in-scope SessionStart hook gives the agent's session start; the transcript line
    // (no line type) gives nothing.
    ASSERT_EQ(live.size(), 4u);
    EXPECT_EQ(p.derive().events(), live.size());
    live_summary = p.summary()->to_pretty_json();
    EXPECT_EQ(live[0].session, "ses_abc");  // filled in by the pipeline
    EXPECT_EQ(live[1].session, "ses_other");
    EXPECT_EQ(live[2].kind.kind_name(), "ai.session_start");
    EXPECT_EQ(live[3].envelopes, (std::vector<std::uint64_t>{5}));
    // Journalled content is filtered, and so is what is derived from it.
    EXPECT_EQ(live[3].kind.to_json_object()["data"]["text"], "password=[REDACTED:password]");
    // The held transcript line was journalled right after the hook that decided it.
    auto recs = records(p);
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[2].envelope.surface, Surface::Hook);
    EXPECT_EQ(recs[3].envelope.surface, Surface::Transcript);
  }

  Pipeline again = open(config(schema::ContentLevel::Redacted));
  EXPECT_EQ(again.derive().events(), live.size());
  EXPECT_EQ(again.summary()->to_pretty_json(), live_summary);
  EXPECT_EQ(again.head().first, 5u);
  EXPECT_EQ(again.scope().admitted() + again.scope().out_of_scope() + again.scope().pending(), 0u);
  // The scope relearnt the decided conversations and transcript.
  EXPECT_EQ(again.scope().classify(claude(Surface::Hook, Value{{"session_id", "s1"}}, 7)).kind,
            ScopeVerdict::Kind::In);
  EXPECT_EQ(
      again.scope().classify(claude(Surface::Transcript, Value::object(), 7, file.c_str())).kind,
      ScopeVerdict::Kind::In);
  // Out-of-scope envelopes were never journalled, so their decisions are not relearnt.
  EXPECT_EQ(again.scope().classify(claude(Surface::Hook, Value{{"session_id", "s2"}}, 7)).kind,
            ScopeVerdict::Kind::Undecided);

  auto next = again.ingest(system_event(8));
  ASSERT_TRUE(next.ok());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].envelopes, (std::vector<std::uint64_t>{6}));
  EXPECT_EQ((*next)[0].seq, 5u);
}

TEST_F(PipelineTest, ContinuedJournalNumbersFromItsBase) {
  {
    auto j = Journal::create_at_base(dir, 40, std::string(64, 'a'));
    ASSERT_TRUE(j.ok());
  }
  Pipeline p = open(config());
  auto r = p.ingest(system_event(1));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(p.head().first, 41u);
  EXPECT_EQ((*r)[0].envelopes, (std::vector<std::uint64_t>{41}));
}

TEST_F(PipelineTest, SessionIsFilledOnlyWhenMissing) {
  Pipeline p = open(config());
  ASSERT_TRUE(p.ingest(system_event(1)).ok());
  ASSERT_TRUE(p.ingest(system_event(2, "ses_own")).ok());
  auto recs = records(p);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].envelope.session, "ses_abc");
  EXPECT_EQ(recs[1].envelope.session, "ses_own");

  PipelineConfig none = config();
  none.dir = tmp.path() / "other";
  none.session.reset();
  Pipeline q = open(std::move(none));
  ASSERT_TRUE(q.ingest(system_event(1)).ok());
  EXPECT_FALSE(records(q)[0].envelope.session);
}

TEST_F(PipelineTest, HeldAndOutOfScopeEnvelopesAreNotJournalled) {
  Pipeline p = open(config());
  const std::string file = transcript();
  for (int i = 0; i < 3; ++i) {
    auto r = p.ingest(
        claude(Surface::Transcript, Value{{"sessionId", "s1"}, {"i", i}}, i, file.c_str()));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  auto out = p.ingest(claude(
      Surface::Hook,
      Value{{"hook_event_name", "SessionStart"}, {"cwd", "/elsewhere"}, {"session_id", "s9"}}, 4));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(p.head().first, 0u);
  EXPECT_EQ(p.scope().pending(), 3u);
  EXPECT_EQ(p.scope().out_of_scope(), 1u);

  auto dropped = p.drop_pending();
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(*dropped, 3u);
  EXPECT_EQ(p.scope().dropped(), 3u);
  EXPECT_EQ(*p.drop_pending(), 0u);
  EXPECT_EQ(p.head().first, 0u);
}

TEST_F(PipelineTest, FailedAppendsStayQueuedInOrderForTheNextTick) {
  testing::FaultyFiles files;
  PipelineConfig c = config();
  c.journal_env.files = &files;
  Pipeline p = open(std::move(c));
  ASSERT_TRUE(p.ingest(system_event(1)).ok());

  files.fail(testing::Op::Write, ENOSPC, 2);
  EXPECT_FALSE(p.ingest(system_event(2)).ok());
  EXPECT_FALSE(p.ingest(system_event(3)).ok());  // queued behind the first failure
  EXPECT_EQ(p.unjournalled(), 2u);
  EXPECT_EQ(p.head().first, 1u);

  auto retried = p.tick();
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  ASSERT_EQ(retried->size(), 2u);
  EXPECT_EQ((*retried)[0].envelopes, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ((*retried)[1].envelopes, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(p.unjournalled(), 0u);

  // An envelope that arrives while others are queued goes in behind them.
  files.fail(testing::Op::Write, ENOSPC, 1);
  EXPECT_FALSE(p.ingest(system_event(4)).ok());
  auto later = p.ingest(system_event(5));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->size(), 2u);
  ASSERT_TRUE(p.sync().ok());

  std::vector<std::int64_t> order;
  for (const auto& r : records(p)) order.push_back(r.envelope.received_at.secs - 1700000000);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(p.derive().events(), 5u);
}

// A payload nested deeper than any journal reader takes, as an in-process observer may send.
Envelope too_deep(int n) {
  Envelope e = system_event(n);
  Value v = 1;
  for (int i = 0; i < 130; ++i) v = Value::array({std::move(v)});
  e.payload["data"]["deep"] = std::move(v);
  return e;
}

std::vector<JournalReport::Kind> kinds(const std::vector<JournalReport>& reports) {
  std::vector<JournalReport::Kind> out;
  for (const auto& r : reports) out.push_back(r.kind);
  return out;
}

// A line no journal reader would take (not UTF-8; longer than the readers' cap, as a record
// whose numbers are written out grows past it) is never written: it is dropped and counted.
TEST_F(PipelineTest, AnEnvelopeTheJournalRefusesIsDroppedAndFailsNoCall) {
  struct Case {
    const char* name;
    std::function<void(Envelope&)> spoil;
    std::string reason;
  };
  for (const Case& c : {
           Case{"not UTF-8", [](Envelope& e) { e.meta["file"] = std::string("\xff\xfe"); },
                "journal refused an envelope: journal line 0 is not a valid"},
           Case{"past the readers' cap",
                [](Envelope& e) {
                  e.payload["data"]["text"] = std::string(JournalReader::kMaxLineBytes, 'a');
                },
                "journal refused an envelope: journal line 0 is not a valid record: a line of "},
       }) {
    SCOPED_TRACE(c.name);
    PipelineConfig cfg = config();
    cfg.dir = tmp.path() / c.name;
    Pipeline p = open(cfg);
    Envelope bad = system_event(1);
    c.spoil(bad);
    EXPECT_TRUE(p.ingest(std::move(bad)).ok());
    EXPECT_EQ(p.losses().refused, (std::map<std::string, std::uint64_t>{{"system", 1}}));
    EXPECT_EQ(p.unjournalled(), 0u);
    auto reports = p.take_reports();
    ASSERT_EQ(kinds(reports), std::vector{JournalReport::Kind::Refused});
    EXPECT_EQ(reports[0].text.rfind(c.reason, 0), 0u) << reports[0].text.substr(0, 200);
    EXPECT_TRUE(p.take_reports().empty());
    ASSERT_TRUE(p.ingest(system_event(2)).ok());
    EXPECT_EQ(p.head().first, 1u);
    ASSERT_TRUE(p.sync().ok());
    std::error_code ec;
    EXPECT_LT(fs::file_size(cfg.dir / "journal.ndjson", ec), 4096u);
  }
}

TEST_F(PipelineTest, ARefusedEnvelopeWaitingBehindAFailedAppendFailsNeitherSyncNorFinish) {
  testing::FaultyFiles files;
  PipelineConfig c = config();
  c.journal_env.files = &files;
  Pipeline p = open(std::move(c));
  files.fail(testing::Op::Write, ENOSPC, 2);
  EXPECT_FALSE(p.ingest(system_event(1)).ok());
  EXPECT_FALSE(p.ingest(too_deep(2)).ok());  // waits behind the first
  ASSERT_TRUE(p.ingest(too_deep(3)).ok());   // the journal recovered: all three go through
  EXPECT_EQ(p.losses().refused.at("system"), 2u);

  files.fail(testing::Op::Write, ENOSPC, 2);
  EXPECT_FALSE(p.ingest(system_event(4)).ok());
  EXPECT_FALSE(p.ingest(too_deep(5)).ok());
  EXPECT_EQ(p.unjournalled(), 2u);
  auto dropped = p.drop_pending();
  ASSERT_TRUE(dropped.ok()) << dropped.error().to_string();
  auto bundle = p.finish(tmp.path() / "bundle.tar.gz", nullptr, std::nullopt);
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  EXPECT_EQ(p.take_losses().refused.at("system"), 3u);
  EXPECT_TRUE(p.losses().empty());
  EXPECT_EQ(p.head().first, 2u);
  EXPECT_EQ(p.unjournalled(), 0u);
}

TEST_F(PipelineTest, AFlushThatFailsInsideAnAppendIsReportedWhileTheRecordCounts) {
  testing::FaultyFiles files;
  PipelineConfig c = config();
  c.journal_env.files = &files;
  c.sync.flush_records = 2;
  Pipeline p = open(std::move(c));
  ASSERT_TRUE(p.ingest(system_event(1)).ok());
  files.fail(testing::Op::Sync, EIO, 1);
  auto taken = p.ingest(system_event(2));
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_EQ(p.head().first, 2u);
  EXPECT_EQ(p.journal().durable()->seq(), 0u);
  auto reports = p.take_reports();
  ASSERT_EQ(kinds(reports), std::vector{JournalReport::Kind::FlushFailed});
  EXPECT_EQ(reports[0].text.rfind("journal flush failed: journal i/o: ", 0), 0u) << reports[0].text;

  ASSERT_TRUE(p.sync().ok());
  EXPECT_EQ(p.journal().durable()->seq(), 2u);
  EXPECT_TRUE(p.take_reports().empty());
}

TEST_F(PipelineTest, TheQueueForAFailingJournalIsBoundedByCountAndBytes) {
  testing::FaultyFiles files;
  PipelineConfig c = config();
  c.journal_env.files = &files;
  c.queue_limits = {4, 3000};
  Pipeline p = open(std::move(c));
  files.fail(testing::Op::Write, ENOSPC, 1000);
  for (int n = 1; n <= 2; ++n) EXPECT_FALSE(p.ingest(system_event(n)).ok());
  // An envelope that would take the bytes past the bound is given up, ...
  Envelope big = system_event(7);
  big.payload["data"]["pad"] = std::string(3000, 'x');
  EXPECT_FALSE(p.ingest(std::move(big)).ok());
  EXPECT_EQ(p.given_up(), 1u);
  // ... and so is one past the count.
  for (int n = 3; n <= 6; ++n) EXPECT_FALSE(p.ingest(system_event(n)).ok());
  EXPECT_EQ(p.unjournalled(), 4u);
  EXPECT_EQ(p.given_up(), 3u);
  auto reports = p.take_reports();
  ASSERT_EQ(kinds(reports), std::vector{JournalReport::Kind::GaveUp});  // one per run
  EXPECT_EQ(reports[0].text.rfind("journal queue full: gave up 3 envelopes (", 0), 0u)
      << reports[0].text;

  // What waited goes in, in order, once the journal recovers.
  files.heal(testing::Op::Write);
  ASSERT_TRUE(p.sync().ok());
  std::vector<std::int64_t> order;
  for (const auto& r : records(p)) order.push_back(r.envelope.received_at.secs - 1700000000);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3, 4}));

  // A single envelope larger than the byte bound may wait when nothing else does.
  files.fail(testing::Op::Write, ENOSPC, 1);
  Envelope huge = system_event(8);
  huge.payload["data"]["pad"] = std::string(5000, 'x');
  EXPECT_FALSE(p.ingest(std::move(huge)).ok());
  EXPECT_EQ(p.unjournalled(), 1u);
  ASSERT_TRUE(p.sync().ok());
  EXPECT_EQ(p.head().first, 5u);
}

// A claude-code prompt of conversation s1 in the workspace, which the scope holds until the
// conversation's "SessionStart", padded with `pad` bytes; and that "SessionStart".
Envelope held_prompt(const fs::path& ws, int n, std::size_t pad = 0) {
  return claude(Surface::Hook,
                Value{{"hook_event_name", "UserPromptSubmit"},
                      {"session_id", "s1"},
                      {"cwd", ws.string()},
                      {"i", n},
                      {"prompt", std::string(pad, 'x')}},
                n);
}
Envelope session_start(const fs::path& ws, int n) {
  return claude(
      Surface::Hook,
      Value{{"hook_event_name", "SessionStart"}, {"session_id", "s1"}, {"cwd", ws.string()}}, n);
}

// The "i" of each held prompt in the journal, in journal order.
std::vector<int> journalled_prompts(const std::vector<schema::JournalRecord>& records) {
  std::vector<int> out;
  for (const auto& r : records) {
    if (r.envelope.payload.value("hook_event_name", "") == "UserPromptSubmit")
      out.push_back(r.envelope.payload["i"].get<int>());
  }
  return out;
}

// What one decision releases is appended envelope by envelope, however many there are and
// however large: the bound of the queue kept for a failing journal is not theirs.
TEST_F(PipelineTest, EveryHeldEnvelopeADecisionReleasesIsJournalled) {
  struct Case {
    const char* name;
    int count;
    std::size_t pad;
  };
  const Case cases[] = {{"30 of 3 MiB", 30, std::size_t{3} << 20}, {"4400 small", 4400, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineConfig cfg = config();
    cfg.dir = tmp.path() / std::to_string(c.count);
    Pipeline p = open(std::move(cfg));
    Fate fate = Fate::Settled;
    for (int n = 0; n < c.count; ++n) {
      ASSERT_TRUE(p.ingest(held_prompt(ws, n, c.pad), fate).ok());
      ASSERT_EQ(fate, Fate::Held);
    }
    auto released = p.ingest(session_start(ws, c.count), fate);
    ASSERT_TRUE(released.ok()) << released.error().to_string();
    EXPECT_EQ(fate, Fate::Settled);
    EXPECT_EQ(p.scope().pending(), 0u);
    EXPECT_EQ(p.unjournalled(), 0u);
    EXPECT_EQ(p.given_up(), 0u);
    EXPECT_TRUE(p.take_reports().empty());
    std::vector<int> expected(c.count);
    for (int n = 0; n < c.count; ++n) expected[n] = n;
    EXPECT_EQ(journalled_prompts(records(p)), expected);
  }
}

// A release that meets a journal refusing appends: the deciding envelope and the released ones
// wait within the queue's bound, in order, and what does not fit is given up and counted by
// source; what waited goes in once the journal takes appends again.
TEST_F(PipelineTest, AReleaseIntoARefusingJournalWaitsWithinTheBoundAndCountsTheRest) {
  testing::FaultyFiles files;
  PipelineConfig c = config();
  c.journal_env.files = &files;
  c.queue_limits = {4, std::size_t{1} << 20};
  Pipeline p = open(std::move(c));
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(p.ingest(held_prompt(ws, n)).ok());
  files.fail(testing::Op::Write, ENOSPC, 1000);
  Fate fate = Fate::Settled;
  EXPECT_FALSE(p.ingest(session_start(ws, 6), fate).ok());
  EXPECT_EQ(fate, Fate::Queued);
  EXPECT_EQ(p.unjournalled(), 4u);
  EXPECT_EQ(p.given_up(), 3u);
  const RoadLosses losses = p.take_losses();
  EXPECT_EQ(losses.given_up, (std::map<std::string, std::uint64_t>{{"claude-code", 3}}));
  EXPECT_GT(losses.given_up_bytes, 0u);
  EXPECT_TRUE(losses.refused.empty());
  EXPECT_TRUE(p.losses().empty());

  files.heal(testing::Op::Write);
  ASSERT_TRUE(p.sync().ok());
  const auto journalled = records(p);
  ASSERT_EQ(journalled.size(), 4u);
  EXPECT_EQ(journalled[0].envelope.payload.value("hook_event_name", ""), "SessionStart");
  EXPECT_EQ(journalled_prompts(journalled), (std::vector<int>{0, 1, 2}));
}

TEST_F(PipelineTest, OpeningReadsTheJournalOnce) {
  {
    Pipeline p = open(config());
    for (int n = 1; n <= 50; ++n) ASSERT_TRUE(p.ingest(system_event(n)).ok());
  }
  testing::FaultyFiles alone;
  {
    JournalEnv env;
    env.files = &alone;
    ASSERT_TRUE(Journal::open(dir, JournalSync{}, env).ok());
  }
  testing::FaultyFiles files;
  PipelineConfig c = config();
  c.journal_env.files = &files;
  Pipeline p = open(std::move(c));
  EXPECT_EQ(p.derive().events(), 50u);
  EXPECT_EQ(files.calls(testing::Op::Open), alone.calls(testing::Op::Open));
  EXPECT_EQ(files.calls(testing::Op::Read), alone.calls(testing::Op::Read));
}

TEST_F(PipelineTest, SyncAppendsWhatIsQueuedBeforeFlushing) {
  testing::FaultyFiles files;
  PipelineConfig c = config();
  c.journal_env.files = &files;
  Pipeline p = open(std::move(c));
  files.fail(testing::Op::Write, EIO, 1);
  EXPECT_FALSE(p.ingest(system_event(1)).ok());
  ASSERT_TRUE(p.sync().ok());
  EXPECT_EQ(p.unjournalled(), 0u);
  EXPECT_EQ(p.journal().durable()->seq(), 1u);
}

// A journal damaged in the middle opens: the derivation is rebuilt from the records kept, once
// each, with the record of the damage after them, filled in with the session.
TEST_F(PipelineTest, ADamagedJournalOpensWithWhatCanBeKeptAndARecordOfTheDamage) {
  {
    Pipeline p = open(config());
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(p.ingest(system_event(n)).ok());
    ASSERT_TRUE(p.sync().ok());
  }
  std::string text = testing::read_file(dir / "journal.ndjson");
  const std::size_t second = text.find('\n') + 1;
  text.replace(second, text.find('\n', second) - second, "garbage");
  testing::write_file(dir / "journal.ndjson", text);

  Pipeline p = open(config());
  EXPECT_EQ(p.head().first, 4u);
  // The two records kept and the record of the damage, each derived once.
  EXPECT_EQ(p.derive().events(), 3u);
  auto recs = records(p);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].envelope.session, "ses_abc");
  EXPECT_EQ(recs[2].envelope.payload["data"]["observer"], "journal");
  EXPECT_EQ(testing::read_file(dir / "journal.damaged"), "garbage\n");
}

Envelope delivered(Envelope e, std::string id) {
  e.meta[std::string(schema::kDeliveryIdKey)] = std::move(id);
  return e;
}

// A delivery can reach the pipeline twice (its sender's answer came too late and it spooled the
// line too; a drain ran again after a crash): one id is journalled once, in this pipeline, in
// one reopened on the same journal, and when a held or queued copy reaches the journal later.
TEST_F(PipelineTest, ADeliveryIdIsJournalledOnceAcrossCopiesAndReopens) {
  testing::FaultyFiles files;
  {
    PipelineConfig c = config();
    c.journal_env.files = &files;
    Pipeline p = open(std::move(c));
    Fate fate = Fate::GivenUp;
    ASSERT_TRUE(p.ingest(delivered(system_event(1), "00000000000000a1"), fate).ok());
    EXPECT_EQ(fate, Fate::Settled);
    ASSERT_TRUE(p.ingest(delivered(system_event(1), "00000000000000a1"), fate).ok());
    EXPECT_EQ(fate, Fate::Settled);
    EXPECT_EQ(p.head().first, 1u);

    // Queued behind a failing journal, then a second copy: the queue journals the first alone.
    files.fail(testing::Op::Write, ENOSPC, 1);
    EXPECT_FALSE(p.ingest(delivered(system_event(2), "not-hex-2"), fate).ok());
    EXPECT_EQ(fate, Fate::Queued);
    ASSERT_TRUE(p.ingest(delivered(system_event(2), "not-hex-2"), fate).ok());
    EXPECT_EQ(fate, Fate::Settled);
    ASSERT_TRUE(p.sync().ok());
    EXPECT_EQ(p.head().first, 2u);
    EXPECT_EQ(p.duplicates(), 2u);
  }
  PipelineConfig c = config();
  c.journal_env.files = &files;
  Pipeline again = open(std::move(c));
  for (const char* id : {"00000000000000a1", "not-hex-2"}) {
    EXPECT_TRUE(again.delivered(id)) << id;
    ASSERT_TRUE(again.ingest(delivered(system_event(3), id)).ok());
  }
  EXPECT_EQ(again.head().first, 2u);
  ASSERT_TRUE(again.ingest(delivered(system_event(3), "00000000000000a3")).ok());
  EXPECT_EQ(again.head().first, 3u);
  // The id goes into the journal as it was sent.
  EXPECT_EQ(records(again).back().envelope.delivery_id(), "00000000000000a3");
}

// A sender stopped in the middle of its spool write brings its line again after more other
// deliveries than the ledger ever kept apart: it is still journalled once, by this pipeline and
// by one reopened on the journal.
TEST_F(PipelineTest, ADeliveryComingAgainPastManyOthersIsJournalledOnce) {
  const std::uint64_t others = 2 * DeliveryLedger::kDefaultCapacity + 10;
  auto id = [](std::uint64_t n) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
    return std::string(text);
  };
  {
    Pipeline p = open(config());
    ASSERT_TRUE(p.ingest(delivered(system_event(0), "late-0")).ok());
    for (std::uint64_t n = 1; n <= others; ++n) {
      ASSERT_TRUE(p.ingest(delivered(system_event(1), id(n))).ok());
    }
    ASSERT_TRUE(p.ingest(delivered(system_event(0), "late-0")).ok());
    ASSERT_TRUE(p.ingest(delivered(system_event(1), id(1))).ok());
    EXPECT_EQ(p.head().first, others + 1);
    EXPECT_EQ(p.duplicates(), 2u);
    ASSERT_TRUE(p.sync().ok());
  }
  Pipeline again = open(config());
  ASSERT_TRUE(again.ingest(delivered(system_event(0), "late-0")).ok());
  EXPECT_EQ(again.head().first, others + 1);
}

TEST_F(PipelineTest, TheFateSaysWhetherAnEnvelopeWasKept) {
  Pipeline p = open(config());
  const std::string file = transcript();
  Fate fate = Fate::Settled;
  ASSERT_TRUE(
      p.ingest(claude(Surface::Transcript, Value{{"sessionId", "s1"}, {"i", 0}}, 0, file.c_str()),
               fate)
          .ok());
  EXPECT_EQ(fate, Fate::Held);
  ASSERT_EQ(p.scope().held().size(), 1u);
  EXPECT_EQ(p.scope().held().front().envelope.payload["i"], 0);
  // Out of scope: settled, not kept.
  ASSERT_TRUE(p.ingest(claude(Surface::Hook,
                              Value{{"hook_event_name", "SessionStart"},
                                    {"cwd", "/elsewhere"},
                                    {"session_id", "s9"}},
                              1),
                       fate)
                  .ok());
  EXPECT_EQ(fate, Fate::Settled);

  // The queue for a failing journal full: given up.
  testing::FaultyFiles files;
  PipelineConfig c = config();
  c.dir = tmp.path() / "other";
  c.journal_env.files = &files;
  c.queue_limits.envelopes = 1;
  Pipeline small = open(std::move(c));
  files.fail(testing::Op::Write, ENOSPC, 100);
  (void)small.ingest(system_event(1), fate);
  EXPECT_EQ(fate, Fate::Queued);
  (void)small.ingest(system_event(2), fate);
  EXPECT_EQ(fate, Fate::GivenUp);
}

TEST(DeliveryLedger, KeepsEveryIdHoweverManyCameSince) {
  DeliveryLedger ledger(4);
  for (int i = 0; i < 1000; ++i) ledger.add("id-" + std::to_string(i));
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(ledger.contains("id-" + std::to_string(i))) << i;
  EXPECT_FALSE(ledger.contains("id-1000"));
  // Sixteen hex digits are read as their number: distinct ids never collide.
  ledger.add("00000000000000ff");
  EXPECT_TRUE(ledger.contains("00000000000000ff"));
  EXPECT_FALSE(ledger.contains("00000000000000fe"));
  EXPECT_FALSE(ledger.contains("00000000000000FF")) << "only the lowercase form is a number";
}

}  // namespace
}  // namespace vq::pipeline

namespace vq::pipeline {
namespace {

// A long session through the real normalisers: a report of a tool call that comes again a
// little later (a hook delivered twice) is still folded into the first after more keys than
// the window holds have gone by, while the merger remembers no more keys than its window.
TEST(DeriveAtLength, TwinsNearEachOtherMergeWhileTheKeysStayBounded) {
  derive::DeriveState state = make_derive_state();
  const std::uint64_t calls = derive::KeptKeys::kWindow + 20000;
  constexpr std::uint64_t kLag = 100;
  std::uint64_t seq = 0;
  auto hook = [&](std::uint64_t call) {
    schema::Envelope e;
    e.seq = ++seq;
    e.session = "ses_long";
    e.source = "claude-code";
    e.surface = schema::Surface::Hook;
    e.received_at = time::Instant{1700000000 + static_cast<std::int64_t>(seq / 10), 0};
    e.payload = {{"session_id", "s1"},
                 {"hook_event_name", "PreToolUse"},
                 {"tool_use_id", "toolu_" + std::to_string(call)},
                 {"tool_name", "Edit"},
                 {"tool_input", {{"file_path", "src/a.ts"}}}};
    return derive::merger::derive_record(state, e).size();
  };
  std::uint64_t let_through = 0;
  for (std::uint64_t i = 0; i < calls; ++i) {
    let_through += hook(i);
    if (i >= kLag) let_through += hook(i - kLag);
  }
  EXPECT_EQ(let_through, calls);
  EXPECT_EQ(state.merger().merged, calls - kLag);
  EXPECT_EQ(state.merger().keys.size(), derive::KeptKeys::kWindow);
}

}  // namespace
}  // namespace vq::pipeline
