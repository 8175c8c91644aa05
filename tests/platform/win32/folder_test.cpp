// Held folders on Windows: while one is held, neither it nor a folder held above it can be
// renamed, so its path keeps leading to it; steps in it act on it.
#include "platform/folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/temp_dir.hpp"

namespace vq::platform {
namespace folder_test {

namespace fs = std::filesystem;

TEST(Folder, AHeldFolderAndTheOnesAboveItAreNotRenamedAway) {
  testkit::TempDir dir;
  auto base = Folder::open_path(dir.path());
  ASSERT_TRUE(base.ok()) << base.error().to_string();
  auto above = base->make("above", 0755);
  ASSERT_TRUE(above.ok()) << above.error().to_string();
  auto ws = above->make("ws", 0755);
  ASSERT_TRUE(ws.ok()) << ws.error().to_string();
  std::ofstream(ws->bound_path() / "task.txt") << "task";

  std::error_code ec;
  fs::rename(dir.path() / "above" / "ws", dir.path() / "above" / "moved", ec);
  EXPECT_TRUE(ec) << "a held folder was renamed";
  fs::rename(dir.path() / "above", dir.path() / "moved", ec);
  EXPECT_TRUE(ec) << "a folder held above another was renamed";
  EXPECT_TRUE(fs::exists(dir.path() / "above" / "ws" / "task.txt"));

  const FileId id = ws->id();
  ws->close();
  auto removed = above->remove_folder("ws", id);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(dir.path() / "above" / "ws"));
  above->close();
  fs::rename(dir.path() / "above", dir.path() / "moved", ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace folder_test
}  // namespace vq::platform
