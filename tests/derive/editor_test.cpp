#include "derive/editor.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "derive/editor_reference.hpp"
#include "derive/event_fixture.hpp"
#include "derive/random_session.hpp"

namespace vq::derive {
namespace {

using namespace fixture;
using schema::LineRange;

std::optional<EditorActivity> run(const std::vector<Event>& events,
                                  std::optional<Instant> end = std::nullopt,
                                  std::optional<std::string_view> root = std::nullopt) {
  EditorModel m;
  for (const auto& e : events) m.observe(e);
  return m.build(end, root);
}

TEST(EditorPaths, PathsMatch) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"src/a.rs", "src/a.rs", true},
      {"./src/a.rs", "src/a.rs", true},
      {"././src/a.rs", "src/a.rs", true},
      {"/w/proj/src/a.rs", "src/a.rs", true},
      {"src/a.rs", "/w/proj/src/a.rs", true},
      {"/w/proj/xsrc/a.rs", "src/a.rs", false},  // the ending starts inside a component
      {"../src/a.rs", "src/a.rs", true},         // ends with it at a slash
      {"../a.rs", "./a.rs", true},
      {"Src/a.rs", "src/a.rs", false},
      {"src\\a.rs", "src/a.rs", false},
      {"a/", "", true},  // an empty text matches only a text ending in a slash
      {"a", "", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editor::paths_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
  }
}

TEST(EditorPaths, MergeRanges) {
  struct Case {
    std::vector<LineRange> list;
    std::vector<LineRange> more;
    std::vector<LineRange> want;
  } cases[] = {
      {{{5, 9}}, {{10, 12}}, {{5, 12}}},
      {{{5, 9}}, {{11, 12}}, {{5, 9}, {11, 12}}},
      {{{11, 12}}, {{1, 3}, {2, 6}}, {{1, 6}, {11, 12}}},
      {{}, {{4294967295u, 4294967295u}, {0, 4294967295u}}, {{0, 4294967295u}}},
      {{{10, 12}, {5, 9}}, {}, {{5, 12}}},
  };
  for (auto& c : cases) {
    editor::merge_ranges(c.list, c.more);
    EXPECT_EQ(c.list, c.want);
  }
  std::vector<LineRange> many;
  for (std::uint32_t i = 300; i-- > 0;) many.push_back({i * 10, i * 10});
  std::vector<LineRange> list;
  editor::merge_ranges(list, many);
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list.front(), (LineRange{0, 0}));
  EXPECT_EQ(list.back(), (LineRange{2550, 2550}));
}

TEST(EditorPaths, NormalizePath) {
  struct Case {
    const char* path;
    std::optional<std::string_view> root;
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\work\\proj\\src\\a.rs", "C:/work/proj", "src/a.rs"},
      {"./src/a.rs", "C:/work/proj", "src/a.rs"},
      {"C:/work/proj", "C:/work/proj", "C:/work/proj"},
      {"/src/a.rs", "", "src/a.rs"},
      {"/src/a.rs", std::nullopt, "/src/a.rs"},
      {"././", std::nullopt, std::nullopt},
      {"C:/work/proj/", "C:/work/proj", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(editor::normalize_path(c.path, c.root), c.want) << c.path;
}

TEST(EditorModel, StartsWithTheFirstEditorEvent) {
  EXPECT_FALSE(run({}).has_value());
  EXPECT_FALSE(run({edit(at(0), "a.rs", "t1"), tool_result(at(1), "t1"), fs_change(at(2), "b.rs")})
                   .has_value());
  auto a = run(
      {edit(at(0), "a.rs"), fs_change(at(1), "b.rs"), focus(at(2), "b.rs"), focus(at(4), "c.rs")});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->agent_edits.empty());  // the edit came before the editor
  // b.rs was only changed before the model started, so it counts as viewed and unedited.
  EXPECT_EQ(a->viewed_unedited, (std::vector<std::string>{"b.rs"}));
}

TEST(EditorModel, FocusSpansAndFileTime) {
  auto a = run({focus(at(0), "a.rs"), focus(at(30), "b.rs"), focus(at(40), "b.rs"), tab(at(50))});
  ASSERT_TRUE(a);
  // The open span of b.rs ends at the last activity (no end given).
  ASSERT_EQ(a->focus.size(), 2u);
  EXPECT_EQ(a->focus[0], (EditorFocusSpan{"a.rs", at(0), at(30), false}));
  EXPECT_EQ(a->focus[1], (EditorFocusSpan{"b.rs", at(30), at(50), false}));
  EXPECT_EQ(a->files, (std::vector<EditorFileTime>{{"a.rs", 30000, 0}, {"b.rs", 20000, 0}}));
  EXPECT_EQ(a->focus_ms, 50000u);
}

TEST(EditorModel, IdleCutAfterFiveMinutes) {
  auto cut = run({focus(at(0), "a.rs"), tab(at(420))}, at(430));
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->focus.size(), 2u);
  EXPECT_EQ(cut->focus[0], (EditorFocusSpan{"a.rs", at(0), at(300), false}));
  EXPECT_EQ(cut->focus[1], (EditorFocusSpan{"a.rs", at(420), at(430), false}));
  EXPECT_EQ(cut->files[0].ms, 310000u);

  // Exactly 300 s is not idle.
  auto kept = run({focus(at(0), "a.rs"), tab(at(300))}, at(300));
  ASSERT_EQ(kept->focus.size(), 1u);
  EXPECT_EQ(kept->focus[0].end, at(300));
}

TEST(EditorModel, WindowFocusClosesAndReopens) {
  auto a = run({focus(at(0), "a.rs", true), window(at(10), false), window(at(15), false),
                window(at(20), true), window(at(25), true)},
               at(30));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->focus.size(), 2u);
  EXPECT_EQ(a->focus[0], (EditorFocusSpan{"a.rs", at(0), at(10), true}));
  EXPECT_EQ(a->focus[1], (EditorFocusSpan{"a.rs", at(20), at(30), true}));
  EXPECT_EQ(a->diff_ms, 20000u);
  EXPECT_EQ(a->files[0], (EditorFileTime{"a.rs", 20000, 20000}));
}

TEST(EditorModel, ContiguousSpansJoinAndShortOnesVanish) {
  // An agent edit of the focused file cuts the span; the two halves join again.
  auto a = run({focus(at(0), "a.rs"), edit(at(10), "a.rs"), focus(at(20), "b.rs", false),
                focus(at(20, 0), "c.rs"), focus(Instant{at(20).secs, 500'000}, "d.rs")},
               at(30));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->focus.size(), 2u);
  EXPECT_EQ(a->focus[0], (EditorFocusSpan{"a.rs", at(0), at(20), false}));
  // b.rs had 0 ms and c.rs 0.5 ms: no trace of either.
  EXPECT_EQ(a->focus[1].path, "d.rs");
  for (const auto& f : a->files) {
    EXPECT_NE(f.path, "b.rs");
    EXPECT_NE(f.path, "c.rs");
  }
}

TEST(EditorModel, SpansBeyondTheCapStillCount) {
  std::vector<Event> events;
  for (int i = 0; i <= 2001; ++i) events.push_back(focus(at(i), i % 2 ? "a.rs" : "b.rs"));
  auto a = run(events, at(2002));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->focus.size(), 2000u);
  EXPECT_TRUE(a->focus_truncated);
  EXPECT_EQ(a->focus_ms, 2002000u);
  EXPECT_EQ(a->files[0].ms + a->files[1].ms, 2002000u);
}

TEST(EditorModel, EditOfTheFocusedFileIsOpenedAtOnce) {
  auto a = run({focus(at(0), "./src/a.rs"), edit(at(10), "src/a.rs"), tab(at(25))}, at(25));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->agent_edits.size(), 1u);
  const auto& r = a->agent_edits[0];
  EXPECT_EQ(r.opened_at, at(10));
  EXPECT_EQ(r.visible_ms, 15000u);  // the focus before the edit does not count
  EXPECT_EQ(r.path, "./src/a.rs");  // the editor's own text of the path
  EXPECT_EQ(r.tool, "Edit");
  EXPECT_EQ(r.source, "claude-code");
}

TEST(EditorModel, EditsMergeUntilTheFileIsOpened) {
  auto a = run({tab(at(0)), edit(at(1), "a.rs"), edit(at(5), "a.rs"), focus(at(10), "/w/a.rs"),
                focus(at(20), "b.rs"), edit(at(30), "a.rs")},
               at(40));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->agent_edits.size(), 2u);
  const auto& first = a->agent_edits[0];
  EXPECT_EQ(first.edits, 2u);
  EXPECT_EQ(first.first_at, at(1));
  EXPECT_EQ(first.at, at(5));
  EXPECT_EQ(first.opened_at, at(10));
  EXPECT_EQ(first.visible_ms, 10000u);
  EXPECT_EQ(first.path, "/w/a.rs");
  const auto& second = a->agent_edits[1];
  EXPECT_EQ(second.edits, 1u);
  EXPECT_FALSE(second.opened_at);
  // b.rs was looked at only.
  EXPECT_EQ(a->viewed_unedited, (std::vector<std::string>{"b.rs"}));
}

TEST(EditorModel, FileChangeAttribution) {
  // 1 s before the first edit fits: the window opens 2 s before it.
  auto before = run({tab(at(0)), file_change(at(9), "a.rs", {{1, 2}}), edit(at(10), "a.rs")});
  EXPECT_EQ(before->agent_edits[0].lines, (std::vector<LineRange>{{1, 2}}));

  // 6 s after the tool result of the latest call is too late.
  auto late = run({tab(at(0)), edit(at(10), "a.rs", "t1"), tool_result(at(12), "t1"),
                   file_change(at(18), "a.rs", {{1, 2}})});
  EXPECT_TRUE(late->agent_edits[0].lines.empty());
  auto in_time = run({tab(at(0)), edit(at(10), "a.rs", "t1"), tool_result(at(12), "t1"),
                      file_change(at(17), "a.rs", {{1, 2}})});
  EXPECT_EQ(in_time->agent_edits[0].lines.size(), 1u);

  // A save between the edit and the change stops it fitting.
  auto saved = run({tab(at(0)), edit(at(10), "a.rs"), save(at(11), "./a.rs"),
                    file_change(at(12), "a.rs", {{1, 2}})});
  EXPECT_TRUE(saved->agent_edits[0].lines.empty());

  // A change that fits nothing waits and goes to a later edit it fits.
  auto waited = run({tab(at(0)), edit(at(10), "a.rs"), save(at(11), "a.rs"),
                     file_change(at(12), "/w/a.rs", {{3, 4}}), edit(at(13), "b.rs"),
                     focus(at(13), "a.rs"), edit(at(14), "a.rs")});
  ASSERT_EQ(waited->agent_edits.size(), 3u);
  EXPECT_TRUE(waited->agent_edits[0].lines.empty());
  EXPECT_TRUE(waited->agent_edits[1].lines.empty());
  EXPECT_EQ(waited->agent_edits[2].lines, (std::vector<LineRange>{{3, 4}}));
}

TEST(EditorModel, LinesSeen) {
  auto seen = run({tab(at(0)), edit(at(10), "a.rs"), file_change(at(11), "a.rs", {{5, 9}}),
                   visible(at(12), "/w/a.rs", {{9, 20}})});
  EXPECT_EQ(seen->agent_edits[0].lines_seen, true);
  // Shown before the edit, or elsewhere: not seen.
  auto unseen = run({tab(at(0)), visible(at(5), "a.rs", {{1, 100}}), edit(at(10), "a.rs"),
                     file_change(at(11), "a.rs", {{5, 9}}), visible(at(12), "a.rs", {{10, 20}})});
  EXPECT_EQ(unseen->agent_edits[0].lines_seen, false);
  auto no_lines = run({tab(at(0)), edit(at(10), "a.rs"), visible(at(12), "a.rs", {{1, 2}})});
  EXPECT_EQ(no_lines->agent_edits[0].lines_seen, std::nullopt);
}

TEST(EditorModel, LinesSeenAfterTheListsAreCut) {
  std::vector<LineRange> low;  // 256 ranges below line 512 that never join
  for (std::uint32_t i = 0; i < 256; ++i) low.push_back({2 * i, 2 * i});
  std::vector<LineRange> high;  // enough ranges apart that the lists can be cut at all
  for (std::uint32_t i = 0; i < 257; ++i) high.push_back({10000 + 2 * i, 10000 + 2 * i});
  // Copies of an inverted range never join each other, so they can fill a list below any line.
  std::vector<LineRange> inverted(300, LineRange{50, 0});
  std::vector<LineRange> fill;  // 256 ranges apart, the last ending at 1510
  for (std::uint32_t i = 0; i < 256; ++i) fill.push_back({1000 + 2 * i, 1000 + 2 * i});

  struct Case {
    const char* name;
    std::vector<Event> events;
    bool seen;
  } cases[] = {
      {"seen range cut",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{2000, 2000}}),
        visible(at(3), "a.rs", {{2000, 2000}}), visible(at(4), "a.rs", low)},
       false},
      {"seen range cut after the lists could be cut",
       {tab(at(0)), edit(at(1), "a.rs"), visible(at(1, 500), "a.rs", high),
        file_change(at(2), "a.rs", {{2000, 2000}}), visible(at(3), "a.rs", {{2000, 2000}}),
        visible(at(4), "a.rs", low)},
       false},
      {"changed range cut",
       {tab(at(0)), edit(at(1), "a.rs"), visible(at(1, 500), "a.rs", high),
        file_change(at(2), "a.rs", {{2000, 2000}}), visible(at(3), "a.rs", {{2000, 2000}}),
        file_change(at(4), "a.rs", low)},
       false},
      {"a full list's last range grows into the changed lines",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{1511, 1511}, {3000, 3000}}),
        visible(at(3), "a.rs", {{3000, 3000}}), visible(at(4), "a.rs", fill),
        visible(at(5), "a.rs", {{1511, 1511}})},
       true},
      {"a join makes room in a full list for a range past its last one",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{1510, 1510}, {3000, 3000}}),
        visible(at(3), "a.rs", fill), visible(at(4), "a.rs", {{997, 997}}),
        visible(at(5), "a.rs", {{1001, 1001}}), visible(at(6), "a.rs", {{3000, 3000}})},
       true},
      {"without the join, the range past its last one is cut",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{1510, 1510}, {3000, 3000}}),
        visible(at(3), "a.rs", fill), visible(at(4), "a.rs", {{997, 997}}),
        visible(at(6), "a.rs", {{3000, 3000}})},
       false},
      {"the range that met the lines grows, then is cut",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{1510, 1510}}),
        visible(at(3), "a.rs", fill), visible(at(4), "a.rs", {{1511, 1511}}),
        visible(at(5), "a.rs", {{997, 997}})},
       false},
      {"the range that met the lines is taken into the one before it, then cut",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{1510, 1510}}),
        visible(at(3), "a.rs", fill), visible(at(4), "a.rs", {{1509, 1509}}),
        visible(at(5), "a.rs", {{997, 997}}), visible(at(6), "a.rs", {{995, 995}})},
       false},
      {"low overlap survives",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{300, 300}}),
        visible(at(3), "a.rs", {{300, 300}}), visible(at(4), "a.rs", low),
        file_change(at(5), "a.rs", low)},
       true},
      {"inverted ranges crowd out a low overlap",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{100, 100}}),
        visible(at(3), "a.rs", {{100, 100}}), visible(at(4), "a.rs", inverted)},
       false},
      {"an inverted range seen before the overlap",
       {tab(at(0)), edit(at(1), "a.rs"), visible(at(2), "a.rs", {{50, 0}}),
        file_change(at(3), "a.rs", {{100, 100}}), visible(at(4), "a.rs", {{100, 100}}),
        visible(at(5), "a.rs", inverted)},
       false},
      {"an inverted range changed before the overlap",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{50, 0}, {100, 100}}),
        visible(at(3), "a.rs", {{100, 100}}), file_change(at(4), "a.rs", inverted)},
       false},
      {"inverted changed ranges crowd out a low overlap",
       {tab(at(0)), edit(at(1), "a.rs"), file_change(at(2), "a.rs", {{100, 100}}),
        visible(at(3), "a.rs", {{100, 100}}), file_change(at(4), "a.rs", inverted)},
       false},
  };
  for (const auto& c : cases) {
    auto a = run(c.events);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->agent_edits.at(0).lines_seen, c.seen) << c.name;
    reference::EditorModel plain;
    for (const auto& e : c.events) plain.observe(e);
    EXPECT_EQ(a, plain.build(std::nullopt, std::nullopt)) << c.name;
  }
}

TEST(EditorModel, ReviewPathRelativeToRoot) {
  auto a =
      run({tab(at(0)), edit(at(1), "C:\\work\\proj\\src\\a.rs")}, std::nullopt, "C:\\work\\proj\\");
  EXPECT_EQ(a->agent_edits[0].path, "src/a.rs");
  auto known = run({tab(at(0)), edit(at(1), "C:\\work\\proj\\src\\a.rs"),
                    focus(at(2), "C:/work/proj/src/a.rs"), fs_change(at(3), "src/a.rs")},
                   at(10), "C:/work/proj");
  // The shortest matching known path wins.
  EXPECT_EQ(known->agent_edits[0].path, "src/a.rs");
  auto outside = run({tab(at(0)), edit(at(1), "./../x/a.rs")}, std::nullopt, "C:/work/proj");
  EXPECT_EQ(outside->agent_edits[0].path, "../x/a.rs");
}

TEST(EditorModel, FilesKeepTheTopTwoHundred) {
  std::vector<Event> events;
  for (int i = 0; i < 250; ++i) {
    events.push_back(focus(at(i * 1000), "f" + std::to_string(i)));
    events.push_back(focus(at(i * 1000 + 1 + i), std::nullopt));
  }
  auto a = run(events);
  ASSERT_EQ(a->files.size(), 200u);
  EXPECT_EQ(a->files.front().path, "f249");
  EXPECT_EQ(a->files.back().path, "f50");
  EXPECT_EQ(a->viewed_unedited.size(), 250u);
  EXPECT_EQ(a->viewed_unedited.back(), "f0");
}

TEST(EditorModel, BuildClosesTheOpenSpanWithinFiveMinutesOfActivity) {
  auto a = run({focus(at(0), "a.rs")}, at(1000));
  EXPECT_EQ(a->focus[0].end, at(300));
  auto b = run({focus(at(0), "a.rs"), tab(at(100))}, at(120));
  EXPECT_EQ(b->focus[0].end, at(120));
  // An end before the span's start counts nothing.
  auto c = run({focus(at(10), "a.rs")}, at(5));
  EXPECT_TRUE(c->focus.empty());
  // build leaves the model as it was.
  EditorModel m;
  m.observe(focus(at(0), "a.rs"));
  EXPECT_EQ(m.build(at(10), std::nullopt), m.build(at(10), std::nullopt));
}

// ---- the indexed model against the plain transcription

// Many reviews of one file shown single lines close together, now and then next to lines shown
// before: lists fill soon, lose the range that met a review's lines, take ranges that join
// their last one, and take new changed lines after they met.
void dense_views(Generator& gen) {
  gen.first_line = 600;
  gen.lines = 1400;
  gen.next_to_shown = true;
  gen.shown_width = 2;
}

void expect_same_as_reference(std::uint64_t seed, bool wide, int count, bool many_reviews = false,
                              void (*setup)(Generator&) = nullptr) {
  Generator gen(seed, wide);
  if (setup) setup(gen);
  EditorModel model;
  reference::EditorModel plain;
  // Kept up to date every few events, now and then with another root.
  std::optional<EditorActivity> kept;
  for (int i = 0; i < count; ++i) {
    Event e = many_reviews ? gen.many_reviews_event() : gen.event();
    model.observe(e);
    plain.observe(e);
    if (i % 97 == 0) {
      ASSERT_EQ(model.build(e.ts, "/w"), plain.build(e.ts, "/w")) << "seed " << seed << " at " << i;
    }
    if (gen.pick(5) == 0) {
      const std::optional<std::string_view> root =
          gen.pick(30) == 0 ? std::nullopt : std::optional<std::string_view>("/w");
      const std::optional<Instant> end = gen.pick(10) == 0 ? std::nullopt : std::optional(e.ts);
      model.refresh(kept, end, root);
      ASSERT_EQ(kept, plain.build(end, root)) << "kept, seed " << seed << " at " << i;
    }
  }
  ASSERT_EQ(model.build(std::nullopt, std::nullopt), plain.build(std::nullopt, std::nullopt))
      << "seed " << seed;
  const Instant end = gen.next_time();
  ASSERT_EQ(model.build(end, "/w/"), plain.build(end, "/w/")) << "seed " << seed;
}

std::string compact(const EditorActivity& a) {
  std::string out;
  json::Writer w(out);
  write_json(w, a);
  return out;
}

TEST(EditorModel, KeptRecordShowsWhatTheWholeBuildShows) {
  // The kept record keeps the focus time that only moved on in its frame. Its text, its value,
  // each review read through it and the record read back from its text are the whole build's,
  // while a span is open and while none is.
  bool saw_open = false;
  bool saw_closed = false;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    Generator gen(seed, seed % 5 == 0);
    EditorModel model;
    std::optional<EditorActivity> kept;
    for (int i = 0; i < 400; ++i) {
      const Event e = seed % 3 == 0 ? gen.many_reviews_event() : gen.event();
      model.observe(e);
      if (gen.pick(4) != 0) continue;
      const std::optional<Instant> end = gen.pick(8) == 0 ? std::nullopt : std::optional(e.ts);
      model.refresh(kept, end, "/w");
      const std::optional<EditorActivity> whole = model.build(end, "/w");
      ASSERT_EQ(kept.has_value(), whole.has_value());
      if (!kept) continue;
      const std::string where = "seed " + std::to_string(seed) + " at " + std::to_string(i);
      ASSERT_FALSE(kept->agent_edits.size() != kept->frame.group_of.size()) << where;
      bool counts_open = false;
      for (const auto& g : kept->frame.groups) counts_open = counts_open || g.in_open;
      if (!kept->agent_edits.empty()) {
        (counts_open && kept->frame.open ? saw_open : saw_closed) = true;
      }
      const std::string text = compact(*kept);
      ASSERT_EQ(text, compact(*whole)) << where;
      ASSERT_EQ(to_value(*kept), to_value(*whole)) << where;
      for (std::size_t k = 0; k < whole->agent_edits.size(); ++k) {
        ASSERT_EQ(kept->settled_review(k), whole->agent_edits[k]) << where << " review " << k;
      }
      EditorActivity back;
      ASSERT_TRUE(json::read_document(text, json::Input::Text,
                                      [&](json::Reader& r) { return read_json(r, back); }));
      ASSERT_EQ(back.agent_edits, whole->agent_edits) << where;
    }
  }
  EXPECT_TRUE(saw_open);
  EXPECT_TRUE(saw_closed);
}

TEST(EditorModel, KeptRecordDropsEveryViewedFileANewReviewNames) {
  // Two focused files with one path once "./" is dropped: a review of that path takes both
  // out of viewed_unedited.
  EditorModel model;
  std::optional<EditorActivity> kept;
  model.observe(focus(at(0), "./src/a.rs"));
  model.observe(focus(at(10), "src/a.rs"));
  model.observe(focus(at(20), "b.rs"));
  model.refresh(kept, at(30), "/w");
  EXPECT_EQ(kept->viewed_unedited, (std::vector<std::string>{"./src/a.rs", "b.rs", "src/a.rs"}));
  model.observe(edit(at(31), "/w/src/a.rs"));
  model.refresh(kept, at(32), "/w");
  EXPECT_EQ(kept->viewed_unedited, std::vector<std::string>{"b.rs"});
  EXPECT_EQ(kept, model.build(at(32), "/w"));
}

TEST(EditorModel, SameAsThePlainRulesAtTheCaps) {
  auto same = [](const std::vector<Event>& events, const char* what) {
    EditorModel model;
    reference::EditorModel plain;
    for (const auto& e : events) {
      model.observe(e);
      plain.observe(e);
    }
    EXPECT_EQ(model.build(std::nullopt, "/w"), plain.build(std::nullopt, "/w")) << what;
  };
  // 70 changes that fit nothing: only the newest 64 wait for the later edit.
  std::vector<Event> pending{tab(at(0))};
  for (int i = 0; i < 70; ++i) {
    pending.push_back(
        file_change(at(1, i), "a.rs", {{std::uint32_t(10 * i), std::uint32_t(10 * i)}}));
  }
  pending.push_back(edit(at(2), "a.rs"));
  same(pending, "pending changes");
  auto kept = run(pending);
  ASSERT_EQ(kept->agent_edits[0].lines.size(), 64u);
  EXPECT_EQ(kept->agent_edits[0].lines[0], (LineRange{60, 60}));

  // 300 saves of other files push the one that blocks the change out.
  std::vector<Event> saves{tab(at(0)), edit(at(1), "a.rs"), save(at(2), "a.rs")};
  for (int i = 0; i < 300; ++i) saves.push_back(save(at(3), "b" + std::to_string(i)));
  saves.push_back(file_change(at(4), "a.rs", {{1, 1}}));
  same(saves, "saves");

  // 70 merged calls: the 65th and later ids replace the last one, which a result still finds.
  std::vector<Event> ids{tab(at(0))};
  for (int i = 0; i < 70; ++i) ids.push_back(edit(at(1, i), "a.rs", "t" + std::to_string(i)));
  ids.push_back(tool_result(at(2), "t63"));
  ids.push_back(tool_result(at(2), "t69"));
  ids.push_back(file_change(at(20), "a.rs", {{1, 1}}));
  same(ids, "call ids");

  // A result for a review older than the newest 32 is not seen.
  std::vector<Event> old{tab(at(0)), edit(at(1), "old.rs", "t-old")};
  for (int i = 0; i < 32; ++i) old.push_back(edit(at(2), "f" + std::to_string(i) + ".rs"));
  old.push_back(tool_result(at(3), "t-old"));
  old.push_back(file_change(at(20), "old.rs", {{1, 1}}));
  same(old, "result search");
}

TEST(EditorModel, SameAsThePlainRulesOnRandomSessions) {
  for (std::uint64_t seed = 1; seed <= 150; ++seed) expect_same_as_reference(seed, false, 400);
}

TEST(EditorModel, SameAsThePlainRulesWithCutLineLists) {
  // Many wide ranges fill the 256-range lists, where a cut can undo an earlier overlap.
  for (std::uint64_t seed = 1000; seed <= 1040; ++seed) expect_same_as_reference(seed, true, 600);
}

TEST(EditorModel, SameAsThePlainRulesWithManyReviewsOfOneFile) {
  // Hundreds of reviews of one file whose seen lists are cut, met at any line, some never.
  for (std::uint64_t seed = 2000; seed <= 2011; ++seed) {
    expect_same_as_reference(seed, false, 1100, true);
  }
  for (std::uint64_t seed = 3000; seed <= 3011; ++seed) {
    expect_same_as_reference(seed, false, 1100, true, dense_views);
  }
}

}  // namespace
}  // namespace vq::derive
