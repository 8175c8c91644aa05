// Held folders: each step acts on the folder held, wherever it is renamed to, and never goes
// through a link.
#include "platform/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace folder_test {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder made and held, then renamed away and another put at its name (as a neighbour who
// may rename there would): the held folder is still what the steps reach, and the folder now
// at the name is never removed in its place.
TEST(Folder, StepsActOnTheFolderHeldWhereverItIsRenamed) {
  testkit::TempDir dir;
  auto base = Folder::open_path(dir.path());
  ASSERT_TRUE(base.ok()) << base.error().to_string();
  auto made = base->make("ws", 0755);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const FileId id = made->id();
  EXPECT_EQ(io_error_code(base->make("ws", 0755).error()), EEXIST);

  fs::rename(dir.path() / "ws", dir.path() / "moved");
  fs::create_directories(dir.path() / "ws");
  std::ofstream(dir.path() / "ws" / "thesis.tex") << "mine";
  std::ofstream(made->bound_path() / "task.txt") << "task";
  EXPECT_EQ(read(dir.path() / "moved" / "task.txt"), "task");
  EXPECT_FALSE(fs::exists(dir.path() / "ws" / "task.txt"));

  auto removed = base->remove_folder("ws", id);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(read(dir.path() / "ws" / "thesis.tex"), "mine");
  made->close();
  removed = base->remove_folder("moved", id);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(dir.path() / "moved"));
}

// A link is never opened as a folder, on the way or at the end, and emptying a folder removes
// a link in it, never what it leads to. What a folder is comes from the open folder.
TEST(Folder, NoLinkIsFollowedAndTheRightsAreTheOpenFolders) {
  testkit::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directories(dir.path() / "ws");
  fs::create_directory_symlink(outside, dir.path() / "link");
  fs::create_directory_symlink(outside, dir.path() / "ws" / "link");
  std::ofstream(dir.path() / "file") << "x";

  auto base = Folder::open_path(dir.path());
  ASSERT_TRUE(base.ok()) << base.error().to_string();
  EXPECT_EQ(io_error_code(base->open("link").error()), ELOOP);
  EXPECT_EQ(io_error_code(base->open("file").error()), ENOTDIR);
  EXPECT_EQ(io_error_code(Folder::open_path(dir.path() / "link" / "x").error()), ELOOP);

  auto ws = base->open("ws");
  ASSERT_TRUE(ws.ok()) << ws.error().to_string();
  ASSERT_TRUE(ws->remove_contents().ok());
  EXPECT_TRUE(fs::is_empty(dir.path() / "ws"));
  EXPECT_EQ(read(outside / "keep.txt"), "keep");

  ::chmod((dir.path() / "ws").c_str(), 0777);
  EXPECT_EQ(ws->distrust()->value_or(""), "may be written by other users (mode 0777)");
  EXPECT_EQ(ws->rename_distrust()->value_or(""),
            "may be written by other users (mode 0777) and is not sticky");
  ::chmod((dir.path() / "ws").c_str(), 01777);
  EXPECT_EQ(ws->rename_distrust()->value_or(""), "");
  ASSERT_TRUE(ws->close_to_others().ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "ws").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01755u);
}

// A folder far below is opened from the one held, with no link on the way or at the end, and
// holds only itself open: also past the longest path one call takes, where the names are taken
// one by one. Its entries are told as they are themselves.
TEST(Folder, AFolderBelowIsOpenedWithNoLinkOnTheWay) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "ws" / "a" / "b");
  fs::create_directories(dir.path() / "outside" / "b");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "ws" / "link");
  std::ofstream(dir.path() / "ws" / "a" / "file") << "x";
  auto ws = Folder::open_path(dir.path() / "ws");
  ASSERT_TRUE(ws.ok()) << ws.error().to_string();

  auto b = ws->open_below(fs::path("a") / "b");
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(b->id(), *file_id(dir.path() / "ws" / "a" / "b"));
  EXPECT_EQ(b->path(), dir.path() / "ws" / "a" / "b");
  EXPECT_EQ(io_error_code(ws->open_below(fs::path("link") / "b").error()), ELOOP);
  EXPECT_EQ(io_error_code(ws->open_below("link").error()), ELOOP);
  EXPECT_EQ(io_error_code(ws->open_below(fs::path("a") / "file").error()), ENOTDIR);
  EXPECT_EQ(io_error_code(ws->open_below(fs::path("a") / "gone").error()), ENOENT);

  auto entries = ws->open_below("a")->entries();
  ASSERT_TRUE(entries.ok()) << entries.error().to_string();
  std::map<std::string, FileKind> kinds;
  for (const DirEntry& e : *entries) kinds[e.name.string()] = e.kind;
  EXPECT_EQ(kinds, (std::map<std::string, FileKind>{{"b", FileKind::kDirectory},
                                                    {"file", FileKind::kRegular}}));
  auto top = ws->entries();
  ASSERT_TRUE(top.ok());
  for (const DirEntry& e : *top) {
    if (e.name == "link") {
      EXPECT_EQ(e.kind, FileKind::kSymlink);
    }
  }

  // 2,100 names of three bytes: longer than any path a single call takes.
  fs::path deep;
  {
    auto at = ws->make("deep", 0755);
    ASSERT_TRUE(at.ok());
    deep = "deep";
    for (int i = 0; i < 2100; ++i) {
      auto next = at->make("ddd", 0755);
      ASSERT_TRUE(next.ok()) << next.error().to_string();
      *at = std::move(*next);
      deep /= "ddd";
    }
  }
  auto bottom = ws->open_below(deep);
  ASSERT_TRUE(bottom.ok()) << bottom.error().to_string();
  auto none = bottom->entries();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace folder_test
}  // namespace vq::platform
