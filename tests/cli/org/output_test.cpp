#include "cli/org/output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/support.hpp"

namespace vq::cli::org {
namespace output_test {
namespace {

using nlohmann::json;

std::string plain(const ui::Styled& text) {
  return text.render(false);
}

TEST(CellText, Table) {
  struct Case {
    json value;
    std::size_t max;
    std::string want;
  } cases[] = {
      {nullptr, 10, "-"},
      {"2026-03-01T10:00:00Z", 30, "2026-03-01"},
      {"2026-03-01", 30, "2026-03-01"},
      {"2026-03-01T10:00", 30, "2026-03-01T10:00"},  // too short for a timestamp
      {std::string(40, 'n'), 24, std::string(23, 'n') + "…"},
      {"éééé", 3, "éé…"},  // characters, not bytes
      {0.5, 10, "0.5"},
      {3.14159, 10, "3.1"},
      {2.0, 10, "2.0"},
      {7, 10, "7"},
      {-3, 10, "-3"},
      {true, 10, "true"},
      {json::array({1, 2}), 10, "[1,2]"},
      {json{{"a", 1}}, 10, "{\"a\":1}"},
      {"evil\x1b[2Jname", 30, "evil\uFFFD[2Jname"},  // a backend text cannot drive the terminal
      {"Eve\nMallory\tX", 30, "Eve Mallory X"},      // nor split the row or shift the columns
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(&c.value, c.max), c.want) << c.value.dump();
  EXPECT_EQ(cell_text(nullptr, 5), "-");
}

TEST(RenderTable, WidthsPaddingAndMissingCells) {
  const std::vector<OrgColumn> columns = {
      {"IDENTIFIER", "/id", 30}, {"NAME", "/name", 5}, {"N", "/n", 4}};
  const json a = {{"id", "j1"}, {"name", "Backend engineer"}, {"n", 3}};
  const json b = {{"id", "job_22"}};
  EXPECT_EQ(plain(render_table({&a, &b}, columns)),
            "IDENTIFIER  NAME   N\n"
            "j1          Back…  3\n"
            "job_22      -      -\n");
  // A last cell is never padded, so no line ends in blanks.
  const json c = {{"id", "x"}, {"name", ""}, {"n", ""}};
  EXPECT_EQ(plain(render_table({&c}, columns)), "IDENTIFIER  NAME  N\nx\n");
}

TEST(RenderTable, DeepAndEscapedPointersWideCellsAndADimHeader) {
  const std::vector<OrgColumn> columns = {{"OWNER", "/owner/name", 30},
                                          {"A/B", "/a~1b", 30},
                                          {"FIRST", "/0", 30},
                                          {"NAME", "/name", 30}};
  const json a = {{"owner", {{"name", "日本"}}}, {"a/b", 1}, {"name", "x"}};
  const json b = json::array({"zero"});  // a row that is not an object
  const json c = {{"owner", "flat"}, {"name", "Ann  "}};
  EXPECT_EQ(plain(render_table({&a, &b, &c}, columns)),
            "OWNER  A/B  FIRST  NAME\n"
            "日本   1    -      x\n"
            "-      -    zero   -\n"
            "-      -    -      Ann\n");
  const json d = {{"owner", {{"name", "o"}}}, {"name", "n"}};
  EXPECT_EQ(render_table({&d}, {{"OWNER", "/owner/name", 30}, {"NAME", "/name", 30}}).render(true),
            "\x1b[2mOWNER\x1b[0m  \x1b[2mNAME\x1b[0m\n"
            "o      n\n");
}

struct PrintTest : ::testing::Test {
  testing::FakeTerminal terminal;
  Ui ui(bool json_flag) { return Ui::make(80, true, json_flag, terminal); }
};

TEST_F(PrintTest, ListWithCursorHint) {
  const json answer = {{"data", {{{"id", "a"}}, {{"id", "b"}}}}, {"next_cursor", "abc"}};
  print_list(ui(false), answer, {{"ID", "/id", 30}});
  EXPECT_EQ(terminal.out, "ID\na\nb\n\nMore: add --cursor abc\n");
}

TEST_F(PrintTest, EmptyListOrOtherShapeSaysNothingHere) {
  for (const json& answer :
       {json{{"data", json::array()}, {"next_cursor", "abc"}}, json{{"rows", 1}}, json::array()}) {
    terminal.out.clear();
    print_list(ui(false), answer, {{"ID", "/id", 30}});
    EXPECT_EQ(terminal.out, "· Nothing here.\n") << answer.dump();
  }
  terminal.out.clear();
  print_list(Ui::make(80, false, false, terminal), json::object(), {{"ID", "/id", 30}});
  EXPECT_EQ(terminal.out, "- Nothing here.\n");
}

TEST_F(PrintTest, JsonPrintsTheAnswerUnchanged) {
  const json answer = {{"data", {{{"id", "a"}}}}, {"next_cursor", nullptr}, {"x", 1}};
  print_list(ui(true), answer, {{"ID", "/id", 30}});
  EXPECT_EQ(json::parse(terminal.out), answer);
  EXPECT_EQ(terminal.err, "");
}

TEST(RenderRecord, ScalarsObjectsAndSubTables) {
  const json record = {
      {"id", "job_1"},
      {"owner", {{"name", "Ann"}, {"tags", {"a", "b"}}}},
      {"notes", nullptr},
      {"empty", json::array()},
      {"labels", {"x", "y"}},
      {"stages", {{{"id", "st_1"}, {"name", "Screen"}}, {{"id", "st_2"}, {"extra", 1}}}},
  };
  EXPECT_EQ(plain(render_record(record)),
            "id      job_1\n"
            "labels  [\"x\",\"y\"]\n"
            "owner.name      Ann\n"
            "\n"
            "stages\n"
            "ID    NAME\n"
            "st_1  Screen\n"
            "st_2  -\n");
}

TEST(RenderRecord, LongKeysAndNonObjects) {
  const std::string key(25, 'k');
  EXPECT_EQ(plain(render_record(json{{key, 1}, {"a", 2}})),
            "a" + std::string(21, ' ') + "2\n" + key + "1\n");
  EXPECT_EQ(plain(render_record(json::array({1, "x"}))), "[1,\"x\"]\n");
  EXPECT_EQ(plain(render_record(json::object())), "");
}

TEST_F(PrintTest, DryRunReadsJsonFromTheCommandLine) {
  const json body = {{"title", "X"}};
  print_dry_run(ui(false), false, "create a job", body);
  EXPECT_EQ(terminal.out, "· Would create a job:\ntitle  X\n");
  terminal.out.clear();
  print_dry_run(ui(false), true, "create a job", body);
  EXPECT_EQ(json::parse(terminal.out), (json{{"dry_run", true}, {"request", body}}));
}

TEST(CountFailed, AnErrorMemberOfAnyValueCounts) {
  EXPECT_EQ(count_failed({json{{"error", nullptr}}, json{{"invite", {}}}, json("error")}), 1u);
  EXPECT_EQ(count_failed({json{{"error", "x"}}, json{{"error", json::object()}}}), 2u);
}

}  // namespace
}  // namespace output_test
}  // namespace vq::cli::org
