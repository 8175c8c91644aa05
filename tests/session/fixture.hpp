// A temporary user home for the session store's tests: an injected environment with HOME set to
// a fresh folder and USERPROFILE unset, so nothing reads or writes the real home.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "session/paths.hpp"

namespace vq::session::testing {

namespace fs = std::filesystem;

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "vq-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    vars_["HOME"] = (base_ / "user").string();
    home_ = DataHome::from_env(env());
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  // The injected environment: only the variables the test set.
  EnvLookup env() const {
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

  fs::path base_;
  std::map<std::string, std::string> vars_;
  DataHome home_;
};

}  // namespace vq::session::testing
