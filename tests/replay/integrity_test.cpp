// The integrity passes: the facts of the two walks and the signals built from them.
#include "replay/integrity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace vq::replay {
namespace {

namespace ev = schema::events;
using schema::Surface;

constexpr std::int64_t kT0 = 1700000000;  // 2023-11-14T22:13:20Z

time::Instant at(double secs) {
  const auto nanos = std::llround(secs * 1e9);
  return time::add(time::Instant{kT0, 0}, std::chrono::nanoseconds(nanos));
}

schema::Envelope envelope(std::uint64_t seq, std::string source, Surface surface, double secs) {
  schema::Envelope e;
  e.seq = seq;
  e.source = std::move(source);
  e.surface = surface;
  e.received_at = at(secs);
  return e;
}

schema::Event event(std::string source, schema::EventKind kind, double secs,
                    std::vector<std::uint64_t> envelopes, std::uint64_t seq = 0) {
  schema::Event e;
  e.seq = seq;
  e.source = std::move(source);
  e.kind = std::move(kind);
  e.ts = at(secs);
  e.envelopes = std::move(envelopes);
  return e;
}

// The integrity scan fed the envelopes, then the events, and its signals appended to `signals`.
void run_integrity_passes(std::span<const schema::Envelope> envelopes,
                          std::span<const schema::Event> events, const ReplayThresholds& thresholds,
                          std::vector<ReplaySignal>& signals) {
  IntegrityScan scan(thresholds);
  for (const schema::Envelope& envelope : envelopes) scan.scan_envelope(envelope);
  for (const schema::Event& event : events) scan.scan_event(event);
  scan.build_signals(signals);
}

std::vector<std::string> run(const std::vector<schema::Envelope>& envelopes,
                             const std::vector<schema::Event>& events) {
  std::vector<ReplaySignal> signals;
  run_integrity_passes(envelopes, events, ReplayThresholds{}, signals);
  std::vector<std::string> out;
  for (const auto& s : signals) {
    out.push_back(s.kind + "@" + (s.at_seq ? std::to_string(*s.at_seq) : "-") + " " + s.detail);
  }
  return out;
}

TEST(Integrity, HooksMissing) {
  // Transcript records and not one hook: one source-level signal, no thread ones.
  std::vector<schema::Envelope> envs = {envelope(3, "codex", Surface::Transcript, 0),
                                        envelope(4, "codex", Surface::Transcript, 1)};
  std::vector<schema::Event> evs;
  for (int i = 0; i < 4; ++i) {
    evs.push_back(event("codex", ev::AiTurnEnd{}, 1, {3}));
    evs.back().thread = "t";
  }
  EXPECT_EQ(run(envs, evs),
            (std::vector<std::string>{"hooks_missing@3 codex: 2 transcript records but no hook "
                                      "events; hooks were disabled, untrusted or removed"}));

  // With one hook envelope: a thread of 3 transcript-only events is reported, one of 2 is not,
  // one touched by a hook is not.
  envs.push_back(envelope(5, "codex", Surface::Hook, 2));
  evs.clear();
  auto add = [&](const char* thread, std::uint64_t seq) {
    evs.push_back(event("codex", ev::AiTurnEnd{}, 1, {seq}));
    evs.back().thread = thread;
  };
  for (int i = 0; i < 3; ++i) add("three", 4);
  for (int i = 0; i < 2; ++i) add("two", 4);
  for (int i = 0; i < 3; ++i) add("hooked", i == 1 ? 5 : 3);
  EXPECT_EQ(run(envs, evs), (std::vector<std::string>{
                                "hooks_missing@4 codex thread three: 3 events from the transcript "
                                "but none from hooks"}));
}

TEST(Integrity, FileChangesNeedAnEditOrShellInTheWindow) {
  auto edit = [](const char* tool, json::Value input, double secs) {
    return event("claude-code", ev::AiToolCall{"x", tool, std::move(input), {}}, secs, {1});
  };
  auto change = [](const char* path, double secs, std::uint64_t seq) {
    return event("workspace", ev::FsChange{path, schema::FsOp::Modify, {}, {}}, secs, {seq});
  };
  struct Case {
    schema::Event action;
    const char* path;
    bool explained;
  };
  const std::vector<Case> cases = {
      {edit("Edit", {{"file_path", "src/a.py"}}, -30), "src/a.py", true},
      {edit("Edit", {{"file_path", "src/a.py"}}, 5), "src/a.py", true},
      {edit("Edit", {{"file_path", "src/a.py"}}, -30.001), "src/a.py", false},
      {edit("Edit", {{"file_path", "src/a.py"}}, 5.001), "src/a.py", false},
      {edit("Edit", {{"file_path", "/home/dev/repo/src/a.py"}}, 0), "src/a.py", true},
      {edit("Edit", {{"file_path", "./src/a.py"}}, 0), "src/a.py", true},
      {edit("Edit", {{"file_path", "src/b.py"}}, 0), "src/a.py", false},
      {edit("mcp+Write", {{"file_path", "a.py"}}, 0), "deep/src/a.py", true},
      {edit("Bash", {{"command", "sed -i x"}}, 1), "any/file", true},
      {event("shell", ev::ShellCommand{"make", {}}, -10, {1}), "any/file", true},
      {edit("Read", {{"file_path", "src/a.py"}}, 0), "src/a.py", false},
      {edit("Edit", {{"file_path", "x"}}, 0), "dir/", true},  // empty last component
  };
  for (const Case& c : cases) {
    auto signals = run({}, {c.action, change(c.path, 0, 9)});
    EXPECT_EQ(signals.empty(), c.explained) << c.path << " at " << c.action.ts.secs;
  }
  auto grouped = run({}, {change("b", 0, 7), change("a", 10, 8), change("b", 20, 9)});
  EXPECT_EQ(grouped, (std::vector<std::string>{
                         "unattributed_edit@8 a: 1 change(s) with no agent edit or shell command "
                         "within the window, first at 2023-11-14T22:13:30+00:00",
                         "unattributed_edit@7 b: 2 change(s) with no agent edit or shell command "
                         "within the window, first at 2023-11-14T22:13:20+00:00"}));
}

TEST(Integrity, PastesGatewayCallsAndHeartbeats) {
  auto prompt = [](std::size_t chars, bool injected) {
    return event("claude-code", ev::AiPrompt{std::string(chars, 'x'), injected}, 0, {2});
  };
  EXPECT_TRUE(run({}, {prompt(2000, false), prompt(5000, true)}).empty());
  EXPECT_EQ(
      run({}, {prompt(2001, false), event("browser", ev::BrowserPaste{2500, std::nullopt}, 0, {})}),
      (std::vector<std::string>{
          "large_paste@2 prompt of 2001 characters (over 2000); may have been pasted",
          "large_paste@- browser paste of 2500 characters from unknown origin"}));

  // Agent activity 120 s before a call explains it; 121 s does not.
  EXPECT_TRUE(run({envelope(1, "cursor", Surface::Hook, 0),
                   envelope(2, "llm-gateway", Surface::Gateway, 120)},
                  {})
                  .empty());
  EXPECT_EQ(run({envelope(1, "cursor", Surface::Hook, 0),
                 envelope(2, "llm-gateway", Surface::Gateway, 121)},
                {}),
            (std::vector<std::string>{
                "gateway_without_tool_events@2 gateway call at 2023-11-14T22:15:21+00:00 with no "
                "agent tool activity within 120s",
                "heartbeat_gap@- no heartbeats in a 121s session"}));

  auto session = [](double end) {
    return std::vector<schema::Envelope>{envelope(1, "system", Surface::System, 0),
                                         envelope(2, "system", Surface::System, end)};
  };
  EXPECT_TRUE(run(session(120), {}).empty());
  EXPECT_EQ(run(session(121.5), {}),
            (std::vector<std::string>{"heartbeat_gap@- no heartbeats in a 121s session"}));
  auto beat = [](double secs) { return event("system", ev::SessionHeartbeat{}, secs, {}); };
  EXPECT_TRUE(run(session(240), {beat(120)}).empty());
  EXPECT_EQ(run(session(400), {beat(100), beat(250.25)}),
            (std::vector<std::string>{"heartbeat_gap@- no heartbeat for 150s between "
                                      "2023-11-14T22:15:00+00:00 and 2023-11-14T22:17:30.250+00:00",
                                      "heartbeat_gap@- no heartbeat for 149s between "
                                      "2023-11-14T22:17:30.250+00:00 and "
                                      "2023-11-14T22:20:00+00:00"}));
}

// The recording ends at its first "session.end": records of others after it, and a second end,
// are flagged; the recorder's own records after it (a loss record) are not.
TEST(Integrity, RecordsAfterTheEndAreFlagged) {
  auto end = [](std::uint64_t seq, double secs) {
    schema::Envelope e = envelope(seq, "system", Surface::System, secs);
    e.payload = json::Value{{"kind", "session.end"}, {"data", {{"reason", "time_limit"}}}};
    return e;
  };
  const std::vector<schema::Envelope> clean = {envelope(1, "system", Surface::System, 0),
                                               envelope(2, "shell", Surface::Shell, 10), end(3, 20),
                                               envelope(4, "system", Surface::System, 21)};
  EXPECT_TRUE(run(clean, {}).empty());
  std::vector<schema::Envelope> late = clean;
  late.push_back(envelope(5, "shell", Surface::Shell, 30));
  late.push_back(envelope(6, "shell", Surface::Shell, 31));
  late.push_back(end(7, 40));
  EXPECT_EQ(run(late, {}),
            (std::vector<std::string>{"after_end@5 3 record(s) after the session's end, which are "
                                      "not part of its recording"}));
}

// An observer that records again after a health record that said something was wrong (the
// watcher's "could not be compared", which sends no ok record) is not said to have stopped for
// good.
TEST(Integrity, AnObserverThatRecordsAgainAfterADegradedRecordIsNotDownForGood) {
  schema::Envelope notice = envelope(3, "system", Surface::System, 70);
  notice.payload = json::Value{
      {"kind", "session.health"},
      {"data", {{"observer", "workspace"}, {"status", "degraded"}, {"detail", "not compared"}}}};
  std::vector<schema::Envelope> envs = {envelope(1, "system", Surface::System, 0),
                                        envelope(2, "workspace", Surface::Watcher, 10), notice};
  const std::vector<schema::Event> events = {event(
      "system",
      ev::SessionHealth{"workspace", schema::HealthStatus::Degraded, std::string("not compared")},
      70, {3}, 103)};
  const std::string stopped =
      "observer_down@3 The file watcher stopped recording at "
      "2023-11-14T22:14:30+00:00 (degraded: not compared); ";
  envs.push_back(envelope(4, "system", Surface::System, 100));
  EXPECT_EQ(run(envs, events),
            (std::vector<std::string>{stopped + "it did not record again before the end"}));
  envs.insert(envs.end() - 1, envelope(5, "workspace", Surface::Watcher, 80.5));
  EXPECT_EQ(
      run(envs, events),
      (std::vector<std::string>{stopped + "it recorded again from 2023-11-14T22:14:40.500+00:00"}));
}

TEST(Integrity, HealthSpansAndSpool) {
  auto health = [](const char* observer, schema::HealthStatus status,
                   std::optional<std::string> detail, double secs, std::uint64_t seq) {
    return event("system", ev::SessionHealth{observer, status, std::move(detail)}, secs, {seq},
                 seq + 100);
  };
  using schema::HealthStatus;
  // Heartbeats every 100 s keep the 600 s session free of gaps.
  auto with_beats = [](std::vector<schema::Event> evs) {
    for (int t = 100; t <= 500; t += 100)
      evs.push_back(event("system", ev::SessionHeartbeat{}, t, {}));
    return evs;
  };
  const std::vector<schema::Envelope> envs = {envelope(1, "system", Surface::System, 0),
                                              envelope(9, "system", Surface::System, 600)};
  EXPECT_EQ(run(envs, with_beats({health("spool", HealthStatus::Failed, {}, 5, 2),
                                  health("spool", HealthStatus::Degraded, {}, 6, 3),
                                  health("spool", HealthStatus::Degraded, "3 lines", 7, 4)})),
            (std::vector<std::string>{"spool_rejected@103 spooled lines rejected",
                                      "spool_rejected@104 3 lines"}));

  // Within the first minute, before the observer recorded anything: not reported, nor an AI
  // tool not found on the machine; an AI tool whose hooks could not be installed records nothing
  // at all, however early it failed.
  EXPECT_TRUE(
      run(envs, with_beats({health("workspace", HealthStatus::Degraded, {}, 30, 2),
                            health("claude-code", HealthStatus::Degraded, "tool not found", 0, 3)}))
          .empty());
  EXPECT_EQ(run(envs, with_beats({health("claude-code", HealthStatus::Failed,
                                         "install failed: a byte-order mark", 0, 2)})),
            (std::vector<std::string>{
                "observer_down@2 Claude Code stopped recording at 2023-11-14T22:13:20+00:00 "
                "(failed: install failed: a byte-order mark); it did not record again before the "
                "end"}));
  EXPECT_EQ(run(envs, with_beats({health("workspace", HealthStatus::Degraded, {}, 61, 2),
                                  health("workspace", HealthStatus::Failed, "inotify", 70, 3),
                                  health("workspace", HealthStatus::Ok, {}, 90, 4),
                                  health("mcp", HealthStatus::Failed, {}, 100, 5),
                                  health("workspace", HealthStatus::Degraded, {}, 600, 6)})),
            (std::vector<std::string>{
                "observer_down@5 The MCP recorder stopped recording at 2023-11-14T22:15:00+00:00 "
                "(failed); it did not record again before the end",
                "observer_down@2 The file watcher stopped recording at 2023-11-14T22:14:21+00:00 "
                "(failed: inotify); it recorded again from 2023-11-14T22:14:50+00:00"}));
  // The final workspace submit records its problems as workspace health: a push that failed (or
  // a workspace closed before it) and files left out are reported as such, and the file
  // watcher stays up.
  EXPECT_EQ(
      run(envs,
          with_beats(
              {health("workspace", HealthStatus::Degraded,
                      "pushing the final workspace failed: connection refused", 590, 2),
               health("workspace", HealthStatus::Degraded,
                      "the session's workspace was already closed; the final state was "
                      "not pushed",
                      591, 3),
               health("workspace", HealthStatus::Degraded,
                      "left out of the submitted workspace (over 100 MiB): big.bin", 592, 4)})),
      (std::vector<std::string>{
          "push_failed@102 pushing the final workspace failed: connection refused",
          "push_failed@103 the session's workspace was already closed; the final state was not "
          "pushed",
          "push_incomplete@104 left out of the submitted workspace (over 100 MiB): big.bin"}));
  // Lines the journal set aside are one finding however many records say so, and never an
  // observer that stopped; each span the disk was full is a finding of its own.
  EXPECT_EQ(
      run(envs, with_beats({health("journal", HealthStatus::Degraded,
                                   "lines 25-26 (612 bytes) set aside", 200, 4),
                            health("disk", HealthStatus::Degraded,
                                   "no space from 22:16:40 to 22:18:20; 200 lines lost", 300, 5),
                            health("journal", HealthStatus::Degraded, {}, 400, 6),
                            health("disk", HealthStatus::Degraded, {}, 450, 7),
                            health("disk", HealthStatus::Ok, {}, 460, 8),
                            health("journal", HealthStatus::Degraded, {}, 500, 7)})),
      (std::vector<std::string>{
          "disk_full@5 no space from 22:16:40 to 22:18:20; 200 lines lost",
          "disk_full@7 the disk was full; records may be lost",
          "journal_damaged@4 lines 25-26 (612 bytes) set aside; 2 more damage record(s)"}));
  EXPECT_EQ(run(envs, with_beats({health("journal", HealthStatus::Degraded, {}, 200, 4)})),
            (std::vector<std::string>{
                "journal_damaged@4 journal lines were set aside in journal.damaged"}));
  // An observer that recorded before its span is reported however early the span starts.
  EXPECT_EQ(
      run({envelope(1, "browser", Surface::Cdp, 0), envelope(2, "system", Surface::System, 9)},
          {health("browser", HealthStatus::Degraded, {}, 5, 2)})
          .size(),
      1u);
  // An observer whose task ended (the recorder marks that record) stopped, however early and
  // whether or not it had recorded anything; what a tail skipped, or the browser's capture left
  // out, is a finding of its own.
  schema::Envelope ended = envelope(2, "system", Surface::System, 10);
  ended.payload = {{"kind", "session.health"},
                   {"data",
                    {{"observer", "claude-code"},
                     {"status", "failed"},
                     {"detail", "std::bad_alloc"},
                     {"task_ended", true}}}};
  EXPECT_EQ(
      run({envelope(1, "system", Surface::System, 0), ended,
           envelope(9, "system", Surface::System, 90)},
          {event("system", ev::SessionHealth{"claude-code", HealthStatus::Failed, "std::bad_alloc"},
                 10, {2}, 102),
           health("transcript", HealthStatus::Degraded, "skipped a line", 20, 3),
           health("capture", HealthStatus::Degraded, "left out 3 request(s)", 25, 4),
           event("system", ev::SessionHeartbeat{}, 60, {})}),
      (std::vector<std::string>{
          "transcript_skipped@3 skipped a line", "capture_dropped@4 left out 3 request(s)",
          "observer_down@2 Claude Code stopped recording at "
          "2023-11-14T22:13:30+00:00 (failed: std::bad_alloc); it did not record again "
          "before the end"}));
}

// What the recorder's road into the journal gave up (envelopes that could not wait for a failing
// journal, or that it refused) is a finding of each record, with its detail.
TEST(Integrity, RecordsTheRecorderGaveUpAreAFinding) {
  const std::vector<schema::Envelope> envs = {envelope(1, "system", Surface::System, 0),
                                              envelope(9, "system", Surface::System, 50)};
  auto gave_up = [](std::optional<std::string> detail, double secs, std::uint64_t seq) {
    return event("system", ev::SessionHealth{"append", schema::HealthStatus::Degraded, detail},
                 secs, {seq}, seq + 100);
  };
  EXPECT_EQ(run(envs, {gave_up("gave up 3 record(s): 3 from claude-code", 10, 2),
                       gave_up(std::nullopt, 20, 3)}),
            (std::vector<std::string>{
                "records_given_up@2 gave up 3 record(s): 3 from claude-code",
                "records_given_up@3 records the journal could not take were given up"}));
}

// The journal's records of what it set aside: a torn tail alone (marked so by the journal) is
// what a crash leaves, a warning; any other damage keeps the one finding critical, whichever
// record came first.
TEST(Integrity, ATornTailAloneIsAWarningAndAnyOtherJournalDamageCritical) {
  auto note = [](std::uint64_t seq, bool torn) {
    schema::Envelope e = envelope(seq, "system", Surface::System, static_cast<double>(seq));
    nlohmann::json data = {{"observer", "journal"}, {"status", "degraded"}, {"detail", "d"}};
    if (torn) data["torn_tail"] = true;
    e.payload = {{"kind", "session.health"}, {"data", data}};
    return e;
  };
  struct Case {
    const char* name;
    std::vector<bool> torn;  // per record of the damage, in journal order
    Severity severity;
    std::uint64_t at_seq;
  } cases[] = {
      {"a torn tail", {true}, Severity::Warning, 1},
      {"two torn tails", {true, true}, Severity::Warning, 1},
      {"a torn tail, then damage in the middle", {true, false}, Severity::Critical, 2},
      {"damage in the middle, then a torn tail", {false, true}, Severity::Critical, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<schema::Envelope> envs;
    std::vector<schema::Event> events;
    for (std::size_t i = 0; i < c.torn.size(); ++i) {
      envs.push_back(note(i + 1, c.torn[i]));
      events.push_back(event("system",
                             ev::SessionHealth{"journal", schema::HealthStatus::Degraded, "d"},
                             static_cast<double>(i + 1), {i + 1}, i + 1));
    }
    std::vector<ReplaySignal> signals;
    run_integrity_passes(envs, events, ReplayThresholds{}, signals);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].kind, "journal_damaged");
    EXPECT_EQ(signals[0].severity, c.severity);
    EXPECT_EQ(signals[0].at_seq, c.at_seq);
  }
}

// The recorder's record of unreadable intake lines is a loss; that of a torn last intake line
// alone (whose sender spooled the line) is only noted.
TEST(Integrity, ATornLastIntakeLineIsNoLoss) {
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn);
    schema::Envelope e = envelope(1, "system", Surface::System, 1);
    nlohmann::json data = {{"observer", "intake"}, {"status", "degraded"}, {"detail", "d"}};
    if (torn) data["torn_tail"] = true;
    e.payload = {{"kind", "session.health"}, {"data", data}};
    const std::vector<schema::Envelope> envs{e};
    const std::vector<schema::Event> events{event(
        "system", ev::SessionHealth{"intake", schema::HealthStatus::Degraded, "d"}, 1, {1}, 1)};
    std::vector<ReplaySignal> signals;
    run_integrity_passes(envs, events, ReplayThresholds{}, signals);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].kind, torn ? "intake_torn_tail" : "intake_damaged");
    EXPECT_EQ(signals[0].severity, torn ? Severity::Info : Severity::Warning);
  }
}

TEST(Integrity, TimesInDetails) {
  EXPECT_EQ(integrity::format_time(time::Instant{kT0, 0}), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(integrity::format_time(time::Instant{kT0, 1000}), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(integrity::format_time(time::Instant{kT0, 7}), "2023-11-14T22:13:20.000000007+00:00");
  EXPECT_TRUE(run({}, {}).empty());
}

}  // namespace
}  // namespace vq::replay
