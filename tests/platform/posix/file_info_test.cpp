// What the POSIX side tells beyond the shared behaviour: the execute right counts.
#include "platform/file_info.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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
