// What a path names, on every system.
#include "platform/file_info.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/files.hpp"
#include "support/links.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A symbolic link at `link` to `target`; false where this system or user may make none.
bool make_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}

TEST(FileInfo, TellsKindSizeAndModificationTime) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "f.txt";
  write_text(path, "hello");
  auto file = file_info(path);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_EQ(file->kind, FileKind::kRegular);
  EXPECT_EQ(file->size, 5u);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::abs(file->mtime_secs - now), 600);
  EXPECT_LT(file->mtime_nanos, 1'000'000'000u);

  // Moved back 50 hours: the time follows.
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(50));
  auto older = file_info(path);
  ASSERT_TRUE(older.ok());
  EXPECT_NEAR(static_cast<double>(file->mtime_secs - older->mtime_secs), 50 * 3600, 1.0);

  auto folder = link_info(dir.path());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->kind, FileKind::kDirectory);
}

TEST(FileInfo, MissingPathIsNotFound) {
  testkit::TempDir dir;
  for (const fs::path& p : {dir.path() / "none", dir.path() / "none" / "deeper"}) {
    auto info = file_info(p);
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(is_not_found(info.error())) << info.error().to_string();
    EXPECT_FALSE(link_info(p).ok());
    EXPECT_FALSE(real_path(p).ok());
  }
}

TEST(FileInfo, LinkIsDescribedByLinkInfoAndFollowedByFileInfo) {
  testkit::TempDir dir;
  write_text(dir.path() / "target.txt", "abc");
  if (!make_link("target.txt", dir.path() / "link")) {
    GTEST_SKIP() << "no symbolic link can be made here";
  }
  auto own = link_info(dir.path() / "link");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->kind, FileKind::kSymlink);
  auto followed = file_info(dir.path() / "link");
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->kind, FileKind::kRegular);
  EXPECT_EQ(followed->size, 3u);

  auto target = read_link(dir.path() / "link");
  ASSERT_TRUE(target.ok()) << target.error().to_string();
  EXPECT_EQ(*target, fs::path("target.txt"));
  auto plain = read_link(dir.path() / "target.txt");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(io_error_code(plain.error()), EINVAL);

  auto real = real_path(dir.path() / "link");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(*real, *real_path(dir.path() / "target.txt"));
}

TEST(FileInfo, RealPathIsAbsoluteWithoutDotsAndNamesTheSameFile) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  write_text(dir.path() / "a" / "f", "x");
  auto real = real_path(dir.path() / "a" / "b" / ".." / "." / "f");
  ASSERT_TRUE(real.ok()) << real.error().to_string();
  EXPECT_TRUE(real->is_absolute());
  EXPECT_EQ(real->filename(), "f");
  for (const fs::path& part : *real) {
    EXPECT_NE(part, "..");
    EXPECT_NE(part, ".");
  }
  EXPECT_TRUE(fs::equivalent(*real, dir.path() / "a" / "f"));
}

TEST(FileInfo, PrivateDirIsNewOrRefused) {
  testkit::TempDir dir;
  const fs::path made = dir.path() / "probe";
  ASSERT_TRUE(create_private_dir(made).ok());
  EXPECT_TRUE(fs::is_directory(made));
  auto again = create_private_dir(made);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(io_error_code(again.error()), EEXIST);
  write_text(dir.path() / "file", "");
  EXPECT_EQ(io_error_code(create_private_dir(dir.path() / "file").error()), EEXIST);
  EXPECT_TRUE(is_not_found(create_private_dir(dir.path() / "no" / "parent").error()));
}

// A folder this user made is theirs to trust; a link or junction never is, whatever it leads
// to (asked on the seam where this system makes none), nor is anything but a folder.
TEST(FileInfo, AFolderIsTrustedOnlyWhenItIsOnesOwnAndNoLink) {
  testkit::TempDir dir;
  const fs::path mine = dir.path() / "mine";
  ASSERT_TRUE(create_private_dir(mine).ok());
  auto owner = owner_of(mine);
  ASSERT_TRUE(owner.ok()) << owner.error().to_string();
  EXPECT_TRUE(owner->is_us);
  EXPECT_FALSE(owner->name.empty());
  auto trusted = folder_distrust(mine);
  ASSERT_TRUE(trusted.ok()) << trusted.error().to_string();
  EXPECT_EQ(trusted->value_or(""), "");

  testkit::FakeJunctions junction{{mine}};
  EXPECT_EQ(folder_distrust(mine, junction.links()).value_or("x").value_or(""), "is a link");
  if (make_link(mine, dir.path() / "link")) {
    EXPECT_EQ(folder_distrust(dir.path() / "link").value_or("x").value_or(""), "is a link");
  }
  write_text(dir.path() / "file", "");
  EXPECT_EQ(folder_distrust(dir.path() / "file").value_or("x").value_or(""), "is not a folder");
  auto missing = folder_distrust(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_not_found(missing.error()));
  // Made here and closed to others: still trusted.
  EXPECT_TRUE(close_folder_to_others(mine).ok());
  EXPECT_EQ(folder_distrust(mine).value_or("x").value_or(""), "");
}

TEST(FileInfo, ExecutableFileIsARegularFileThatMayRun) {
  testkit::TempDir dir;
  write_text(dir.path() / "tool.cmd", "#!/bin/sh\n");
  fs::permissions(dir.path() / "tool.cmd", fs::perms::owner_all);
  EXPECT_TRUE(is_executable_file(dir.path() / "tool.cmd"));
  EXPECT_FALSE(is_executable_file(dir.path()));
  EXPECT_FALSE(is_executable_file(dir.path() / "missing"));
}

TEST(FileInfo, FilesystemErrorsReadLikeOsErrors) {
  testkit::TempDir dir;
  std::error_code ec;
  fs::directory_iterator it(dir.path() / "missing", ec);
  ASSERT_TRUE(ec);
  EXPECT_TRUE(is_not_found(io_error(ec))) << io_error(ec).to_string();
  EXPECT_NE(io_error(ec).to_string().find("(os error "), std::string::npos);
}

TEST(FileInfo, OpenFileLockIsExclusiveUntilClosed) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "spool";
  FileOps& ops = real_file_ops();
  auto first = ops.open(path, OpenMode::kAppendCreate);
  auto second = ops.open(path, OpenMode::kAppendCreate);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(try_lock(*first).value_or(false), true);
  EXPECT_EQ(try_lock(*second).value_or(true), false);
  // The holder may still write what it locked the file for.
  EXPECT_TRUE(write_all(ops, *first, "line\n").ok());
  *first = File();
  EXPECT_EQ(try_lock(*second).value_or(false), true);
}

TEST(FileInfo, OpenFileIsTheSameUntilItsPathIsReplaced) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "spool";
  auto file = real_file_ops().open(path, OpenMode::kAppendCreate);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(is_same_file(*file, path));
  EXPECT_FALSE(is_same_file(*file, dir.path()));
  fs::rename(path, dir.path() / "taken");
  EXPECT_FALSE(is_same_file(*file, path));
  write_text(path, "new");
  EXPECT_FALSE(is_same_file(*file, path));
  EXPECT_TRUE(is_same_file(*file, dir.path() / "taken"));
}

TEST(FileInfo, MadeExecutableFileRuns) {
  testkit::TempDir dir;
  write_text(dir.path() / "tool.cmd", "x");  // the ending makes it a program on Windows
  ASSERT_TRUE(make_executable(dir.path() / "tool.cmd").ok());
  EXPECT_TRUE(is_executable_file(dir.path() / "tool.cmd"));
}

}  // namespace
}  // namespace vq::platform
