// Detached process start and the running executable's path.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

TEST(SpawnDetached, OwnSessionNullStreamsAndDefaultSignals) {
  const fs::path log = fs::temp_directory_path() / ("vq-spawn-" + std::to_string(::getpid()));
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The caller ignores SIGPIPE, as the program does; the child must not inherit that.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  DetachedCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c",
              "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\" >&2; "
              "echo \"in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1)\" >&2; "
              "grep SigIgn /proc/$$/status >&2; echo done >&2"};
  cmd.stderr_fd = fd;
  auto child = spawn_detached(cmd);
  sigaction(SIGPIPE, &saved, nullptr);
  ::close(fd);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  const std::string out = slurp(log);
  fs::remove(log);
  const std::string pid = std::to_string(child->pid);
  EXPECT_NE(out.find("sid=" + pid + " pid=" + pid), std::string::npos) << out;
  EXPECT_NE(out.find("in=/dev/null out=/dev/null"), std::string::npos) << out;
  // Bit 13 (SIGPIPE) is not among the ignored signals.
  auto pos = out.find("SigIgn:");
  ASSERT_NE(pos, std::string::npos);
  unsigned long long mask = std::stoull(out.substr(pos + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_NE(out.find("done"), std::string::npos);
}

TEST(SpawnDetached, Failures) {
  DetachedCommand missing;
  missing.program = "/nonexistent/program";
  missing.stderr_fd = STDERR_FILENO;
  auto r = spawn_detached(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No such file or directory");
  DetachedCommand no_fd;
  no_fd.program = "/bin/true";
  EXPECT_FALSE(spawn_detached(no_fd).ok());
}

TEST(CurrentExecutable, IsThisTestBinary) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_EQ(fs::path(*exe).filename(), "vq-platform-tests");
}

}  // namespace
}  // namespace vq::platform
