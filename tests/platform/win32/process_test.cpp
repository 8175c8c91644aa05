// Processes on Windows, with this test binary as the child: the disabled tests below are what a
// child runs, picked by a filter.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChildHelper, DISABLED_WritesToStandardErrorAndExitsSeven) {
  std::cerr << "to standard error\n";
  std::cout << "to standard output\n";
  std::fflush(nullptr);
  std::exit(7);
}

TEST(ChildHelper, DISABLED_EchoesItsInputInCapitals) {
  std::string text((std::istreambuf_iterator<char>(std::cin)), {});
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::cout << text;
  std::cerr << "read " << text.size() << "\n";
  std::fflush(nullptr);
  std::exit(3);
}

TEST(ChildHelper, DISABLED_SleepsLong) {
  std::this_thread::sleep_for(60s);
  std::exit(0);
}

// Writes the variable VQ_FD_WORD into the file that VQ_FD_FILE names (its standard streams go
// nowhere).
TEST(ChildHelper, DISABLED_WritesItsVariableToAFile) {
  const char* file = std::getenv("VQ_FD_FILE");
  const char* word = std::getenv("VQ_FD_WORD");
  if (file == nullptr) std::exit(2);
  std::ofstream(file, std::ios::binary) << (word != nullptr ? word : "(unset)");
  std::exit(0);
}

// The arguments that make this binary run one of the helpers above.
std::vector<std::string> helper(const std::string& name) {
  return {"--gtest_also_run_disabled_tests", "--gtest_filter=ChildHelper.DISABLED_" + name};
}

std::string self() {
  auto exe = current_executable();
  EXPECT_TRUE(exe.has_value());
  return exe.value_or("");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for the child's end, at most ten seconds.
std::optional<int> wait_a_while(Process& child) {
  for (int i = 0; i < 1000; ++i) {
    auto done = child.try_wait();
    if (!done.ok()) return std::nullopt;
    if (done->has_value()) return **done;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A detached child of this binary with standard error on `fd`.
Spawn detached(const std::string& name, int fd) {
  Spawn spawn;
  spawn.program = self();
  spawn.args = helper(name);
  spawn.err = ChildStream::file(fd);
  spawn.group = ChildGroup::kDetached;
  return spawn;
}

TEST(StartDetached, StandardErrorGoesToTheGivenFileAndTheExitCodeIsKept) {
  testkit::TempDir tmp("vq-proc");
  const fs::path log = tmp.path() / "daemon.log";
  auto file = create_owner_only(log);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  auto child = start(detached("WritesToStandardErrorAndExitsSeven", file->fd()));
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  EXPECT_EQ(wait_a_while(*child), 7);
  *file = File();
  const std::string text = slurp(log);
  EXPECT_NE(text.find("to standard error"), std::string::npos) << text;
  // Standard output is the null device.
  EXPECT_EQ(text.find("to standard output"), std::string::npos) << text;
  EXPECT_FALSE(start(detached("WritesToStandardErrorAndExitsSeven", -1)).ok());
}

// A log that a child takes as its standard error, opened afresh at each start (a recorder
// started again): the child's lines go after what the file holds, and so do this process's.
TEST(StartDetached, ASharedLogTakesEveryWriterAtItsEnd) {
  testkit::TempDir tmp("vq-proc");
  const fs::path log = tmp.path() / "daemon.log";
  FileOps& ops = real_file_ops();
  {
    auto first = ops.open(log, OpenMode::kAppendShared);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_TRUE(write_all(ops, *first, "the first run's line\n").ok());
  }
  auto file = ops.open(log, OpenMode::kAppendShared);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  auto child = start(detached("WritesToStandardErrorAndExitsSeven", file->fd()));
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  EXPECT_EQ(wait_a_while(*child), 7);
  ASSERT_TRUE(write_all(ops, *file, "this process's line\n").ok());
  *file = File();
  std::string text = slurp(log);
  std::erase(text, '\r');  // the child's runtime writes its line ends in text mode
  EXPECT_EQ(text, "the first run's line\nto standard error\nthis process's line\n");
}

TEST(StartDetached, KillEndsAChildThatWouldRunOn) {
  testkit::TempDir tmp("vq-proc");
  auto file = create_owner_only(tmp.path() / "log");
  ASSERT_TRUE(file.ok());
  auto child = start(detached("SleepsLong", file->fd()));
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill().ok());
  auto code = child->wait();
  ASSERT_TRUE(code.ok()) << code.error().to_string();
  EXPECT_EQ(*code, 128 + 9);
}

TEST(Run, FeedsInputAndCollectsBothStreams) {
  RunCommand cmd;
  cmd.program = self();
  cmd.args = helper("EchoesItsInputInCapitals");
  cmd.input.emplace(200000, 'a');
  cmd.input->push_back('\n');
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_NE(r->out.find(std::string(200000, 'A')), std::string::npos);
  EXPECT_NE(r->err.find("read 200001"), std::string::npos) << r->err;
  EXPECT_FALSE(r->timed_out);
}

TEST(Run, TimeOutKillsTheChildAndAMissingProgramIsAnOsError) {
  RunCommand slow;
  slow.program = self();
  slow.args = helper("SleepsLong");
  slow.timeout = 500ms;
  const auto started = std::chrono::steady_clock::now();
  auto r = run(slow);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  RunCommand missing;
  missing.program = "vq-no-such-program";
  auto m = run(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(is_not_found(m.error())) << m.error().to_string();
}

TEST(Run, TheChildSeesTheChangedEnvironmentAndFolder) {
  testkit::TempDir tmp("vq-proc");
  RunCommand cmd;
  cmd.program = "cmd.exe";
  cmd.args = {"/d", "/c", "echo %VQ_RUN_ADDED%-%CD%"};
  cmd.cwd = tmp.path();
  cmd.set_env = {{"VQ_RUN_ADDED", "yes"}};
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_NE(r->out.find("yes-"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(tmp.path().filename().string()), std::string::npos) << r->out;
}

TEST(Start, TheChildSeesTheAddedVariables) {
  testkit::TempDir tmp("vq-proc");
  const fs::path out = tmp.path() / "word.txt";
  Spawn cmd;
  cmd.program = self();
  cmd.args = helper("WritesItsVariableToAFile");
  cmd.set_env = {{"VQ_FD_FILE", out.string()}, {"VQ_FD_WORD", "from the parent"}};
  auto child = start(cmd);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  auto code = child->wait();
  ASSERT_TRUE(code.ok()) << code.error().to_string();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(slurp(out), "from the parent");
}

// A bare name is found in the system folders and on PATH only: a program of that name in the
// current folder is not run.
TEST(Run, ABareNameIsLookedUpOnPathAndNotInTheCurrentFolder) {
  testkit::TempDir tmp("vq-proc");
  fs::copy_file(self(), tmp.path() / "vq-probe.exe");
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  RunCommand cmd;
  cmd.program = "vq-probe";
  cmd.args = helper("WritesToStandardErrorAndExitsSeven");
  auto here = run(cmd);
  fs::current_path(before);
  ASSERT_FALSE(here.ok());
  EXPECT_TRUE(is_not_found(here.error())) << here.error().to_string();

  testkit::ScopedEnv path("PATH", tmp.path().string() + ";" + process_env()("PATH").value_or(""));
  auto found = run(cmd);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(found->exit_code, 7);
}

// cmd.exe reads its own command line: the raw text reaches it as written, quotes and all.
TEST(Run, RawArgumentsStandOnTheCommandLineAsWritten) {
  testkit::TempDir tmp("vq-proc");
  const fs::path batch = tmp.path() / "with space" / "show.cmd";
  fs::create_directories(batch.parent_path());
  std::ofstream(batch, std::ios::binary) << "@echo off\r\necho [%1] [%2]\r\n";
  RunCommand cmd;
  cmd.program = "cmd.exe";
  cmd.args = {"ignored"};
  // Unquoted, the "&" is cmd.exe's own: a second command.
  cmd.raw_args = "/d /s /c \"\"" + batch.string() + "\" \"a b\" x & echo second\"";
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("[\"a b\"] [x]"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("second"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("ignored"), std::string::npos) << r->out;
}

TEST(CurrentExecutable, IsThisTestBinary) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_EQ(fs::path(*exe).filename(), "vq-platform-tests.exe");
  EXPECT_GT(current_process_id(), 0);
}

// A batch file runs through the command interpreter, which reads its arguments once more: words
// with operators stay text, and a word it would expand is refused.
TEST(Run, BatchFilesRunThroughTheCommandInterpreterWithTheirArgumentsAsText) {
  testkit::TempDir tmp("vq-proc");
  for (const char* name : {"show.cmd", "SHOW2.BAT"}) {
    const fs::path batch = tmp.path() / "with space" / name;
    fs::create_directories(batch.parent_path());
    std::ofstream(batch, std::ios::binary) << "@echo off\r\necho [%1] [%2] [%3]\r\nexit /b 4\r\n";
    RunCommand cmd;
    cmd.program = batch.string();
    cmd.args = {"a b", "x&y|z", "plain"};
    auto r = run(cmd);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->exit_code, 4) << r->out << r->err;
    EXPECT_NE(r->out.find("[\"a b\"] [\"x&y|z\"] [plain]"), std::string::npos) << r->out;

    for (const char* word : {"%PATH%", "say \"hi\"", "!x!", "two\nlines"}) {
      cmd.args = {word};
      auto refused = run(cmd);
      ASSERT_FALSE(refused.ok()) << word;
      EXPECT_EQ(io_error_code(refused.error()), EINVAL) << word;
    }
  }
}

}  // namespace
}  // namespace process_test
}  // namespace vq::platform
