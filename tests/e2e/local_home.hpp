// A temporary user home and data home for end-to-end tests that run the built program on local
// sessions: the environment every run gets, and the recorders the tests started stopped at the
// end (they outlive the command that started them).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binary.hpp"
#include "recorders.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {

class LocalHomeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(user_home_);
    std::filesystem::create_directories(work_);
    env_ = {{"HOME", user_home_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"VANTORQUE_HOME", data_.string()},
            {"NO_COLOR", "1"}};
  }
  // Stops each recorder without uploading.
  void TearDown() override { kill_recorders(home()); }

  session::DataHome home() const { return session::DataHome::with_root(data_); }

  Ran run(const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
          std::map<std::string, std::string> env = {}) {
    return run_program(std::filesystem::absolute(vantorque_binary()), args, cwd, std::move(env));
  }
  Ran run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& cwd = {},
                  std::map<std::string, std::string> env = {}) {
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), args.begin(), args.end());
    return e2e::run_program(words, env.empty() ? env_ : env, cwd);
  }

  session::SessionRecord record(const std::string& id) const {
    auto r = session::SessionRecord::load(session::paths::state_file(home(), id));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : session::SessionRecord{};
  }
  std::string current() const { return session::paths::current_session(home()).value_or(""); }

  // Mounts a 12 MiB tmpfs as the data home (the tests run as root); false where that is not
  // permitted. It is unmounted when the test ends, its recorders stopped first.
  bool mount_small_data_home() {
    std::filesystem::create_directories(data_);
    const std::string mount =
        "mount -t tmpfs -o size=12m tmpfs '" + data_.string() + "' 2>/dev/null";
    if (::geteuid() != 0 || std::system(mount.c_str()) != 0) return false;
    unmount_.emplace(data_, [this] { kill_recorders(home()); });
    return true;
  }

  testkit::TempDir dir_;
  std::filesystem::path user_home_ = dir_.path() / "user";
  std::filesystem::path data_ = dir_.path() / "data";
  std::filesystem::path work_ = dir_.path() / "work";
  std::map<std::string, std::string> env_;

 private:
  struct Unmount {
    Unmount(std::filesystem::path a, std::function<void()> b)
        : at(std::move(a)), before(std::move(b)) {}
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;
    ~Unmount() {
      before();
      (void)std::system(("umount -l '" + at.string() + "'").c_str());
    }
    std::filesystem::path at;
    std::function<void()> before;
  };
  std::optional<Unmount> unmount_;
};

}  // namespace vq::e2e
