// The model's walk over the events: focus spans and file time, reviews made and merged, changes
// attributed, and the whole model against the plain transcription of its rules.
#include <gtest/gtest.h>

#include "derive/editor/model_fixture.hpp"
#include "derive/editor_reference.hpp"
#include "derive/random_session.hpp"

namespace vq::derive {
namespace walk_test {
namespace {

using namespace testing;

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
}  // namespace walk_test
}  // namespace vq::derive
