// The terminal kit with an injected terminal, and once over a real pseudo-terminal.
#include "cli/ui/ui.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cli/support.hpp"
#include "cli/ui/spinner.hpp"
#include "platform/credential_store.hpp"
#include "platform/system.hpp"

namespace vq::cli::testing {
namespace {

using ui::ColorChoice;

TEST(UiDetect, WidthIsClampedAndDefaultsWithoutATerminal) {
  FakeTerminal t;
  t.set_tty(true);
  for (auto [cols, want] : std::vector<std::pair<unsigned, std::size_t>>{
           {30, 40}, {150, 100}, {40, 40}, {72, 72}, {100, 100}}) {
    t.width = cols;
    EXPECT_EQ(Ui::detect(t).width, want) << cols;
  }
  t.set_tty(false);  // standard output redirected to a file
  EXPECT_EQ(Ui::detect(t).width, 80u);
}

TEST(UiDetect, GlyphChoiceFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool unicode;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"TERM", ""}}, true},  // present, even empty
      {{{"WT_SESSION", "x"}}, true},
      {{{"TERM_PROGRAM", "x"}}, true},
      {{{"ConEmuANSI", "ON"}}, true},
      {{{"TERM", "xterm"}, {"VANTORQUE_ASCII", "0"}}, true},
      {{{"TERM", "xterm"}, {"VANTORQUE_ASCII", ""}}, true},
      {{{"TERM", "xterm"}, {"VANTORQUE_ASCII", "\xff"}}, true},   // not valid UTF-8: unset
      {{{"TERM", "xterm"}, {"VANTORQUE_ASCII", "\x01"}}, false},  // valid, if odd
      {{{"TERM", "xterm"}, {"VANTORQUE_ASCII", "1"}}, false},
      {{{"TERM", "xterm"}, {"VANTORQUE_ASCII", "yes"}}, false},
      {{{"TERM", "xterm"}, {"VANTORQUE_ASCII", "false"}}, false},
  };
  for (const auto& c : cases) {
    FakeTerminal t;
    t.vars = c.vars;
    EXPECT_EQ(Ui::detect(t).unicode, c.unicode) << ::testing::PrintToString(c.vars);
  }
}

TEST(UiDetect, InteractiveNeedsBothOutputsOnATerminalAndNoJson) {
  FakeTerminal t;
  t.tty[1] = true;
  EXPECT_FALSE(Ui::make(80, true, false, t).interactive);
  t.tty[2] = true;
  EXPECT_TRUE(Ui::make(80, true, false, t).interactive);
  EXPECT_FALSE(Ui::make(80, true, true, t).interactive);
}

TEST(Wrap, BreaksAtBlanksWithinTheWidth) {
  Ui ui = Ui::make(10, true, false);
  EXPECT_EQ(ui::wrap(ui, "aa  bb", 0, 0).str(), "aa bb");
  EXPECT_EQ(ui::wrap(ui, "averyveryverylongword", 0, 2).str(), "averyveryverylongword");
  // column + 1 + w > width breaks: "12345 1234" ends exactly at column 10 and stays.
  EXPECT_EQ(ui::wrap(ui, "12345 1234", 0, 0).str(), "12345 1234");
  EXPECT_EQ(ui::wrap(ui, "12345 12345", 0, 0).str(), "12345\n12345");
  EXPECT_EQ(ui::wrap(ui, "ab cd ef", 6, 3).str(), "ab\n   cd ef");
  EXPECT_EQ(ui::wrap(ui, "", 0, 4).str(), "");
  EXPECT_EQ(ui::wrap(ui, "  lead", 0, 0).str(), "lead");
}

TEST(DisplayWidth, CountsColumnsNotBytes) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"abc", 3},
      {"\x1b[1;31mabc\x1b[0m", 3},
      {"a\r\nb", 3},
      {"日本", 4},
      {"e\xCC\x81", 1},                         // e and a combining acute
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},  // a flag: two regional indicators
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},  // thumbs up with a skin tone
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       2},                               // ZWJ family
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},   // heart with emoji presentation
      {"#\xEF\xB8\x8F\xE2\x83\xA3", 2},  // keycap
      {"\xE2\x8C\x9A\xEF\xB8\x8E", 1},   // watch with text presentation
      {"\x1b]0;title\x07x", 1},
      {"\tx", 2},
      {"a\x7f"
       "b",
       2},                      // DEL takes no column
      {"\xCD\xB8", 1},          // unassigned outside the wide-by-default ranges
      {"\xF0\xA0\x80\x80", 2},  // a CJK ideograph of plane 2
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ui::display_width(text), want) << text;
  EXPECT_EQ(ui::pad_right(ui::paint(ui::styles::emphasis, "ab"), 4).str(), "\x1b[1mab\x1b[0m  ");
  EXPECT_EQ(ui::pad_right("abcdef", 4).str(), "abcdef");
}

TEST(MeterBar, RoundsAndClamps) {
  ColorGuard never(ColorChoice::Never);
  Ui u = Ui::make(80, true, false);
  Ui a = Ui::make(80, false, false);
  auto plain = [](const std::string& s) { return ui::strip_escapes(s); };
  EXPECT_EQ(plain(ui::meter_bar(a, 0.5, 5, ui::styles::ok).str()), "###--");
  EXPECT_EQ(plain(ui::meter_bar(a, std::nan(""), 4, ui::styles::ok).str()), "----");
  EXPECT_EQ(plain(ui::meter_bar(a, 1.7, 3, ui::styles::ok).str()), "###");
  EXPECT_EQ(plain(ui::meter_bar(a, -1, 2, ui::styles::ok).str()), "--");
  EXPECT_EQ(plain(ui::meter_bar(u, 0.25, 4, ui::styles::ok).str()), "█░░░");
  EXPECT_EQ(ui::meter_bar(a, 0.5, 2, ui::styles::ok).str(), "\x1b[32m#\x1b[0m\x1b[2m-\x1b[0m");
}

TEST(CodeSpans, BackticksDimmedCommandsCyan) {
  EXPECT_EQ(ui::style_code_spans(ui::styles::plain,
                                 "Check your internet connection; `vantorque doctor` tests the way "
                                 "to the backend.")
                .str(),
            "Check your internet connection; \x1b[2m`\x1b[0m\x1b[36mvantorque doctor\x1b[0m"
            "\x1b[2m`\x1b[0m tests the way to the backend.");
  EXPECT_EQ(ui::style_code_spans(ui::styles::emphasis, "run `x").str(),
            "\x1b[1mrun \x1b[0m\x1b[2m`\x1b[0m\x1b[36mx\x1b[0m");
}

TEST(Glyphs, UnicodeAndAsciiForms) {
  Ui u = Ui::make(80, true, false), a = Ui::make(80, false, false);
  const std::vector<std::tuple<ui::GlyphKind, std::string, std::string>> cases = {
      {ui::GlyphKind::Ok, "✓", "+"},   {ui::GlyphKind::Warn, "!", "!"},
      {ui::GlyphKind::Fail, "✗", "x"}, {ui::GlyphKind::Bullet, "·", "-"},
      {ui::GlyphKind::Star, "•", "*"}, {ui::GlyphKind::Arrow, "→", "->"},
  };
  for (const auto& [kind, uni, ascii] : cases) {
    EXPECT_EQ(ui::strip_escapes(ui::glyph(u, kind).str()), uni);
    EXPECT_EQ(ui::strip_escapes(ui::glyph(a, kind).str()), ascii);
  }
  EXPECT_EQ(ui::glyph(a, ui::GlyphKind::Fail).str(), "\x1b[1;31mx\x1b[0m");
  EXPECT_EQ(ui::glyph(a, ui::GlyphKind::Star).str(), "\x1b[38;5;216m*\x1b[0m");
  EXPECT_EQ(ui::banner(a, "1.0").str(), "\x1b[1;38;5;216mvantorque\x1b[0m \x1b[2m1.0\x1b[0m");
}

TEST(Confirm, AnswersAndNoTerminal) {
  ColorGuard never(ColorChoice::Never);
  FakeTerminal none;
  none.input = {"y"};
  EXPECT_FALSE(ui::confirm("Remove it?", none));
  EXPECT_EQ(none.err, "");  // nothing printed without a terminal
  EXPECT_EQ(none.input.size(), 1u);

  for (auto [answer, want] : std::vector<std::pair<std::string, bool>>{{"y", true},
                                                                       {"YES", true},
                                                                       {"  yes\t", true},
                                                                       {"ye", false},
                                                                       {"no", false},
                                                                       {"", false}}) {
    FakeTerminal t;
    t.set_tty(true);
    t.input = {answer};
    EXPECT_EQ(ui::confirm("Remove it?", t), want) << answer;
    EXPECT_EQ(t.err, "? Remove it? [y/N] ");
  }
  FakeTerminal eof;
  eof.set_tty(true);
  EXPECT_FALSE(ui::confirm("Remove it?", eof));
}

TEST(Spinner, NotInteractiveWritesStartAndFinishLines) {
  ColorGuard never(ColorChoice::Never);
  FakeTerminal t;
  Ui ui = Ui::make(80, true, false, t);
  Spinner::start(ui, "Cloning").ok("3 files");
  std::move(Spinner::start_owned(ui, "Pushing")).fail();
  EXPECT_EQ(t.out, "  · Cloning ...\n  ✓ Cloning  3 files\n  · Pushing ...\n  ✗ Pushing\n");
  EXPECT_EQ(t.err, "");

  FakeTerminal j;
  Ui json = Ui::make(80, false, true, j);
  Spinner::start(json, "Checking").warn("slow");
  EXPECT_EQ(j.out, "");
  EXPECT_EQ(j.err, "  - Checking ...\n  ! Checking  slow\n");
}

TEST(Spinner, InteractiveAnimatesOnStderrAndLeavesOneLine) {
  ColorGuard never(ColorChoice::Never);
  FakeTerminal t;
  t.set_tty(true);
  Ui ui = Ui::make(80, false, false, t);
  ASSERT_TRUE(ui.interactive);
  wait::ManualClock clock;
  ui.clock = &clock;
  auto s = Spinner::start(ui, "Waiting");
  // The first frame is drawn and the spinner waits for its tick; one tick on, the second.
  const std::optional<wait::Duration> tick = clock.next_wait();
  ASSERT_TRUE(tick);
  clock.advance(*tick);
  ASSERT_TRUE(clock.next_wait());
  std::move(s).ok();
  EXPECT_EQ(t.out, "  + Waiting\n");
  EXPECT_NE(t.err.find("\r\x1b[2K  | Waiting 0s"), std::string::npos);
  EXPECT_NE(t.err.find("\r\x1b[2K  / Waiting"), std::string::npos);  // it ticked
  EXPECT_EQ(t.err.substr(t.err.size() - 5), "\r\x1b[2K");            // and was cleared
  { auto dropped = Spinner::start(ui, "Dropped"); }
  EXPECT_EQ(t.out, "  + Waiting\n");  // dropping prints no finish line
  Spinner::start(ui, "Cleared").clear();
  EXPECT_EQ(t.out, "  + Waiting\n");  // nor does clearing
  EXPECT_EQ(t.err.substr(t.err.size() - 5), "\r\x1b[2K");
}

TEST(Spinner, ClearLeavesOnlyTheStartLineAndOutlivesATemporaryUi) {
  ColorGuard never(ColorChoice::Never);
  FakeTerminal t;
  auto s = Spinner::start(Ui::make(80, false, false, t), "Asking the recorder");
  std::move(s).clear();
  auto done = Spinner::start_owned(Ui::make(80, false, true, t), "Checking");
  std::move(done).ok("fine");
  EXPECT_EQ(t.out, "  - Asking the recorder ...\n");
  EXPECT_EQ(t.err, "  - Checking ...\n  + Checking  fine\n");
}

TEST(DownloadBar, HiddenWithoutTerminalsDrawnOtherwise) {
  FakeTerminal none;
  DownloadBar hidden(true, 100, none);
  hidden.set_position(50);
  hidden.finish();
  EXPECT_TRUE(hidden.hidden());
  EXPECT_EQ(none.err, "");

  FakeTerminal t;
  t.set_tty(true);
  DownloadBar bar(false, 2048, t);
  bar.set_position(1024);
  const std::string line = bar.render();
  EXPECT_EQ(line.substr(0, 33), "  ###############>-------------- ");
  EXPECT_NE(line.find(" 1.00 KiB / 2.00 KiB "), std::string::npos);
  EXPECT_NE(t.err.find("\r  ###"), std::string::npos);
  bar.finish();
  EXPECT_EQ(t.err.substr(t.err.size() - 5), "\r\x1b[2K");
  EXPECT_EQ(format_bytes(512), "512 B");
  EXPECT_EQ(format_bytes(3 * 1024 * 1024), "3.00 MiB");
  EXPECT_EQ(format_elapsed(std::chrono::seconds(65)), "1m 05s");
}

TEST(Output, StylesRemovedWhenColourIsOffAndPipesIgnored) {
  FakeTerminal t;
  {
    ColorGuard never(ColorChoice::Never);
    ui::emit_line(false, ui::paint(ui::styles::failure, "bad"), t);
    ui::emit_line(true, "to err", t);
  }
  {
    ColorGuard always(ColorChoice::Always);
    ui::emit_line(false, ui::paint(ui::styles::failure, "bad"), t);
  }
  EXPECT_EQ(t.out, "bad\n\x1b[1;31mbad\x1b[0m\n");
  EXPECT_EQ(t.err, "to err\n");
  FakeTerminal gone;
  gone.broken_pipe = true;
  ui::emit_line(false, "nobody reads this", gone);  // returns quietly
}

TEST(Output, AutoColourFollowsTheEnvironment) {
  ColorGuard automatic(ColorChoice::Auto);
  struct Case {
    bool tty;
    std::map<std::string, std::string> vars;
    bool on;
  };
  const std::vector<Case> cases = {
      {true, {{"TERM", "xterm"}}, true},
      {true, {{"TERM", "dumb"}}, false},
      {false, {{"TERM", "xterm"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}}, false},
      {true, {{"NO_COLOR", "1"}}, false},
      {true, {{"NO_COLOR", ""}, {"TERM", "xterm"}}, true},  // empty NO_COLOR does not count
      {false, {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false},
  };
  for (const auto& c : cases) {
    FakeTerminal t;
    t.set_tty(c.tty);
    t.vars = c.vars;
    EXPECT_EQ(ui::color_enabled(t, platform::Stream::Out), c.on)
        << ::testing::PrintToString(c.vars);
  }
}

TEST(TokenStoreLabel, KeyringOrTheConfigFile) {
  auto home = session::DataHome::with_root("/data/home");
  EXPECT_EQ(ui::token_store_label(false, home), platform::credential_store_name());
  EXPECT_EQ(platform::credential_store_name(), platform::kOsName == "windows"
                                                   ? "Windows Credential Manager"
                                                   : "Secret Service keyring");
  EXPECT_EQ(ui::token_store_label(true, home),
            session::paths::config_file(home).string() + " (readable only by you)");
}

TEST(OutsideText, ControlCharactersCannotDriveTheTerminal) {
  EXPECT_EQ(ui::clean("ok\tline\nnext"), "ok\tline\nnext");
  EXPECT_EQ(ui::clean("a\x1b[2Jb"), "a\xEF\xBF\xBD[2Jb");
  EXPECT_EQ(ui::clean("a\rb\x7f\x07"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ui::clean("c1:\xC2\x9B"
                      "31m"),
            "c1:\xEF\xBF\xBD"
            "31m");
  EXPECT_EQ(ui::clean("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  // Painted text is cleaned on its way out, so outside text cannot restyle the terminal.
  EXPECT_EQ(ui::paint(ui::styles::dim, "x\x1b[31my").str(), "\x1b[2mx\xEF\xBF\xBD[31my\x1b[0m");
  // Only our own styles come out as escape sequences.
  EXPECT_EQ((ui::paint(ui::styles::emphasis, "A") + "\x1b[2J\x1b]8;;u\x07").str(),
            "\x1b[1mA\x1b[0m\xEF\xBF\xBD[2J\xEF\xBF\xBD]8;;u\xEF\xBF\xBD");
  FakeTerminal t;
  ColorGuard always(ColorChoice::Always);
  ui::emit_line(false, "move\x1b[10A", t);
  EXPECT_EQ(t.out, "move\xEF\xBF\xBD[10A\n");
  FakeTerminal s;
  s.set_tty(false);
  Ui ui = Ui::make(80, false, false, s);
  Spinner::start(ui, "evil\x1b]0;pwned\x07").ok("\x1b[2K");
  EXPECT_EQ(s.out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(s.out.find("\x1b[2K"), std::string::npos);
}

TEST(OutsideText, NoSequenceFromTextReachesTheTerminalStyledOrNot) {
  ColorGuard always(ColorChoice::Always);
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"\x1b[31mred", fffd + "[31mred"},                  // SGR: outside text restyles nothing
      {"\x1b[2J\x1b[10A", fffd + "[2J" + fffd + "[10A"},  // other CSI
      {"\x1b]0;title\x07", fffd + "]0;title" + fffd},     // OSC
      {"\xC2\x9B"
       "1m",
       fffd + "1m"},  // C1 CSI
      {"a\rb\x7f", "a" + fffd + "b" + fffd},
      {"tab\tline\n", "tab\tline\n"},
  };
  for (const auto& c : cases) {
    for (const ui::Style& style : {ui::styles::plain, ui::styles::failure}) {
      FakeTerminal t;
      ui::write_text(platform::Stream::Out, "[" + ui::paint(style, c.text) + "]", t);
      const std::string start = style.plain() ? "" : style.start();
      const std::string reset = style.plain() ? "" : std::string(ui::kReset);
      EXPECT_EQ(t.out, "[" + start + c.shown + reset + "]") << c.text;
    }
  }
  // With colour off the text is cleaned the same way, only without our styles.
  ColorGuard never(ColorChoice::Never);
  FakeTerminal t;
  ui::emit_line(false, ui::paint(ui::styles::dim, "\x1b[1mx"), t);
  EXPECT_EQ(t.out, fffd + "[1mx\n");
}

TEST(Styled, NestedStylesKeepBothAndTheOuterResumes) {
  const ui::Styled inner = ui::paint(ui::styles::code, "cmd");
  // The inner piece gets the outer effects under its own colour; the outer style comes back.
  EXPECT_EQ(ui::paint(ui::styles::emphasis, "run " + inner + " now").str(),
            "\x1b[1mrun \x1b[0m\x1b[1;36mcmd\x1b[0m\x1b[1m now\x1b[0m");
  // An inner colour wins over the outer one; a plain outer style changes nothing.
  EXPECT_EQ(ui::paint(ui::styles::failure, ui::paint(ui::styles::ok, "x")).str(),
            "\x1b[1;32mx\x1b[0m");
  EXPECT_EQ(ui::paint(ui::styles::plain, inner).str(), inner.str());
  // Empty painted text still writes its style, as a lone piece does.
  EXPECT_EQ(ui::paint(ui::styles::dim, "").str(), "\x1b[2m\x1b[0m");
  // Padding and wrapping measure the text as shown, whatever its pieces.
  EXPECT_EQ(ui::pad_right("a" + inner, 6).str(), "a\x1b[36mcmd\x1b[0m  ");
  Ui ui = Ui::make(10, true, false);
  EXPECT_EQ(ui::wrap(ui, ui::paint(ui::styles::dim, "aaaa " + inner + "\x1b[31m"), 0, 2).str(),
            "\x1b[2maaaa\n  \x1b[0m\x1b[2;36mcmd\x1b[0m\x1b[2m\xEF\xBF\xBD[31m\x1b[0m");
}

}  // namespace
}  // namespace vq::cli::testing
