// Launching the recorder daemon: detached, its output where it belongs, nothing leaked.
#include "recorder/control/launch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in for the program: reports what it was given and got, then sleeps as a daemon would.
constexpr const char* kFakeDaemon = R"SH(#!/bin/sh
echo "args: $*" >&2
echo "stdin: $(readlink /proc/$$/fd/0)" >&2
echo "stdout: $(readlink /proc/$$/fd/1)" >&2
echo "fds: $(ls /proc/$$/fd | sort -n | tr '\n' ' ')" >&2
echo "sid: $(cut -d' ' -f6 /proc/$$/stat) pid: $$" >&2
echo "ready" >&2
exec sleep 30
)SH";

class DaemonLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = tmp_.path() / "fake-vantorque";
    std::ofstream(exe_) << kFakeDaemon;
    fs::permissions(exe_, fs::perms::owner_all);
    log_ = tmp_.path() / "daemon.log";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_for_log(std::string_view needle) {
    for (int i = 0; i < 200; ++i) {
      if (slurp(log_).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  TempDir tmp_;
  fs::path exe_, log_;
  int pid_ = -1;
};

TEST_F(DaemonLaunch, DetachedWithLogAndNoInheritedDescriptors) {
  std::ofstream(log_) << "earlier\n";
  // A descriptor the caller left open without close-on-exec, as a pipe to its own reader.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  auto child = spawn_recorder_daemon(exe_, "ses_abcdef", log_);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  pid_ = child->pid();
  ::close(leak[1]);
  ASSERT_TRUE(wait_for_log("ready")) << slurp(log_);
  const std::string log = slurp(log_);
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u);  // appended, not replaced
  EXPECT_NE(log.find("args: daemon --session ses_abcdef\n"), std::string::npos);
  EXPECT_NE(log.find("stdin: /dev/null\n"), std::string::npos);
  EXPECT_NE(log.find("stdout: /dev/null\n"), std::string::npos);
  // ls opens its own directory descriptor; beyond that only the three standard ones.
  EXPECT_NE(log.find("fds: 0 1 2 "), std::string::npos) << log;
  EXPECT_EQ(log.find("fds: 0 1 2 3 4"), std::string::npos) << log;
  EXPECT_NE(log.find("sid: " + std::to_string(pid_) + " pid: " + std::to_string(pid_)),
            std::string::npos)
      << log;
  // The reader sees end of file although the daemon keeps running.
  struct pollfd p {
    leak[0], POLLIN, 0
  };
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::read(leak[0], &c, 1), 0);
  EXPECT_EQ(::kill(pid_, 0), 0);
  ::close(leak[0]);
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
}

TEST_F(DaemonLaunch, NewLogIsOwnerOnlyAndLaunchesAppend) {
  auto first = spawn_recorder_daemon(exe_, "ses_abcdef", log_);
  ASSERT_TRUE(first.ok());
  pid_ = first->pid();
  ASSERT_TRUE(wait_for_log("ready"));
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  auto second = spawn_recorder_daemon(exe_, "ses_second", log_);
  ASSERT_TRUE(second.ok());
  pid_ = second->pid();
  ASSERT_TRUE(wait_for_log("ses_second"));
  EXPECT_NE(slurp(log_).find("ses_abcdef"), std::string::npos);
}

TEST_F(DaemonLaunch, FailuresCarryTheirContext) {
  const fs::path missing = tmp_.path() / "no-such-dir" / "daemon.log";
  auto no_log = spawn_recorder_daemon(exe_, "ses_abcdef", missing);
  ASSERT_FALSE(no_log.ok());
  EXPECT_EQ(no_log.error().chain(),
            (std::vector<std::string>{"open " + missing.string(), "No such file or directory"}));

  auto no_exe = spawn_recorder_daemon(tmp_.path() / "absent", "ses_abcdef", log_);
  ASSERT_FALSE(no_exe.ok());
  EXPECT_EQ(no_exe.error().message(), "start the recorder daemon");
  EXPECT_EQ(no_exe.error().root_message(), "No such file or directory");

  auto bad_id = spawn_recorder_daemon(exe_, "--home", log_);
  EXPECT_FALSE(bad_id.ok());
}

}  // namespace
}  // namespace vq::recorder
