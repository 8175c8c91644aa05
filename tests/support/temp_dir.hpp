// A fresh, private directory for one test, removed with everything in it when the value goes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace vq::testkit {

using platform::remove_tree;

// platform::remove_tree, failing the running test when something is left.
inline void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  remove_tree(path, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << path << ": " << ec.message();
}

class TempDir {
 public:
  // Made under the test temporary folder as "{prefix}-XXXXXX", mode 0700; a failure to make it
  // fails the running test.
  explicit TempDir(std::string_view prefix = "vq-test") {
    namespace fs = std::filesystem;
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = std::string(prefix) + "-";
      for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
      std::error_code ec;
      const fs::path candidate = fs::path(::testing::TempDir()) / name;
      // A name taken by someone else is passed over; only a folder made here is used.
      if (!fs::create_directory(candidate, ec)) continue;
      fs::permissions(candidate, fs::perms::owner_all, ec);
      path_ = candidate;
      return;
    }
    ADD_FAILURE() << "no temporary folder could be made under " << ::testing::TempDir();
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken its own rights away from the folder.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    remove_tree(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vq::testkit
