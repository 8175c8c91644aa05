// The error report and how main maps errors to it and to exit codes.
#include "cli/report.hpp"

#include <gtest/gtest.h>

#include "cli/dispatch.hpp"
#include "cli/errors.hpp"
#include "support.hpp"

namespace vq::cli::testing {
namespace {

std::string plain(const ui::Styled& s) {
  return ui::strip_escapes(s.str());
}

const Ui kUnicode = Ui::make(80, true, false);
const Ui kAscii = Ui::make(80, false, false);

TEST(Report, Layout) {
  EXPECT_EQ(plain(ui::report_error(kUnicode, "", {})), "✗ something went wrong\n");
  EXPECT_EQ(plain(ui::report_error(kAscii, "first\r\nsecond\n", {})), "x first\n  second\n");
  EXPECT_EQ(plain(ui::report_error(kAscii, "\nlater", {})), "x \n  later\n");
  EXPECT_EQ(plain(ui::report_error(kAscii, "read /x", {"permission denied"})),
            "x read /x\n  caused by: permission denied\n"
            "  -> Check that you can write there; `vantorque doctor` checks the state "
            "directory.\n");
  // Causes keep their line feeds and get no code spans.
  EXPECT_EQ(ui::report_error(kAscii, "m", {"a `b`\nc"}).str(),
            "\x1b[1;31mx\x1b[0m \x1b[1mm\x1b[0m\n  \x1b[2mcaused by:\x1b[0m a `b`\nc\n");
}

TEST(Report, HeadlineCodeSpans) {
  EXPECT_EQ(ui::report_error(kAscii, "run `x` now", {}).str(),
            "\x1b[1;31mx\x1b[0m \x1b[1mrun \x1b[0m\x1b[2m`\x1b[0m\x1b[36mx\x1b[0m\x1b[2m`\x1b[0m"
            "\x1b[1m now\x1b[0m\n");
}

TEST(Report, AsciiModeUsesNoOtherCharacters) {
  std::string r = plain(ui::report_error(kAscii, "download x", {"connection refused"}));
  for (unsigned char c : r) EXPECT_LT(c, 0x80);
  EXPECT_NE(r.find("  -> Check your internet"), std::string::npos);
}

TEST(Report, HintChoice) {
  const std::string_view net = ui::kNetworkHint, perm = ui::kPermissionHint;
  struct Case {
    std::string message;
    std::vector<std::string> causes;
    std::string_view hint;
  };
  const std::vector<Case> cases = {
      // The HTTP layer's transport failures.
      {"download https://example.test/a.tgz",
       {"error sending request for url (https://example.test/a.tgz)",
        "Couldn't connect to server: Connection refused"},
       net},
      {"cannot reach https://api.example.test/v1/x",
       {"error sending request for url (https://api.example.test/v1/x)",
        "dns error: Could not resolve host: api.example.test"},
       net},
      {"GET https://r.test/latest.txt", {"operation timed out after 5000 milliseconds"}, net},
      {"x", {"failed to lookup address information"}, net},
      {"x", {"Network is unreachable"}, net},
      {"create /opt/v", {"Access is denied. (os error 5)"}, perm},
      {"x", {"timed out", "permission denied"}, net},  // the network test comes first
      {"no active session (start one with `vantorque start <session>`)",
       {"connection refused"},
       {}},
      {"daemon needs --session", {"Run `vantorque --help` for usage."}, {}},
      {"plain failure", {"something else"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::choose_hint(c.message, c.causes), c.hint) << c.message;
}

TEST(Report, OutsideTextIsCleaned) {
  std::string r = ui::report_error(kAscii, "backend said \x1b[2J", {"and \x1b]0;x\x07"}).str();
  EXPECT_EQ(r.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(r.find("\x1b]"), std::string::npos);
  EXPECT_NE(r.find("\xEF\xBF\xBD[2J"), std::string::npos);
}

TEST(ErrorMapping, ExitUsageAndOtherErrors) {
  ErrorOutcome exit7 = classify_error(Exit::make(7, ""));
  EXPECT_EQ(exit7.code, 7);
  EXPECT_EQ(exit7.headline, "");
  EXPECT_TRUE(exit7.causes.empty());

  Error wrapped = Exit::make(4, "no session ses_x on this machine");
  wrapped.context("outer context");
  ErrorOutcome exit4 = classify_error(wrapped);
  EXPECT_EQ(exit4.code, 4);
  EXPECT_EQ(exit4.headline, "no session ses_x on this machine");
  EXPECT_TRUE(exit4.causes.empty());

  Error usage = UsageError::make("unknown command x");
  usage.context("while dispatching");
  ErrorOutcome u = classify_error(usage);
  EXPECT_EQ(u.code, 2);
  EXPECT_EQ(u.headline, "unknown command x");
  EXPECT_EQ(u.causes, std::vector<std::string>{"Run `vantorque --help` for usage."});

  Error os("No such file or directory");
  os.context("read /x/manifest.toml").context("validate manifest");
  ErrorOutcome other = classify_error(os);
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.headline, "validate manifest");
  EXPECT_EQ(other.causes,
            (std::vector<std::string>{"read /x/manifest.toml", "No such file or directory"}));
}

TEST(ErrorMapping, ReportGoesToStderrWithTheMappedCode) {
  ui::set_color_choice(ui::ColorChoice::Never);
  FakeTerminal t;
  t.vars["TERM"] = "xterm";
  EXPECT_EQ(report_failure(Exit::make(7, ""), t), 7);
  EXPECT_EQ(t.err, "✗ something went wrong\n");
  EXPECT_EQ(t.out, "");
  FakeTerminal gone;
  gone.broken_pipe = true;
  EXPECT_EQ(report_failure(UsageError::make("x"), gone), 2);
  ui::set_color_choice(ui::ColorChoice::Auto);
}

}  // namespace
}  // namespace vq::cli::testing
