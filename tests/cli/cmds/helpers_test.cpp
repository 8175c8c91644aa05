// The shared command helpers.
#include "cli/cmds/helpers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/errors.hpp"
#include "cli/support.hpp"
#include "cli/ui/streams.hpp"

namespace vq::cli::testing {
namespace {

TEST(FormatAgo, Boundaries) {
  const time::Instant now = time::Instant{1'700'000'000, 0};
  auto ago = [&](std::int64_t millis) {
    return cmds::format_ago(time::add(now, std::chrono::milliseconds(-millis)), now);
  };
  EXPECT_EQ(ago(59'900), "59s ago");
  EXPECT_EQ(ago(60'000), "1m ago");
  EXPECT_EQ(ago(3'599'000), "59m ago");
  EXPECT_EQ(ago(3'600'000), "1h ago");
  EXPECT_EQ(ago(2 * 86'400'000LL), "48h ago");
  EXPECT_EQ(ago(-10'000), "0s ago");
}

TEST(FormatClock, Cases) {
  for (auto [secs, want] :
       std::vector<std::pair<std::int64_t, std::string>>{{3909, "1:05:09"},
                                                         {-59, "-0:00:59"},
                                                         {0, "0:00:00"},
                                                         {36000, "10:00:00"},
                                                         {359999, "99:59:59"},
                                                         {360000, "100:00:00"}}) {
    EXPECT_EQ(cmds::format_clock(secs), want);
  }
  EXPECT_EQ(cmds::format_clock(INT64_MIN), "-2562047788015215:30:08");
}

TEST(ErrorChainLine, SkipsRepeats) {
  Error e("access denied");
  e.context("write state.json");
  EXPECT_EQ(cmds::error_chain_line(e), "write state.json: access denied");
  Error r("connection refused");
  r.context("cannot reach http://x: connection refused");
  EXPECT_EQ(cmds::error_chain_line(r), "cannot reach http://x: connection refused");
  EXPECT_EQ(cmds::error_chain_line(Error("alone")), "alone");
}

TEST(PrintJson, SortedPrettyAndALineFeed) {
  ui::set_color_choice(ui::ColorChoice::Never);
  FakeTerminal t;
  nlohmann::json v = nlohmann::json::object();
  v["b"] = 1;
  v["a"] = nlohmann::json::object();
  cmds::print_json(v, t);
  EXPECT_EQ(t.out, "{\n  \"a\": {},\n  \"b\": 1\n}\n");
  ui::set_color_choice(ui::ColorChoice::Auto);
}

TEST(PrintJson, TerminalControlsInStringsKeepTheirValue) {
  // The output streams replace DEL and C1 controls; the document must not lose them.
  for (auto choice : {ui::ColorChoice::Never, ui::ColorChoice::Always}) {
    ui::set_color_choice(choice);
    FakeTerminal t;
    const std::string text =
        "a\x7f"
        "b\xC2\x85"
        "c\xC2\xA0"
        "d\xC3\xA9";
    cmds::print_json(nlohmann::json{{"k\xC2\x9B", text}}, t);
    EXPECT_EQ(t.out,
              "{\n  \"k\\u009b\": \"a\\u007fb\\u0085c\xC2\xA0"
              "d\xC3\xA9\"\n}\n");
    EXPECT_EQ(nlohmann::json::parse(t.out), (nlohmann::json{{"k\xC2\x9B", text}}));
  }
  ui::set_color_choice(ui::ColorChoice::Auto);
  // At either end of the text, and a lone 0xC2 last.
  EXPECT_EQ(cmds::escape_terminal_controls("\xC2\x9F"
                                           "ab\x7f"),
            "\\u009fab\\u007f");
  EXPECT_EQ(cmds::escape_terminal_controls("ab\xC2"), "ab\xC2");

  // In pieces, a control cut after its first byte is escaped as a whole; a lone 0xC2 at the
  // end of the text is kept.
  const std::string whole =
      "a\xC2\x85"
      "b\xC2\xC2\x9f\x7f"
      "c\xC2";
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    cmds::TerminalControlEscaper escaper;
    std::string out = escaper.next(std::string_view(whole).substr(0, cut), false);
    out += escaper.next(std::string_view(whole).substr(cut), true);
    EXPECT_EQ(out, cmds::escape_terminal_controls(whole)) << "cut at " << cut;
  }
}

TEST(CurrentExe, IsAbsolute) {
  const fs::path exe = cmds::current_exe_path();
  EXPECT_TRUE(exe.is_absolute()) << exe;
  EXPECT_TRUE(fs::exists(exe));
}

class ResolveSession : public ::testing::Test {
 protected:
  void SetUp() override { home_ = session::DataHome::with_root(tmp_.path() / "home"); }
  void make_session(const std::string& id, bool with_state) {
    fs::path dir = session::paths::session_dir(home_, id);
    fs::create_directories(dir);
    if (with_state) std::ofstream(session::paths::state_file(home_, id)) << "{}";
  }
  static OptionText with_session(const std::string& id) { return id; }
  static void expect_exit(const Result<std::string>& r, const std::string& message) {
    ASSERT_FALSE(r.ok());
    const Exit* e = r.error().find<Exit>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 4);
    EXPECT_EQ(e->message, message);
  }
  TempDir tmp_;
  session::DataHome home_;
};

TEST_F(ResolveSession, ExplicitSessionMustHaveItsRecord) {
  make_session("ses_withstate", true);
  make_session("ses_nostate", false);
  ASSERT_TRUE(session::paths::set_current(home_, "ses_withstate").ok());
  auto found = cmds::resolve_session(home_, with_session("ses_withstate"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "ses_withstate");
  expect_exit(cmds::resolve_session(home_, with_session("ses_nostate")),
              "no session ses_nostate on this machine");
  expect_exit(cmds::resolve_session(home_, with_session("../../etc")),
              "no session ../../etc on this machine");
}

TEST_F(ResolveSession, CurrentSessionOrNone) {
  const std::string none = "no active session (start one with `vantorque start <session>`)";
  expect_exit(cmds::resolve_session(home_, std::nullopt), none);
  make_session("ses_current", true);
  ASSERT_TRUE(session::paths::set_current(home_, "ses_current").ok());
  auto found = cmds::resolve_session(home_, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "ses_current");
  fs::remove(session::paths::state_file(home_, "ses_current"));  // stale pointer
  expect_exit(cmds::resolve_session(home_, std::nullopt), none);
}

}  // namespace
}  // namespace vq::cli::testing
