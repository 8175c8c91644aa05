// The start screens and the finish receipt, as text and with their styling.
#include "cli/start/screens.hpp"

#include <gtest/gtest.h>

#include "cli/support.hpp"
#include "recorder/control/control.hpp"
#include "session/record.hpp"

namespace vq::cli::start {
namespace {

using testing::FakeTerminal;
using vq::start::arm::ToolProbe;

const std::string kBold = "\x1b[1m", kReset = "\x1b[0m", kOrangeBold = "\x1b[1;38;5;216m",
                  kOrange = "\x1b[38;5;216m", kDim = "\x1b[2m", kGreen = "\x1b[32m",
                  kYellow = "\x1b[33m";

class Screens : public ::testing::Test {
 protected:
  Ui ui(bool unicode, std::size_t width = 80) { return Ui::make(width, unicode, false, term_); }
  FakeTerminal term_;
};

TEST_F(Screens, ConsentScreenLines) {
  const std::string text =
      "Preamble from the company.\r\n"
      "\n"
      "While this session runs:\n"
      "  - Claude Code: prompts and `tool calls`\n"
      "  - Terminal: \n"
      "  indented ends with:\n"
      "Time limit: 45 min.\n"
      "Run `vantorque status` at any time.\n"
      "Bell \x07 and \x1b[2J are not passed on.\n";
  const std::string screen =
      consent_screen(ui(true), text, std::string("  Line one\nLine two\n\n")).str();
  EXPECT_EQ(ui::strip_escapes(screen),
            "\n▁▃▅▇ vantorque 0.22.0\n\n"
            "  Preamble from the company.\n"
            "\n"
            "  While this session runs:\n"
            "   • Claude Code: prompts and `tool calls`\n"
            "   • Terminal\n"
            "  indented ends with:\n"
            "  Time limit: 45 min.\n"
            "  Run `vantorque status` at any time.\n"
            "  Bell \ufffd and \ufffd[2J are not passed on.\n"
            "\n  Task brief\n"
            "  │ Line one\n"
            "  │ Line two\n");
  EXPECT_NE(screen.find("  " + kOrangeBold + "While this session runs:" + kReset),
            std::string::npos);
  EXPECT_NE(
      screen.find("   " + kOrange + "•" + kReset + " " + kBold + "Claude Code" + kReset + ": "),
      std::string::npos);
  EXPECT_NE(screen.find(kBold + "Terminal" + kReset), std::string::npos);
  EXPECT_NE(screen.find(kDim + "Time limit:" + kReset + " " + kBold + "45 min." + kReset),
            std::string::npos);
  EXPECT_EQ(screen.find('\x07'), std::string::npos);

  const std::string ascii = ui::strip_escapes(consent_screen(ui(false), "  - Shell\n", "b").str());
  EXPECT_EQ(ascii, "\nvantorque 0.22.0\n\n   * Shell\n\n  Task brief\n  | b\n");
  EXPECT_EQ(ui::strip_escapes(consent_screen(ui(false), "x\n", std::string(" \n\t ")).str()),
            "\nvantorque 0.22.0\n\n  x\n");
}

TEST_F(Screens, LongBriefLinesWrapBehindTheBar) {
  const std::string screen = ui::strip_escapes(
      consent_screen(ui(true, 40), "", std::string(12, 'a') + " " + std::string(30, 'b') + " c")
          .str());
  EXPECT_NE(screen.find("  │ aaaaaaaaaaaa\n  │ bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb c\n"),
            std::string::npos);
}

TEST_F(Screens, RecordingBannerAndNotes) {
  const std::string plain =
      ui::strip_escapes(recording_banner(ui(false), "/w/task", "45 min", true, true, true).str());
  EXPECT_EQ(plain,
            "\n* Recording.\n"
            "  Work in     /w/task\n"
            "  Time limit  45 min\n"
            "\n"
            "  vantorque status       time left and what is captured\n"
            "  vantorque inspect      every event, as it is recorded\n"
            "  vantorque browser      the recorded browser window\n"
            "  vantorque submit       when you are done\n"
            "\n"
            "  ! Codex: when Codex asks whether to trust " +
                (std::filesystem::path("/w/task") / ".codex" / "hooks.json").string() +
                ", accept it\n"
                "    so tool calls are recorded live.\n"
                "\n"
                "  ! Cursor: open the workspace folder itself in Cursor and trust it when asked;\n"
                "    Cursor runs the recording hooks only in a trusted workspace.\n");
  const std::string minimal = recording_banner(ui(true), "/w", "", false, false, false).str();
  EXPECT_EQ(ui::strip_escapes(minimal),
            "\n● Recording.\n  Work in     /w\n\n"
            "  vantorque status       time left and what is captured\n"
            "  vantorque inspect      every event, as it is recorded\n"
            "  vantorque submit       when you are done\n");
  EXPECT_NE(minimal.find(kGreen + "●" + kReset + " \x1b[1;32mRecording." + kReset),
            std::string::npos);
}

TEST_F(Screens, ObserversBlock) {
  session::SessionRecord record;
  session::ObserverState armed, failed, ok;
  armed.id = "shell";
  failed.id = "vscode";
  ok.id = "mcp";
  failed.status = session::ObserverStatus::Failed;
  failed.detail = "observer \"vscode\" is not supported by this CLI version";
  ok.canary = true;
  ok.version = "0.22.0";
  record.observers = {armed, failed, ok};
  EXPECT_EQ(ui::strip_escapes(observers_block(ui(true), record).str()),
            "\n  Observers\n"
            "  · shell         installed \n"
            "  ✗ vscode        failed    observer \"vscode\" is not supported by this CLI\n"
            "                            version\n"
            "  ✓ mcp           ok        0.22.0\n");
}

TEST_F(Screens, Receipt) {
  recorder::ControlResult result;
  result.ok = true;
  result.message = "Session ses_1 submitted.";
  const std::string done = ui::strip_escapes(print_receipt(ui(true), result).str());
  EXPECT_EQ(done,
            "\n✓ Session ses_1 submitted.\n"
            "  Every hook and setting Vantorque added is removed. Thanks, you are all done.\n");

  result.message =
      "Session ses_1 submitted.\r\nYour record and scorecard: https://r/1\nCleanup problems: x";
  result.receipt = "rcpt_1";
  result.data = json::Value::parse(R"({"summary":{"files_touched":["a","b"]}})");
  EXPECT_EQ(ui::strip_escapes(print_receipt(ui(false), result).str()),
            "\n+ Session ses_1 submitted.\n"
            "  Cleanup problems: x\n"
            "\n  Receipt: rcpt_1\n"
            "  Recorded 0 prompts and changes to 2 files.\n"
            "\n  Your record and scorecard: https://r/1\n"
            "  Keep this link private: it opens your record.\n");

  result.ok = false;
  result.message = "Session ses_1 submitted.";
  result.receipt.reset();
  result.data = nullptr;
  EXPECT_EQ(ui::strip_escapes(print_receipt(ui(true), result).str()),
            "\n✗ Session ses_1 submitted.\n");
}

TEST_F(Screens, ToolPresenceBlock) {
  EXPECT_EQ(tool_presence_block(ui(true), {}).str(), "");
  const ToolProbe claude{"claude-code", "2.1.0", "Claude Code", "claude", true};
  const ToolProbe codex{"codex", std::nullopt, "Codex", "codex", false};
  const ToolProbe cursor{"cursor", std::nullopt, "Cursor", "cursor", false};
  const std::string some = tool_presence_block(ui(true), {claude, codex}).str();
  EXPECT_EQ(ui::strip_escapes(some),
            "  On this computer\n"
            "   ✓ Claude Code is installed 2.1.0\n"
            "   · Codex isn't installed (no `codex` on PATH)\n");
  EXPECT_NE(some.find(" is installed " + kDim + "2.1.0" + kReset), std::string::npos);
  const std::string none = tool_presence_block(ui(false, 60), {codex, cursor}).str();
  EXPECT_EQ(ui::strip_escapes(none),
            "  On this computer\n"
            "   ! Codex isn't installed (no `codex` on PATH)\n"
            "   ! Cursor isn't installed (no `cursor` on PATH)\n"
            "   -> You do this task with Codex or Cursor. Install it and\n"
            "     sign in first: say no here, then run the same command\n"
            "     again. Your clock hasn't started.\n");
  EXPECT_NE(none.find(kYellow + "!" + kReset), std::string::npos);
}

}  // namespace
}  // namespace vq::cli::start
