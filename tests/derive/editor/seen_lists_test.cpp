// Seen lists: merging line ranges, and whether a review's changed lines were on screen, also
// once its lists were cut.
#include <gtest/gtest.h>

#include "derive/editor/model_fixture.hpp"
#include "derive/editor_reference.hpp"

namespace vq::derive {
namespace seen_lists_test {
namespace {

using namespace testing;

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

}  // namespace
}  // namespace seen_lists_test
}  // namespace vq::derive
