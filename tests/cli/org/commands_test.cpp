#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/org/args.hpp"
#include "cli/org/commands.hpp"
#include "cli/org/report.hpp"
#include "cli/spec.hpp"
#include "cli/support.hpp"

namespace vq::cli::org {
namespace commands_test {
namespace {

using nlohmann::json;

struct ConfirmTest : ::testing::Test {
  testing::FakeTerminal terminal;
  OrgContext context;
  ConfirmTest() { terminal.vars["NO_COLOR"] = "1"; }
  OrgResult<bool> ask(bool dry_run = false, bool yes = false) {
    ConfirmOptions options;
    options.id = "j1";
    options.dry_run = dry_run;
    options.yes = yes;
    return confirm_destructive(context, options, "Close job J (j1)?", json{{"id", "j1"}}, terminal);
  }
};

TEST_F(ConfirmTest, DryRunWinsAndYesGoesOn) {
  terminal.set_tty(true);
  auto dry = ask(/*dry_run=*/true, /*yes=*/true);
  ASSERT_TRUE(dry.ok());
  EXPECT_FALSE(*dry);
  EXPECT_EQ(terminal.out, "- Would: Close job J (j1)?\n");
  context.json = true;
  terminal.out.clear();
  ASSERT_TRUE(ask(/*dry_run=*/true).ok());
  EXPECT_EQ(json::parse(terminal.out), (json{{"dry_run", true}, {"target", {{"id", "j1"}}}}));
  terminal.set_tty(false);
  auto yes = ask(/*dry_run=*/false, /*yes=*/true);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
}

TEST_F(ConfirmTest, RefusesWithoutATerminalOrWithJson) {
  const std::string refusal =
      "this can't be undone: pass --yes to go ahead (or --dry-run to see what it would do)";
  for (int stream : {0, 1}) {
    terminal.set_tty(true);
    terminal.tty[stream] = false;
    auto r = ask();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), OrgError::make("usage", refusal));
  }
  terminal.set_tty(true);
  context.json = true;
  auto r = ask();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, refusal);
  EXPECT_TRUE(terminal.err.empty());  // nothing was asked
}

TEST_F(ConfirmTest, TheQuestionDecides) {
  terminal.set_tty(true);
  terminal.input = {"no", "YES"};
  auto no = ask();
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
  EXPECT_EQ(terminal.out, "Nothing changed.\n");
  EXPECT_NE(terminal.err.find("Close job J (j1)? [y/N] "), std::string::npos);
  auto yes = ask();
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
}

TEST(Args, ChoicesIdsAndNumbers) {
  EXPECT_TRUE(check_choice("state", "open", {"open", "closed", "archived"}).ok());
  auto bad = check_choice("state", "paused", {"open", "closed", "archived"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "--state paused is not one of open, closed, archived");

  auto ids = assessment_ids(" asm_1 , ,asm_2,");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, json::array({"asm_1", "asm_2"}));
  for (const char* empty : {",", "", " , "}) {
    auto none = assessment_ids(empty);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "--assessments lists assessment ids: asm_1,asm_2");
  }
  EXPECT_EQ(parse_u32("+7"), 7u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  for (const char* bad_number : {"4294967296", "-1", "", "+", "1 ", "three"})
    EXPECT_FALSE(parse_u32(bad_number)) << bad_number;

  // Given twice, a filter sends its last value once.
  QueryPairs query;
  Spec<ReviewListOptions> review("list", "", nullptr);
  review.opt("stage", "ID", "", &ReviewListOptions::stage)
      .opt("job", "ID", "", &ReviewListOptions::job);
  const ReviewListOptions twice = review.fill(
      given_after(CliArgs::from_pairs({"review", "list"}, {{"stage", "a"}, {"stage", "b"}}), 2));
  push_filter(query, twice.stage, "stage");
  push_filter(query, twice.job, "job");
  EXPECT_EQ(query, (QueryPairs{{"stage", "b"}}));

  auto missing = required_word(std::nullopt, "the assessment id");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), OrgError::make("usage", "missing the assessment id"));
}

std::string plain(const ui::Styled& s) {
  return s.render(false);
}

TEST(Scorecard, MetersAndFallbacks) {
  testing::FakeTerminal terminal;
  const Ui ui = Ui::make(80, true, false, terminal);
  const json card = {{"session", "s1"},
                     {"version", "v2"},
                     {"overall", 4},
                     {"dimensions", {{{"id", "a"}, {"score", 2.5}}, {{"score", -1}}}}};
  EXPECT_EQ(plain(render_scorecard(ui, card)),
            "Scorecard s1  - · version \"v2\"\n"
            "  overall               4.0 / 5\n"
            "  a                     ░░░░░░░░░░  -\n"
            "                        ░░░░░░░░░░  -\n");
  EXPECT_EQ(plain(render_scorecard(ui, json::object())),
            "Scorecard   - · version null\n  overall               -\n");
  // The colours follow the score.
  const std::string coloured =
      render_scorecard(ui, json{{"dimensions", {{{"id", "x"}, {"score", 1}}}}}).render(true);
  EXPECT_NE(coloured.find("\x1b[1;31m"), std::string::npos) << coloured;
}

TEST(InviteResults, LinesAndSummary) {
  const json results = json::array({
      {{"email", "a@x.io"}, {"invite", {{"session", "ses_1"}, {"replayed", true}}}},
      {{"email", "b@x.io"}, {"error", nullptr}},
      {{"email", "c@x.io"}, {"error", {{"message", "bad\x1b[31m address"}}}},
  });
  const std::string pad(26, ' ');
  EXPECT_EQ(plain(render_invite_results(false, results, "asm_1")),
            "+ a@x.io" + pad +
                "  ses_1 (already invited)\n"
                "x b@x.io" +
                pad +
                "  failed\n"
                "x c@x.io" +
                pad +
                "  bad\uFFFD[31m address\n"
                "\nInvited 1 person to asm_1; 2 failed\n");
  EXPECT_EQ(people_text(1), "1 person");
  EXPECT_EQ(people_text(0), "0 people");
}

TEST(FindByIdOrName, IdExactlyNameIgnoringCase) {
  const json stages =
      json::array({{{"id", "DESIGN"}, {"name", "Other"}}, {{"id", "st_2"}, {"name", "Design"}}});
  EXPECT_EQ(find_by_id_or_name(stages, "design"), &stages[1]);
  EXPECT_EQ(find_by_id_or_name(stages, "DESIGN"), &stages[0]);
  EXPECT_EQ(find_by_id_or_name(stages, "nope"), nullptr);
}

TEST(OrgErrorReport, ExitCodesAndHints) {
  struct Case {
    OrgError error;
    int code;
    std::string hint;
  } cases[] = {
      {OrgError::make("usage", "--limit must be 1 to 100"), 2, ""},
      {{"invalid", "x", 400}, 2, ""},
      {{"invalid", "x", 422}, 2, ""},
      {OrgError::make("not_logged_in", "not logged in"), 3, "Run `vantorque login`"},
      {{"whatever", "x", 401}, 3, "Run `vantorque login`"},
      {{"insufficient_scope", "x", 403}, 3, "The key lacks that scope"},
      {{"forbidden", "x", 403}, 3, ""},
      {{"not_found", "x", 404}, 4, ""},
      {{"conflict", "x", 409}, 5, ""},
      {{"http_429", "x", 429}, 5, ""},
      {{"payment", "x", 402}, 5, ""},
      {OrgError::make("network", "could not reach"), 5, "Check your connection"},
      {OrgError::make("config", "parse x"), 5, ""},
  };
  for (const auto& c : cases) {
    testing::FakeTerminal terminal;
    EXPECT_EQ(render_org_error(false, c.error, terminal), c.code) << c.error.code;
    EXPECT_EQ(terminal.out, "");
    const auto arrow = terminal.err.find("  -> ");
    if (c.hint.empty()) {
      EXPECT_EQ(arrow, std::string::npos) << terminal.err;
    } else {
      EXPECT_NE(terminal.err.find("  -> " + c.hint), std::string::npos) << terminal.err;
    }
  }
  testing::FakeTerminal terminal;
  EXPECT_EQ(render_org_error(true, OrgError::make("usage", "--limit must be 1 to 100"), terminal),
            2);
  EXPECT_EQ(terminal.err,
            "{\"error\":{\"code\":\"usage\",\"message\":\"--limit must be 1 to "
            "100\",\"status\":null}}\n");
}

}  // namespace
}  // namespace commands_test
}  // namespace vq::cli::org
