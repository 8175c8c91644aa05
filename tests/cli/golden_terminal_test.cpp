// The executable's help and colour on a real pseudo-terminal, and its standard output closed or
// full.
#include <gtest/gtest.h>

#include "cli/support.hpp"
#include "cli/ui/text.hpp"
#include "support/pty.hpp"

namespace vq::cli::testing {
namespace {

// Rows of the help take the terminal's width, and `help start` lays them out as
// `start --help` does.
TEST(Golden, HelpRowsWrapToTheTerminalsWidth) {
  const std::string exe = binary_path().string();
  const std::map<std::string, std::string> env = {
      {"TERM", "xterm"}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
  std::vector<std::string> pages;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"start", "--help"}, {"help", "start"}}) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::PtyProcess pty(argv, testkit::env_entries(env), {}, {60, 40});
    ASSERT_TRUE(pty.ok());
    EXPECT_EQ(pty.wait_exit(std::chrono::seconds(20)), 0);
    pages.push_back(pty.output());
  }
  EXPECT_EQ(pages[0], pages[1]);
  const std::string& page = pages[0];
  const std::size_t rows = page.find("Usage:");
  ASSERT_NE(rows, std::string::npos);
  std::size_t widest = 0;
  for (std::size_t at = page.find("\r\n", rows) + 2; at < page.size();) {
    const std::size_t end = std::min(page.find("\r\n", at), page.size());
    widest = std::max(widest, ui::display_width(page.substr(at, end - at)));
    at = end + 2;
  }
  EXPECT_LE(widest, 60u);
  EXPECT_NE(page.find("      --color <WHEN>  Colour: auto (default; honours\r\n"
                      "                      NO_COLOR and CLICOLOR_FORCE), always,\r\n"
                      "                      never [possible values: auto, always,\r\n"
                      "                      never]\r\n"),
            std::string::npos)
      << page;
}

TEST(Golden, AutoColourInARealTerminal) {
  if (!testkit::program_exists("env")) GTEST_SKIP() << "env is missing";
  const std::string exe = binary_path().string();
  {
    testkit::PtyProcess pty(
        {exe}, testkit::env_entries({{"TERM", "xterm"}, {"PATH", "/usr/bin:/bin"}}), {}, {100, 40});
    ASSERT_TRUE(pty.ok());
    EXPECT_EQ(pty.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_NE(pty.output().find("\x1b[1;38;5;216mvantorque\x1b[0m"), std::string::npos);
  }
  {
    testkit::PtyProcess pty(
        {exe},
        testkit::env_entries({{"TERM", "xterm"}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}}), {},
        {100, 40});
    EXPECT_EQ(pty.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_FALSE(has_escape(pty.output()));
    EXPECT_NE(pty.output().find("▁▃▅▇ vantorque 0.22.0"), std::string::npos);
  }
  {
    testkit::PtyProcess pty(
        {exe}, testkit::env_entries({{"TERM", "dumb"}, {"PATH", "/usr/bin:/bin"}}), {}, {100, 40});
    EXPECT_EQ(pty.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_FALSE(has_escape(pty.output()));
  }
}

TEST(Golden, ClosedStdoutIsSilent) {
  // The reader of standard output is gone before the usage text is written.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  TempDir tmp;
  const std::string exe = binary_path().string();
  const fs::path err_path = tmp.path() / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--help"), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp), 0);
  ::close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(err_path), "");
}

TEST(Golden, OtherWriteFailuresEndTheProgramWithTheirMessage) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is missing";
  TempDir tmp;
  const std::string exe = binary_path().string();
  const fs::path err_path = tmp.path() / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--version"), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(slurp(err_path), "failed printing to stdout: No space left on device\n");
}

}  // namespace
}  // namespace vq::cli::testing
