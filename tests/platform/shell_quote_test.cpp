#include "platform/shell_quote.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process.hpp"

namespace vq::platform {
namespace {

// Words that a shell would read as something else if they stood bare.
const char* const kHostileWords[] = {
    "",
    "it's",
    "'",
    "''",
    "x'\\''y",
    "say \"hi\"",
    "$HOME",
    "${x:-y}",
    "$(id)",
    "`id`",
    "a\nb",
    "a\tb",
    "hey!",
    "!!",
    "a;b",
    "a&b|c",
    "(x)",
    "<y>",
    "*",
    "?",
    "[ab]",
    "{a,b}",
    "#x",
    "a\\b",
    "\\",
    "-n",
    "--",
    "-",
    "~",
    "~root/x",
    "=ls",
    "a=b",
    "PATH=/x",
    "a,b+c@d:e",
    "caf\xC3\xA9",
    "\xE2\x80\x99",
    "x\xE2\x80\x98y",
    "/opt/my tools/vantorque",
    "%PATH%",
    "^x",
};

// Each quoted word reaches a program through every POSIX shell the program writes for, exactly
// as it was: the form that may leave a word bare as well as the one that always quotes.
TEST(ShellQuote, EveryWordReachesEachPosixShellUnchanged) {
  for (const char* shell : {"sh", "bash", "zsh"}) {
    for (const std::string word : kHostileWords) {
      for (const std::string& quoted : {shell_quote(word), shell_literal(word)}) {
        SCOPED_TRACE(std::string(shell) + " " + quoted);
        RunCommand command;
        command.program = shell;
        command.args = {"-c", "printf '[%s]' " + quoted};
        auto r = run(command);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->exit_code, 0) << r->err;
        EXPECT_EQ(r->out, "[" + word + "]");
      }
    }
  }
}

TEST(ShellQuote, LeavesPlainWordsAndQuotesTheRestForEachShell) {
  struct Case {
    std::string word, posix;
    std::optional<std::string> cmd;  // none: refused
    std::string powershell;
  };
  const Case cases[] = {
      {"ses_AbC-09", "ses_AbC-09", "ses_AbC-09", "ses_AbC-09"},
      {"/usr/local/bin/vantorque", "/usr/local/bin/vantorque", "/usr/local/bin/vantorque",
       "/usr/local/bin/vantorque"},
      {"a,b+c@e:f", "a,b+c@e:f", "\"a,b+c@e:f\"", "'a,b+c@e:f'"},
      // zsh replaces a word that begins with "=", sh takes "name=value" for an assignment, and
      // cmd.exe ends a program's name at "=" and ",".
      {"=ls", "'=ls'", "\"=ls\"", "'=ls'"},
      {"C:\\a=b\\x.exe", "'C:\\a=b\\x.exe'", "\"C:\\a=b\\x.exe\"", "'C:\\a=b\\x.exe'"},
      {"", "''", "\"\"", "''"},
      {"/opt/my tools/vantorque", "'/opt/my tools/vantorque'", "\"/opt/my tools/vantorque\"",
       "'/opt/my tools/vantorque'"},
      {"C:\\Program Files\\x", "'C:\\Program Files\\x'", "\"C:\\Program Files\\x\"",
       "'C:\\Program Files\\x'"},
      {"it's", "'it'\\''s'", "\"it's\"", "'it''s'"},
      {"say \"hi\"", "'say \"hi\"'", std::nullopt, "'say \"hi\"'"},
      {"$(rm -rf ~)`x`", "'$(rm -rf ~)`x`'", "\"$(rm -rf ~)`x`\"", "'$(rm -rf ~)`x`'"},
      {"a & b | c", "'a & b | c'", "\"a & b | c\"", "'a & b | c'"},
      // The closing quote keeps its meaning after backslashes.
      {"C:\\a b\\", "'C:\\a b\\'", "\"C:\\a b\\\\\"", "'C:\\a b\\'"},
      {"C:\\a b\\\\", "'C:\\a b\\\\'", "\"C:\\a b\\\\\\\\\"", "'C:\\a b\\\\'"},
      // Any two "%" enclose a quote, which no variable's name holds.
      {"100%USERNAME%", "'100%USERNAME%'", "\"100\"%\"USERNAME\"%", "'100%USERNAME%'"},
      {"%%a", "'%%a'", "%%\"a\"", "'%%a'"},
      {"C:\\x\\%", "'C:\\x\\%'", "\"C:\\x\\\\\"%", "'C:\\x\\%'"},
      // "!" is delayed expansion's, which the caller weighs.
      {"hey!", "'hey!'", "\"hey!\"", "'hey!'"},
      {"a\nb", "'a\nb'", std::nullopt, "'a\nb'"},
      {std::string("a\0b", 3), std::string("'a\0b'", 5), std::nullopt, std::string("'a\0b'", 5)},
      {"caf\xC3\xA9", "'caf\xC3\xA9'", "\"caf\xC3\xA9\"", "'caf\xC3\xA9'"},
      // PowerShell ends a single-quoted string at a typographic single quote too.
      {"it\xE2\x80\x99s \xE2\x80\x98x\xE2\x80\x9B", "'it\xE2\x80\x99s \xE2\x80\x98x\xE2\x80\x9B'",
       "\"it\xE2\x80\x99s \xE2\x80\x98x\xE2\x80\x9B\"",
       "'it\xE2\x80\x99\xE2\x80\x99s \xE2\x80\x98\xE2\x80\x98x\xE2\x80\x9B\xE2\x80\x9B'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shell_quote(c.word), c.posix);
    auto cmd = cmd_quote(c.word);
    EXPECT_EQ(cmd ? std::optional(*cmd) : std::nullopt, c.cmd);
    EXPECT_EQ(powershell_quote(c.word), c.powershell);
  }
  // The literal forms quote plain words too.
  EXPECT_EQ(shell_literal("ses_1"), "'ses_1'");
  EXPECT_EQ(*cmd_literal("ses_1"), "\"ses_1\"");
  EXPECT_EQ(powershell_literal("ses_1"), "'ses_1'");
  EXPECT_EQ(cmd_literal("100%").error().to_string(), "cmd.exe would not read 100% as it is");
  // The program's name stands in one pair of quotes: a second "%" would pair with the first.
  EXPECT_EQ(*cmd_program_quote("C:\\100%\\v.exe"), "\"C:\\100%\\v.exe\"");
  EXPECT_EQ(*cmd_program_quote("C:\\bin\\v.exe"), "\"C:\\bin\\v.exe\"");
  EXPECT_EQ(cmd_program_quote("C:\\a%b%\\v.exe").error().to_string(),
            "cmd.exe would not read C:\\a%b%\\v.exe as it is");
}

}  // namespace
}  // namespace vq::platform
