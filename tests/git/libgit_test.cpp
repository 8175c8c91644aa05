#include "git/libgit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text/path_text.hpp"
#include "support/temp_dir.hpp"

namespace vq::git::lib {
namespace libgit_test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The library reads a value of a snapshot after it gave the entry back (git_config_get_string
// and the fetch's own settings): the in-memory layer keeps its entries for as long as it lives.
TEST(MemoryLayer, ValuesOfASnapshotOutliveTheEntryTheyCameIn) {
  ensure_init();
  git_config* raw = nullptr;
  ASSERT_EQ(git_config_new(&raw), 0);
  Config config(raw);
  ASSERT_TRUE(add_memory_layer(config.get(), {{"Remote.origin.Prune", "false"},
                                              {"user.name", "first"},
                                              {"user.name", "Ann Lee"}})
                  .ok());
  git_config* snap = nullptr;
  ASSERT_EQ(git_config_snapshot(&snap, config.get()), 0);
  Config snapshot(snap);
  const char* name = nullptr;
  ASSERT_EQ(git_config_get_string(&name, snapshot.get(), "user.name"), 0);
  EXPECT_STREQ(name, "Ann Lee");  // the last value of a key wins
  int prune = -1;
  ASSERT_EQ(git_config_get_bool(&prune, snapshot.get(), "remote.origin.prune"), 0);
  EXPECT_EQ(prune, 0);
  EXPECT_EQ(git_config_get_string(&name, snapshot.get(), "user.email"), GIT_ENOTFOUND);
}

// The clone's repository writes its settings to the file in the folder it was made in, even when
// another folder stands at its name by then; the user's configuration is no layer of it, so that
// nothing can be written there.
TEST(OwnConfig, TheUsersConfigurationIsNoLayerOfIt) {
  ensure_init();
  testkit::TempDir dir;
  const fs::path user = dir.path() / "user";
  fs::create_directories(user);
  const std::string before = "[user]\n\tname = Candidate\n";
  std::ofstream(user / ".gitconfig", std::ios::binary) << before;
  ASSERT_EQ(
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, path_bytes(user).c_str()),
      0);
  const fs::path work = dir.path() / "work";
  const fs::path moved = dir.path() / "moved";
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_init(&raw, path_bytes(work).c_str(), 0), 0);
  git_repository_free(raw);
  ASSERT_EQ(git_repository_open(&raw, path_bytes(work).c_str()), 0);
  Repository repo(raw);
  fs::rename(work, moved);
  fs::create_directory(work);
  const fs::path own = moved / ".git" / "config";
  ASSERT_TRUE(use_own_config(repo.get(), path_bytes(own), {{"core.autocrlf", "false"}}).ok());

  git_config* config = nullptr;
  ASSERT_EQ(git_repository_config(&config, repo.get()), 0);
  Config held(config);
  git_config* level = nullptr;
  EXPECT_EQ(git_config_open_level(&level, config, GIT_CONFIG_LEVEL_GLOBAL), GIT_ENOTFOUND);
  git_config_free(level);
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create(&remote, repo.get(), "origin", "https://example.test/r.git"), 0);
  Remote owned(remote);
  EXPECT_NE(read_text(own).find("[remote \"origin\"]"), std::string::npos);
  EXPECT_FALSE(fs::exists(work / ".git"));
  EXPECT_EQ(read_text(user / ".gitconfig"), before);
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, nullptr);
}

}  // namespace
}  // namespace libgit_test
}  // namespace vq::git::lib
