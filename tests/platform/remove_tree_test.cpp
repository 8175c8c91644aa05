// Removing a tree: everything in it goes, a link or junction in it goes itself, and nothing it
// leads to is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform::remove_tree_test {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The user's own files, outside the tree, that a link inside it leads to.
struct Outside {
  testkit::TempDir dir{"vq-outside"};
  fs::path folder = dir.path() / "documents";
  fs::path file = dir.path() / "notes.txt";
  Outside() {
    fs::create_directories(folder / "deeper");
    write_text(folder / "deeper" / "thesis.txt", "mine");
    write_text(file, "mine too");
  }
  void expect_whole() const {
    EXPECT_TRUE(fs::exists(folder / "deeper" / "thesis.txt"));
    EXPECT_TRUE(fs::exists(file));
  }
};

// Shows the folders in `junctions` as links in every listing and takes a removal of one away
// as the system removes a junction: the name goes, the folder it leads to stays (here moved to
// `landing`, so the test can see it whole). Every folder listed is recorded.
class JunctionsOnTheSeam : public testkit::ForwardingFileOps {
 public:
  std::vector<fs::path> junctions;
  fs::path landing;
  std::vector<fs::path> listed;

  Result<std::vector<DirEntry>> list_directory(const fs::path& dir) override {
    listed.push_back(dir);
    if (is_junction(dir)) return io_error(ELOOP);
    auto entries = ForwardingFileOps::list_directory(dir);
    if (!entries) return entries;
    for (DirEntry& entry : *entries) {
      if (is_junction(dir / entry.name)) entry.kind = FileKind::kSymlink;
    }
    return entries;
  }
  Result<void> remove(const fs::path& path) override {
    if (!is_junction(path)) return ForwardingFileOps::remove(path);
    std::error_code ec;
    fs::rename(path, landing, ec);
    if (ec) return io_error(ec);
    return ok();
  }

 private:
  bool is_junction(const fs::path& path) const {
    return std::find(junctions.begin(), junctions.end(), path) != junctions.end();
  }
};

TEST(RemoveTree, RemovesEverythingInATreeAndNothingThereIsNoError) {
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  fs::create_directories(tree / "empty");
  write_text(tree / "top.txt", "x");
  write_text(tree / "a" / "b" / "c" / "deep.txt", "y");
  // The system of the read-only file (Windows) refuses it to a plain delete.
  write_text(tree / "a" / "read-only", "z");
  fs::permissions(tree / "a" / "read-only", fs::perms::owner_read);
  auto removed = remove_tree(tree);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_FALSE(kind_at(tree));
  EXPECT_TRUE(fs::exists(dir.path()));
  EXPECT_TRUE(remove_tree(tree).ok());
  // A file is a tree of one.
  write_text(dir.path() / "single", "x");
  EXPECT_TRUE(remove_tree(dir.path() / "single").ok());
  EXPECT_FALSE(kind_at(dir.path() / "single"));
}

// The decision made where Windows shows a junction: Wine shows none, and the C++ library of
// mingw follows one, so the seam shows it.
TEST(RemoveTree, AJunctionShownOnTheSeamGoesItselfAndIsNeverEntered) {
  Outside outside;
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "session";
  fs::create_directories(tree / "inner");
  write_text(tree / "inner" / "journal", "j");
  JunctionsOnTheSeam ops;
  // The "junction" is the user's folder itself, standing where a junction would.
  ops.junctions = {tree / "inner" / "link"};
  ops.landing = outside.dir.path() / "landed";
  fs::rename(outside.folder, tree / "inner" / "link");
  auto removed = remove_tree(tree, ops);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_FALSE(kind_at(tree));
  EXPECT_TRUE(fs::exists(ops.landing / "deeper" / "thesis.txt"));
  EXPECT_EQ(std::count(ops.listed.begin(), ops.listed.end(), tree / "inner" / "link"), 0);

  // A junction as the tree itself goes itself too.
  fs::rename(ops.landing, tree.parent_path() / "top-link");
  ops.junctions = {tree.parent_path() / "top-link"};
  removed = remove_tree(tree.parent_path() / "top-link", ops);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_TRUE(fs::exists(ops.landing / "deeper" / "thesis.txt"));
}

// Real links, where this system lets the test make them.
TEST(RemoveTree, ALinkInTheTreeGoesAndWhatItLeadsToStays) {
  Outside outside;
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "session";
  fs::create_directories(tree / "inner");
  std::error_code ec;
  fs::create_directory_symlink(outside.folder, tree / "inner" / "to-folder", ec);
  if (ec) GTEST_SKIP() << "this system makes no link here: " << ec.message();
  fs::create_symlink(outside.file, tree / "to-file", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_symlink(dir.path() / "nowhere", tree / "dangling", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto removed = remove_tree(tree);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_FALSE(kind_at(tree));
  outside.expect_whole();

  // A link named as the tree: the link goes, never its folder.
  fs::create_directory_symlink(outside.folder, dir.path() / "link", ec);
  ASSERT_FALSE(ec) << ec.message();
  removed = remove_tree(dir.path() / "link");
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_FALSE(kind_at(dir.path() / "link"));
  outside.expect_whole();
}

// Git makes its objects read-only, which Windows refuses to delete as they are: a clone that
// stopped half-way is removed all the same.
TEST(RemoveTree, ReadOnlyFilesGo) {
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "clone";
  const fs::path pack = tree / ".git" / "objects" / "pack";
  fs::create_directories(pack);
  std::ofstream(pack / "pack-1.idx") << "index";
  fs::permissions(pack / "pack-1.idx", fs::perms::owner_read);
  auto removed = remove_tree(tree);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_FALSE(kind_at(tree));
}

TEST(RemoveTree, StopsAtTheFirstStepThatFails) {
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "sub");
  write_text(tree / "sub" / "kept", "k");
  struct Refusing : testkit::ForwardingFileOps {
    Result<void> remove(const fs::path& path) override {
      if (path.filename() == "kept") return io_error(EACCES);
      return ForwardingFileOps::remove(path);
    }
  } ops;
  auto removed = remove_tree(tree, ops);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(io_error_code(removed.error()), EACCES);
  EXPECT_TRUE(fs::exists(tree / "sub" / "kept"));
}

TEST(ListDirectory, NamesEachEntryAsWhatItIsItself) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  write_text(dir.path() / "file", "f");
  std::error_code ec;
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link", ec);
  const bool linked = !ec;
  auto entries = real_file_ops().list_directory(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error().to_string();
  std::vector<std::pair<std::string, FileKind>> seen;
  for (const DirEntry& e : *entries) seen.emplace_back(e.name.string(), e.kind);
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::string, FileKind>> expected = {{"file", FileKind::kRegular},
                                                            {"folder", FileKind::kDirectory}};
  if (linked) expected.emplace_back("link", FileKind::kSymlink);
  EXPECT_EQ(seen, expected);
  // Neither a file nor a link is listed as the folder it may lead to.
  EXPECT_EQ(io_error_code(real_file_ops().list_directory(dir.path() / "file").error()), ENOTDIR);
  if (linked) {
    EXPECT_EQ(io_error_code(real_file_ops().list_directory(dir.path() / "link").error()), ELOOP);
  }
  EXPECT_TRUE(is_not_found(real_file_ops().list_directory(dir.path() / "missing").error()));
}

}  // namespace
}  // namespace vq::platform::remove_tree_test
