// What the POSIX side tells beyond the shared behaviour: the execute right counts.
#include "platform/file_info.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

TEST(PosixFileInfo, FileWithoutExecuteRightIsNoProgram) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "data") << "x";
  fs::permissions(dir.path() / "data", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(is_executable_file(dir.path() / "data"));
}

TEST(PosixFileInfo, PrivateDirIsOwnerOnly) {
  testkit::TempDir dir;
  ASSERT_TRUE(create_private_dir(dir.path() / "p").ok());
  EXPECT_EQ(fs::status(dir.path() / "p").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Whose a folder is and who may write to it decide whether it is trusted; a folder made here
// that the creation mask left open to the group is closed again.
TEST(PosixFileInfo, AFolderOthersMayWriteOrOwnIsDistrusted) {
  testkit::TempDir dir;
  const fs::path open = dir.path() / "open";
  fs::create_directories(open);
  for (unsigned mode : {0777u, 0775u, 0757u}) {
    SCOPED_TRACE(mode);
    ::chmod(open.c_str(), mode);
    char expected[64];
    std::snprintf(expected, sizeof expected, "may be written by other users (mode %04o)", mode);
    EXPECT_EQ(folder_distrust(open).value_or("x").value_or(""), expected);
  }
  ::chmod(open.c_str(), 0775);
  ASSERT_TRUE(close_folder_to_others(open).ok());
  EXPECT_EQ(fs::status(open).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(folder_distrust(open).value_or("x").value_or(""), "");
  fs::create_symlink(open, dir.path() / "link");
  EXPECT_FALSE(close_folder_to_others(dir.path() / "link").ok());

  testkit::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms::owner_all);
  other.owns(theirs);
  EXPECT_EQ(folder_distrust(theirs).value_or("x").value_or(""),
            "belongs to user " + other.name() + ", not to you");
  EXPECT_EQ(owner_of(theirs).value_or(FileOwner{}).name, other.name());
}

// A folder of ours that another user keeps swapping with their own open one is judged, each
// time, as one of the two: never as ours yet open to others, which is neither.
TEST(PosixFileInfo, AFolderSwappedWhileItIsJudgedIsJudgedAsOneFolder) {
  testkit::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
  testkit::TempDir dir;
  const fs::path mine = dir.path() / "workspace";
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(mine);
  fs::create_directories(theirs);
  ::chmod(mine.c_str(), 0700);
  ::chmod(theirs.c_str(), 0777);
  other.owns(theirs);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE);
  });
  std::set<std::string> answers;
  for (int i = 0; i < 2000; ++i) {
    auto why = folder_distrust(mine);
    answers.insert(why.ok() ? why->value_or("") : why.error().to_string());
  }
  stop = true;
  swapper.join();
  const std::set<std::string> whole = {"", "belongs to user " + other.name() + ", not to you"};
  for (const std::string& answer : answers) EXPECT_EQ(whole.count(answer), 1u) << answer;
}

// The first link on the way to a file that neither this user nor the system owns.
TEST(PosixFileInfo, ForeignLinkOwnerIsTheFirstLinkOfAnotherUser) {
  testkit::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root and useradd to play another user";
  testkit::TempDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  fs::create_symlink(file, dir.path() / "ours");
  fs::create_symlink(file, dir.path() / "theirs");
  other.owns(dir.path() / "theirs");
  fs::create_symlink("theirs", dir.path() / "ours-to-theirs");
  EXPECT_EQ(foreign_link_owner(file), std::nullopt);
  EXPECT_EQ(foreign_link_owner(dir.path() / "ours"), std::nullopt);
  EXPECT_EQ(foreign_link_owner(dir.path() / "theirs"), other.name());
  EXPECT_EQ(foreign_link_owner(dir.path() / "ours-to-theirs"), other.name());
  // The system's own links (/dev/stdout) are no other user's.
  EXPECT_EQ(foreign_link_owner("/dev/stdout"), std::nullopt);
}

TEST(PosixFileInfo, ModificationTimeKeepsItsNanoseconds) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "f";
  std::ofstream(path) << "x";
  // 2001-09-09T01:46:40.123456789Z
  const struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto info = file_info(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mtime_secs, 1000000000);
  EXPECT_EQ(info->mtime_nanos, 123456789u);
}

TEST(PosixFileInfo, MadeExecutableIsReadableAndRunnableByAll) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "tool") << "x";
  ASSERT_TRUE(make_executable(dir.path() / "tool").ok());
  EXPECT_EQ(fs::status(dir.path() / "tool").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_FALSE(make_executable(dir.path() / "missing").ok());
}

TEST(PosixFileInfo, OtherKindsAreOther) {
  auto null_device = file_info("/dev/null");
  ASSERT_TRUE(null_device.ok());
  EXPECT_EQ(null_device->kind, FileKind::kOther);
}

}  // namespace
}  // namespace vq::platform
