// Another local user for the tests that play one: made with useradd for the test (which runs as
// root) and removed with userdel when the value goes. What that user "planted" the test makes
// itself and hands over with lchown, so a link is theirs as well as what it leads to.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace vq::testkit {

class OtherUser {
 public:
  // ok() is false when the process is not root or the user could not be made.
  OtherUser() {
    if (::geteuid() != 0) return;
    static std::atomic<int> serial{0};
    name_ = "vqt" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
    // useradd takes a lock on the user files: tests of other processes may hold it a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run("useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
      made_ = true;
    }
  }
  ~OtherUser() {
    if (!made_) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (run("userdel " + name_ + " >/dev/null 2>&1")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "could not remove the test user " << name_;
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool ok() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }

  // Makes `path` (a link itself, never what it leads to) this user's.
  void owns(const std::filesystem::path& path) const {
    ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0) << path;
  }
  // owns() for `path` and everything under it.
  void owns_tree(const std::filesystem::path& path) const {
    owns(path);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
      owns(entry.path());
  }

 private:
  static bool run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

}  // namespace vq::testkit
