// A temporary user home for the session store's tests: an injected environment with HOME set to
// a fresh folder and USERPROFILE unset, so nothing reads or writes the real home.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "session/paths.hpp"
#include "support/temp_dir.hpp"

namespace vq::session::testing {

namespace fs = std::filesystem;

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vars_["HOME"] = (base_ / "user").string();
    home_ = DataHome::from_env(env());
  }

  // The injected environment: only the variables the test set.
  platform::EnvLookup env() const {
    return [vars = vars_](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  testkit::TempDir dir_{"vq-home"};
  fs::path base_ = dir_.path();
  std::map<std::string, std::string> vars_;
  DataHome home_;
};

}  // namespace vq::session::testing
