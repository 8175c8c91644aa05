// The record and its frames: review paths, the top files, the open span closed in what is built,
// and the kept record brought up to date showing what a whole build shows.
#include <gtest/gtest.h>

#include "derive/editor/model_fixture.hpp"
#include "derive/random_session.hpp"

namespace vq::derive {
namespace frames_test {
namespace {

using namespace testing;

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

}  // namespace
}  // namespace frames_test
}  // namespace vq::derive
