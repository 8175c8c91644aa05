// Starting processes on POSIX systems and the running executable's path.
#include "platform/process.hpp"

#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StartDetached, OwnSessionNullStreamsAndDefaultSignals) {
  const fs::path log = fs::temp_directory_path() / ("vq-spawn-" + std::to_string(::getpid()));
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The caller ignores SIGPIPE, as the program does; the child must not inherit that.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  Spawn cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c",
              "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\" >&2; "
              "echo \"in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1)\" >&2; "
              "grep SigIgn /proc/$$/status >&2; echo done >&2"};
  cmd.err = ChildStream::file(fd);
  cmd.group = ChildGroup::kDetached;
  auto child = start(cmd);
  sigaction(SIGPIPE, &saved, nullptr);
  ::close(fd);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  ASSERT_TRUE(child->wait().ok());
  const std::string out = slurp(log);
  fs::remove(log);
  const std::string pid = std::to_string(child->pid());
  EXPECT_NE(out.find("sid=" + pid + " pid=" + pid), std::string::npos) << out;
  EXPECT_NE(out.find("in=/dev/null out=/dev/null"), std::string::npos) << out;
  // Bit 13 (SIGPIPE) is not among the ignored signals.
  auto pos = out.find("SigIgn:");
  ASSERT_NE(pos, std::string::npos);
  unsigned long long mask = std::stoull(out.substr(pos + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_NE(out.find("done"), std::string::npos);
}

TEST(StartDetached, Failures) {
  Spawn missing;
  missing.program = "/nonexistent/program";
  missing.err = ChildStream::file(STDERR_FILENO);
  missing.group = ChildGroup::kDetached;
  auto r = start(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_not_found(r.error())) << r.error().to_string();
  Spawn no_fd;
  no_fd.program = "/bin/true";
  no_fd.err = ChildStream::file(-1);
  EXPECT_FALSE(start(no_fd).ok());
}

TEST(StartWithFds, EachDescriptorLandsAtItsNumberWhateverItWasInTheCaller) {
  // Listed out of order, the second pipe's end for 3 and the first's for 4: each arrives at the
  // number it is asked for.
  auto first = create_pipe();
  auto second = create_pipe();
  ASSERT_TRUE(first.ok() && second.ok());
  Spawn spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", "echo three >&3; echo four >&4"};
  spawn.fds = {{4, first->write.fd()}, {3, second->write.fd()}};
  auto child = start(spawn);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  first->write = File();
  second->write = File();
  auto read_all = [](File& f) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(f.fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  EXPECT_EQ(read_all(second->read), "three\n");
  EXPECT_EQ(read_all(first->read), "four\n");
  EXPECT_EQ(child->wait().value_or(-1), 0);
  spawn.program = "/nonexistent/program";
  EXPECT_FALSE(start(spawn).ok());
}

TEST(StartWithFds, SetVariablesJoinTheInheritedEnvironment) {
  auto out = create_pipe();
  ASSERT_TRUE(out.ok());
  ::setenv("VQ_SPAWN_KEPT", "kept", 1);
  ::setenv("VQ_SPAWN_REPLACED", "old", 1);
  Spawn spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", "echo \"$VQ_SPAWN_KEPT $VQ_SPAWN_REPLACED $VQ_SPAWN_ADDED\" >&3"};
  spawn.fds = {{3, out->write.fd()}};
  spawn.set_env = {{"VQ_SPAWN_REPLACED", "new"}, {"VQ_SPAWN_ADDED", "added"}};
  auto child = start(spawn);
  ::unsetenv("VQ_SPAWN_KEPT");
  ::unsetenv("VQ_SPAWN_REPLACED");
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  out->write = File();
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out->read.fd(), buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(text, "kept new added\n");
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

TEST(Run, DrainsBothStreamsFeedsInputAndReportsTheExit) {
  // More than a pipe buffer on both streams at once: a runner that reads one stream to its end
  // before the other would deadlock here.
  RunCommand cmd;
  cmd.program = "sh";
  cmd.args = {"-c",
              "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2;"
              " wc -c; exit 3"};
  cmd.input = std::string(200000, 'i');
  auto r = run(cmd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  ASSERT_EQ(r->out.size(), 300000u + 7u);
  EXPECT_EQ(r->out.substr(300000), "200000\n");
  EXPECT_EQ(r->err, std::string(300000, 'e'));
}

TEST(Run, CleanChildStartWhateverTheCallerSet) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  ::setenv("VQ_RUN_DROPPED", "x", 1);
  RunCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c",
              "echo \"in=$(readlink /proc/$$/fd/0) pwd=$(pwd) dropped=${VQ_RUN_DROPPED-unset} "
              "added=$VQ_RUN_ADDED fds=$(ls /proc/$$/fd | wc -l)\"; grep SigIgn /proc/$$/status"};
  cmd.cwd = "/";
  cmd.unset_env = {"VQ_RUN_DROPPED"};
  cmd.set_env = {{"VQ_RUN_ADDED", "y"}};
  auto r = run(cmd);
  sigaction(SIGPIPE, &saved, nullptr);
  ::unsetenv("VQ_RUN_DROPPED");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->success());
  // The three streams and the descriptor `ls` itself opens to list them.
  EXPECT_NE(r->out.find("in=/dev/null pwd=/ dropped=unset added=y fds=4"), std::string::npos)
      << r->out;
  auto pos = r->out.find("SigIgn:");
  ASSERT_NE(pos, std::string::npos);
  unsigned long long mask = std::stoull(r->out.substr(pos + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Run, TimeOutKillsTheGroupAndAMissingProgramIsAnOsError) {
  RunCommand slow;
  slow.program = "sh";
  // The grandchild holds the output pipe too; killing only the shell would leave it open.
  slow.args = {"-c", "sleep 30 & sleep 30"};
  slow.timeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  auto r = run(slow);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // One that left the group (a session of its own) survives the kill with the pipe open; it is
  // not waited for. It holds no other descriptor, so it goes when its sleep ends.
  RunCommand escaped;
  escaped.program = "sh";
  escaped.args = {"-c", "setsid sleep 20 & sleep 30"};
  escaped.timeout = std::chrono::milliseconds(200);
  const auto escaped_started = std::chrono::steady_clock::now();
  auto e = run(escaped);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_TRUE(e->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - escaped_started, std::chrono::seconds(10));

  RunCommand missing;
  missing.program = "vq-no-such-program";
  auto m = run(missing);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(is_not_found(m.error())) << m.error().to_string();
}

// A program here gets words; a line of its own to read is refused rather than split somehow.
TEST(Run, RawArgumentsAreRefused) {
  RunCommand cmd;
  cmd.program = "sh";
  cmd.raw_args = "-c 'exit 0'";
  auto r = run(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(io_error_code(r.error()), EINVAL);
}

TEST(ProcessRunning, AChildThatEndedUnreapedIsNotRunning) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until it is reaped the ended child is a zombie, which still answers kill(pid, 0).
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    const std::string stat = slurp("/proc/" + std::to_string(child) + "/stat");
    const std::size_t close = stat.rfind(')');
    ended = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended) << "the child did not end within 10 s";
  ASSERT_EQ(::kill(child, 0), 0);
  EXPECT_FALSE(process_running(static_cast<int>(child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_running(static_cast<int>(child)));
}

TEST(CurrentExecutable, IsThisTestBinary) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_EQ(fs::path(*exe).filename(), "vq-platform-tests");
}

}  // namespace
}  // namespace vq::platform
