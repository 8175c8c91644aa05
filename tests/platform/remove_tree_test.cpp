// Removing a tree that holds what the system will not remove as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

// Git's objects are read-only, which Windows refuses to remove, and a folder without write
// access keeps its entries on POSIX (for a user other than root). A link in the tree goes as a
// link: the read-only file it points at outside is left as it was.
TEST(RemoveTree, ReadOnlyEntriesGoAndWhatALinkPointsAtStaysAsItWas) {
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "clone";
  const fs::path objects = tree / ".git" / "objects" / "pack";
  fs::create_directories(objects);
  std::ofstream(objects / "pack-1.idx") << "index";
  fs::permissions(objects / "pack-1.idx", fs::perms::owner_read);
  fs::permissions(objects, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::permissions(outside, fs::perms::owner_read);
  std::error_code link_ec;
  fs::create_symlink(outside, tree / "link", link_ec);  // where the system makes links

  std::error_code ec;
  remove_tree(tree, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(tree));
  ASSERT_TRUE(fs::exists(outside));
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_write, fs::perms::none);
}

}  // namespace
}  // namespace vq::platform
