// Small helpers for tests that build real repositories with the git program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/git_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::git::fixture {

namespace fs = std::filesystem;

inline void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A fresh repository with branch main at `dir`.
inline void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  testkit::git(dir, {"init", "--quiet", "--initial-branch=main"});
}

// Stages everything and commits; the new HEAD id.
inline std::string commit_all(const fs::path& dir, std::string_view message = "work") {
  testkit::git(dir, {"add", "--all"});
  testkit::git(dir, {"commit", "--quiet", "--allow-empty", "-m", std::string(message)});
  return trim(testkit::git(dir, {"rev-parse", "HEAD"}));
}

// "mode type id\tpath" lines of a commit's whole tree, one per entry.
inline std::string tree_listing(const fs::path& dir, std::string_view rev = "HEAD") {
  return testkit::git(dir, {"ls-tree", "-r", std::string(rev)});
}

// The content of a path at a revision, as git stores it.
inline std::string show(const fs::path& dir, std::string_view rev_path) {
  return testkit::git(dir, {"show", std::string(rev_path)});
}

}  // namespace vq::git::fixture
