#include "git/libgit.hpp"

#include <gtest/gtest.h>

namespace vq::git::lib {
namespace {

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

}  // namespace
}  // namespace vq::git::lib
