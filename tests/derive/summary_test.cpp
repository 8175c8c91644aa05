#include "derive/summary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "derive/editor_reference.hpp"
#include "derive/event_fixture.hpp"
#include "derive/random_session.hpp"

namespace vq::derive {
namespace summary_test {
namespace {

using namespace fixture;
using nlohmann::json;

Event start(Instant ts) {
  return make(ts, ev::SessionStart{"p", "1.0", "linux"}, "system");
}
Event end(Instant ts) {
  return make(ts, ev::SessionEnd{"submit"}, "system");
}
Event prompt(Instant ts, bool injected = false) {
  return make(ts, ev::AiPrompt{"hi", injected}, "claude-code");
}

// The summary of `events` as the pipeline builds it: each event taken once by an accumulator.
SessionSummary summarize(const std::vector<Event>& events, SummaryOptions options = {}) {
  SummaryAccumulator acc;
  for (const Event& event : events) acc.observe(event);
  return acc.build(options);
}

TEST(Summary, NoEvents) {
  auto s = summarize({});
  EXPECT_EQ(s.to_pretty_json(), R"({
  "prompts": 0,
  "responses": 0,
  "turns": 0,
  "tool_calls": {},
  "tool_failures": 0,
  "files_touched": [],
  "input_tokens": 0,
  "output_tokens": 0,
  "clients": [],
  "duration_secs": null,
  "time_to_first_prompt_secs": null,
  "extra": {
    "cache_read_tokens": 0,
    "events": 0,
    "events_by_kind": {},
    "events_by_source": {},
    "host_tool_calls": 0,
    "injected_prompts": 0
  }
})");
  MergeStats stats;
  stats.merged = 2;
  stats.surface_latency["hook->transcript"] = {5, -3};
  auto with = summarize({}, summary::options_with({}, stats));
  EXPECT_EQ(with.extra["merge"], merger::merge_stats_json(stats));
}

TEST(Summary, DurationAndFirstPrompt) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::optional<std::uint64_t> duration;
    std::optional<std::uint64_t> to_prompt;
  } cases[] = {
      {"one event", {tab(at(5))}, 0, std::nullopt},
      {"start and end", {start(at(0)), prompt(at(10, 999)), end(at(100, 500))}, 100, 10},
      {"end before start", {start(at(10)), prompt(at(20)), end(at(5))}, std::nullopt, 10},
      {"prompts before start", {prompt(at(1)), start(at(10)), end(at(20))}, 10, std::nullopt},
      // The first start in list order counts, and the last end.
      {"two starts, two ends",
       {start(at(10)), start(at(0)), end(at(50)), prompt(at(12)), end(at(30))},
       20,
       2},
      // Without start or end events the first and last event times stand in.
      {"event times", {prompt(at(7)), tab(at(3)), tab(at(9))}, 6, 4},
      {"injected prompts do not count", {start(at(0)), prompt(at(3), true), prompt(at(8))}, 8, 8},
  };
  for (const auto& c : cases) {
    auto s = summarize(c.events);
    EXPECT_EQ(s.duration_secs, c.duration) << c.what;
    EXPECT_EQ(s.time_to_first_prompt_secs, c.to_prompt) << c.what;
  }
}

TEST(Summary, Counts) {
  std::vector<Event> events = {
      start(at(0)),
      prompt(at(1)),
      prompt(at(2), true),
      make(at(3), ev::AiResponse{"ok"}, "claude-code"),
      make(at(4), ev::AiTurnEnd{}, "claude-code"),
      make(at(5), ev::AiUsage{std::nullopt, 10, 3, 7}, "gateway"),
      make(at(6), ev::AiUsage{std::nullopt, 5, 1, 1}, "gateway"),
      // A failed result before its host call counts; after it, it does not.
      tool_result(at(7), "h1", false),
      tool_call(at(8), "mcp__ide", json::object(), "h1", schema::ToolCategory::Host),
      tool_result(at(9), "h1", false),
      tool_result(at(10), std::nullopt, false),
      tool_call(at(11), "Bash", {{"command", "ls"}}, "w1"),
      tool_call(at(12), "Bash", {{"command", "pwd"}}, "w2", schema::ToolCategory::Unknown),
      tool_result(at(13), "w1", false),
      tool_result(at(14), "w2", true),
      make(at(15), schema::EventKind::custom("x.custom", nullptr), "ext"),
      make(at(16), schema::EventKind::custom("ai.response", json{{"bad", 1}}), "ext"),
  };
  events[1].client = "claude-code/2.0";
  events[3].client = "claude-code/2.0";
  events[5].client = "cursor";
  auto s = summarize(events);
  EXPECT_EQ(s.prompts, 1u);
  EXPECT_EQ(s.responses, 1u);
  EXPECT_EQ(s.turns, 1u);
  EXPECT_EQ(s.tool_calls, (std::map<std::string, std::uint32_t>{{"Bash", 2}}));
  EXPECT_EQ(s.tool_failures, 3u);
  EXPECT_EQ(s.input_tokens, 15u);
  EXPECT_EQ(s.output_tokens, 4u);
  EXPECT_EQ(s.clients, (std::vector<std::string>{"claude-code/2.0", "cursor"}));
  EXPECT_FALSE(s.editor);
  EXPECT_EQ(
      s.extra,
      (json{{"cache_read_tokens", 8},
            {"events", 17},
            {"events_by_kind",
             {{"ai.prompt", 2},
              {"ai.response", 2},
              {"ai.tool_call", 3},
              {"ai.tool_result", 5},
              {"ai.turn_end", 1},
              {"ai.usage", 2},
              {"session.start", 1},
              {"x.custom", 1}}},
            {"events_by_source", {{"claude-code", 12}, {"ext", 2}, {"gateway", 2}, {"system", 1}}},
            {"host_tool_calls", 1},
            {"injected_prompts", 1}}));
}

TEST(Summary, FilesTouched) {
  std::vector<Event> events = {
      fs_change(at(0), "C:\\work\\proj\\src\\a.rs"),
      fs_change(at(1), "./src/a.rs"),
      fs_change(at(2), "C:/work/proj"),
      fs_change(at(3), "/c/work/proj/src/a.rs"),
      fs_change(at(4), "/elsewhere/b.rs"),
      fs_change(at(5), "/proj/xsrc/a.rs"),
      edit(at(6), "C:/work/proj/lib/c.rs"),
      tool_call(at(7), "apply_patch", {{"input", "*** Update File: lib/d.rs\n"}}),
      // Host tools edit nothing that counts.
      tool_call(at(8), "Edit", {{"file_path", "host.rs"}}, std::nullopt,
                schema::ToolCategory::Host),
  };
  SummaryOptions options;
  options.workspace_root = "C:/work/proj";
  EXPECT_EQ(summarize(events, options).files_touched,
            (std::vector<std::string>{"/elsewhere/b.rs", "/proj/xsrc/a.rs", "C:/work/proj",
                                      "lib/c.rs", "lib/d.rs", "src/a.rs"}));

  // An empty root is still a root: the prefix is a single slash.
  std::vector<Event> rooted = {fs_change(at(0), "/src/a.rs")};
  options.workspace_root = "";
  EXPECT_EQ(summarize(rooted, options).files_touched, (std::vector<std::string>{"src/a.rs"}));
  EXPECT_EQ(summarize(rooted).files_touched, (std::vector<std::string>{"/src/a.rs"}));
}

// A recording of Windows: the drive letter's case, the extended-length prefix and a drive path
// outside the workspace are judged as Windows does, whichever system summarises it.
TEST(Summary, FilesTouchedByWindowsRules) {
  std::vector<Event> events = {
      edit(at(0), "z:/tmp/ws/lower_drive.py"), fs_change(at(1), "lower_drive.py"),
      fs_change(at(2), "Z:\\tmp\\WS\\b.py"),   edit(at(3), "\\\\?\\Z:\\tmp\\ws\\c.py"),
      fs_change(at(4), "c:/other/proj/c.py"),  fs_change(at(5), "d:/elsewhere/e.py"),
  };
  SummaryOptions options;
  options.workspace_root = "Z:/tmp/ws";
  options.path_rules = PathRules::kWindows;
  const std::vector<std::string> want = {"b.py", "c.py", "d:/elsewhere/e.py", "lower_drive.py"};
  EXPECT_EQ(summarize(events, options).files_touched, want);
  SummaryAccumulator running;
  for (const Event& e : events) running.observe(e);
  EXPECT_EQ(running.snapshot(options)->files_touched, want);

  options.path_rules = PathRules::kPosix;
  EXPECT_EQ(summarize(events, options).files_touched.size(), 6u);
}

// One file named in two letter cases is one file where the recording's system says so: on a
// Windows recording whose file set is keyed by its rules it is listed once, as it was first
// written, and an absolute path ending with it in another case is that file too; a Linux
// recording, or a Windows one made before its file set was keyed so, lists every spelling. The
// running summary, asked after every event, agrees.
TEST(Summary, FilesTouchedAreKeyedAsTheRecordingsSystemComparesPaths) {
  const std::vector<Event> events = {
      fs_change(at(0), "c:/elsewhere/SRC/APP/MAIN.PY"),
      fs_change(at(1), "SRC\\app\\main.py"),
      fs_change(at(2), "src/app/main.py"),
      edit(at(3), "Z:/ws/Src/App/Main.py"),
      fs_change(at(4), "d:/Other/B.py"),
      edit(at(5), "D:\\other\\b.py"),
      fs_change(at(6), "\xC3\x89t\xC3\xA9.txt"),
      fs_change(at(7), "\xC3\xA9t\xC3\xA9.txt"),
  };
  const std::vector<std::string> every_spelling = {
      "D:/other/b.py", "SRC/app/main.py", "Src/App/Main.py",       "c:/elsewhere/SRC/APP/MAIN.PY",
      "d:/Other/B.py", "src/app/main.py", "\xC3\x89t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt"};
  const struct {
    const char* name;
    PathRules rules, keys;
    std::vector<std::string> want;
  } cases[] = {
      {"windows",
       PathRules::kWindows,
       PathRules::kWindows,
       {"SRC/app/main.py", "d:/Other/B.py", "\xC3\x89t\xC3\xA9.txt"}},
      {"windows, keyed by bytes", PathRules::kWindows, PathRules::kPosix, every_spelling},
      {"linux", PathRules::kPosix, PathRules::kPosix, every_spelling},
  };
  for (const auto& c : cases) {
    SummaryOptions options;
    options.workspace_root = "Z:/ws";
    options.path_rules = c.rules;
    options.file_keys = c.keys;
    EXPECT_EQ(summarize(events, options).files_touched, c.want) << c.name;
    SummaryAccumulator running;
    for (const Event& e : events) {
      running.observe(e);
      (void)running.snapshot(options);
    }
    EXPECT_EQ(running.snapshot(options)->files_touched, c.want) << c.name;
  }
}

// A file edited through the short (8.3) name Windows keeps for it is the file of its long name,
// which the recording's own events give, whichever came first; so is a folder named so. A short
// name that no long one fits, or that two fit, stays as it is; a recording keyed by bytes keeps
// every spelling.
TEST(Summary, AShortNameOnAWindowsRecordingIsTheFileOfItsLongName) {
  const std::vector<Event> events = {
      edit(at(0), "Z:\\ws\\LONG~LMQ.TXT"),     fs_change(at(1), "long file name.txt"),
      edit(at(2), "Z:/WS~1/docs/README~1.MD"), fs_change(at(3), "docs/Read me first.md"),
      fs_change(at(4), "docs/long notes.md"),  edit(at(5), "Z:/ws/docs/LONGNO~1.MD"),
      fs_change(at(6), "two/alpha one.txt"),   fs_change(at(7), "two/alpha two.txt"),
      edit(at(8), "two/ALPHA~1.TXT"),          edit(at(9), "NONE~1.TXT"),
  };
  const struct {
    const char* name;
    PathRules keys;
    std::vector<std::string> want;
  } cases[] = {
      {"keyed by the recording's system",
       PathRules::kWindows,
       {"NONE~1.TXT", "docs/Read me first.md", "docs/long notes.md", "long file name.txt",
        "two/ALPHA~1.TXT", "two/alpha one.txt", "two/alpha two.txt"}},
      {"keyed by bytes",
       PathRules::kPosix,
       {"LONG~LMQ.TXT", "NONE~1.TXT", "Z:/WS~1/docs/README~1.MD", "docs/LONGNO~1.MD",
        "docs/Read me first.md", "docs/long notes.md", "long file name.txt", "two/ALPHA~1.TXT",
        "two/alpha one.txt", "two/alpha two.txt"}},
  };
  for (const auto& c : cases) {
    SummaryOptions options;
    options.workspace_root = "Z:/ws";
    options.path_rules = PathRules::kWindows;
    options.file_keys = c.keys;
    EXPECT_EQ(summarize(events, options).files_touched, c.want) << c.name;
    SummaryAccumulator running;
    for (const Event& e : events) {
      running.observe(e);
      (void)running.snapshot(options);
    }
    EXPECT_EQ(running.snapshot(options)->files_touched, c.want) << c.name;
  }
}

TEST(Summary, EditorPart) {
  auto s = summarize({start(at(0)), focus(at(1), "a.rs"), edit(at(2), "b.rs"), end(at(11))});
  ASSERT_TRUE(s.editor);
  // The open span is closed at the session end, within 300 s of the last editor activity.
  ASSERT_EQ(s.editor->focus.size(), 1u);
  EXPECT_EQ(s.editor->focus[0].end, at(11));
  EXPECT_EQ(s.editor->agent_edits.size(), 1u);
  EXPECT_EQ(s.files_touched, (std::vector<std::string>{"b.rs"}));
}

TEST(Summary, TextAndValueForms) {
  SessionSummary s = summarize({start(at(0)), focus(at(1), "a.rs"), prompt(at(2)), end(at(5))});
  s.tool_calls["Edit"] = 2;
  s.files_touched = {"a.rs"};
  std::string text = s.to_pretty_json();
  auto back = SessionSummary::deserialize(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);

  // The value form has the same members, with sorted keys.
  EXPECT_EQ(s.to_value(), json::parse(text));
  EXPECT_EQ(s.to_value().dump().find("\"clients\""), 1u);

  SessionSummary plain = summarize({prompt(at(0))});
  EXPECT_FALSE(plain.to_value().contains("editor"));
  EXPECT_EQ(plain.to_pretty_json().find("\"editor\""), std::string::npos);
}

TEST(Summary, Reading) {
  const char* kMin =
      R"({"prompts":1,"responses":0,"turns":0,"tool_calls":{"Bash":2},"tool_failures":0,)"
      R"("files_touched":["a"],"input_tokens":0,"output_tokens":0,"clients":[],"x":[{}]})";
  auto s = SessionSummary::deserialize(kMin);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->extra.is_null());
  EXPECT_FALSE(s->duration_secs);
  EXPECT_FALSE(s->editor);
  EXPECT_EQ(s->tool_calls.at("Bash"), 2u);

  auto nulls = SessionSummary::deserialize(
      R"({"prompts":1,"responses":0,"turns":0,"tool_calls":{},"tool_failures":0,)"
      R"("files_touched":[],"input_tokens":0,"output_tokens":0,"clients":[],)"
      R"("duration_secs":null,"editor":null,"extra":7})");
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_FALSE(nulls->editor);
  EXPECT_EQ(nulls->extra, 7);

  auto array = SessionSummary::deserialize(R"([1,0,0,{},0,[],0,0,[],null,3])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->time_to_first_prompt_secs, 3u);

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"prompts":1,"responses":0,"turns":0,"tool_calls":{},"tool_failures":0,)"
       R"("files_touched":[],"input_tokens":0,"output_tokens":0})",
       "missing field `clients`"},
      {R"({"prompts":1,"prompts":2})", "duplicate field `prompts`"},
      {R"([1,0,0,{},0,[],0,0,[],null])",
       "invalid length 10, expected struct SessionSummary with 13 elements"},
      {R"({"prompts":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"prompts":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"tool_calls":{"a":"b"}})", "invalid type: string \"b\", expected u32"},
      {R"({"clients":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"editor":{"agent_edits":[]}})", "missing field `files`"},
  };
  for (const auto& c : cases) {
    auto r = SessionSummary::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(Summary, RunningSummaryEqualsTheWholeComputation) {
  // Built after every few events, as the recorder asks, the running summary is the summary of
  // the events so far; its editor part is the plain rules' own. Roots change between builds.
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    Generator gen(seed, seed % 4 == 0);
    std::vector<Event> events;
    SummaryAccumulator running;
    reference::EditorModel plain;
    std::pair<std::shared_ptr<const SessionSummary>, SessionSummary> held;
    for (int i = 0; i < 500; ++i) {
      events.push_back(gen.summary_event());
      running.observe(events.back());
      plain.observe(events.back());
      if (gen.pick(7) != 0 && i != 499) continue;
      SummaryOptions options;
      if (gen.pick(5) != 0) options.workspace_root = gen.pick(2) ? "/w" : "";
      const SessionSummary whole = summarize(events, options);
      ASSERT_EQ(running.build(options), whole) << "seed " << seed << " at " << i;
      // The kept record; one still held when the next is asked for stays as it was.
      std::shared_ptr<const SessionSummary> kept = running.snapshot(options);
      ASSERT_EQ(*kept, whole) << "kept, seed " << seed << " at " << i;
      if (gen.pick(4) == 0) held = {kept, whole};
    }
    if (held.first) {
      EXPECT_EQ(*held.first, held.second) << "held, seed " << seed;
    }
    SummaryOptions options;
    options.workspace_root = "/w";
    const SessionSummary last = *running.snapshot(options);
    // The session end the summary closes the open span at: the last session.end, else the
    // latest event time.
    std::optional<Instant> end;
    for (const Event& e : events) {
      if (e.kind.get_if<ev::SessionEnd>()) end = e.ts;
    }
    if (!end) {
      for (const Event& e : events) {
        if (!end || !(e.ts < *end)) end = e.ts;
      }
    }
    EXPECT_EQ(last.editor, plain.build(end, "/w")) << "seed " << seed;
  }
}

TEST(Summary, KeptSummaryWritesAsTheWholeComputation) {
  // The kept summary's text and value forms are the whole computation's; one held across later
  // calls (which bring a copy up to date, frame and all) keeps its text and value.
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Generator gen(seed, seed % 4 == 0);
    std::vector<Event> events;
    SummaryAccumulator running;
    std::shared_ptr<const SessionSummary> held;
    std::string held_text;
    vq::json::Value held_value;
    for (int i = 0; i < 400; ++i) {
      events.push_back(gen.summary_event());
      running.observe(events.back());
      if (gen.pick(5) != 0) continue;
      SummaryOptions options;
      options.workspace_root = "/w";
      const SessionSummary whole = summarize(events, options);
      std::shared_ptr<const SessionSummary> kept = running.snapshot(options);
      const std::string where = "seed " + std::to_string(seed) + " at " + std::to_string(i);
      ASSERT_EQ(kept->to_pretty_json(), whole.to_pretty_json()) << where;
      ASSERT_EQ(kept->to_value(), whole.to_value()) << where;
      if (held) {
        ASSERT_EQ(held->to_pretty_json(), held_text) << where;
        ASSERT_EQ(held->to_value(), held_value) << where;
      }
      if (gen.pick(3) == 0) {
        held = kept;
        held_text = held->to_pretty_json();
        held_value = held->to_value();
      }
    }
  }
}

TEST(Summary, RunningSummaryTakesClientsGainedLater) {
  SummaryAccumulator running;
  running.observe(prompt(at(1)));
  EXPECT_TRUE(running.build({}).clients.empty());
  running.add_client("cli/2");
  running.add_client("cli/2");
  EXPECT_EQ(running.build({}).clients, std::vector<std::string>{"cli/2"});
  EXPECT_EQ(running.observed(), 1u);
}

}  // namespace
}  // namespace summary_test
}  // namespace vq::derive
