// What the Windows side tells beyond the shared behaviour.
#include "platform/file_info.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/win32/win.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

TEST(WinFileInfo, ModificationTimeKeepsItsHundredsOfNanoseconds) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "f";
  std::ofstream(path) << "x";
  {
    win32::Handle h(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h.valid());
    // 2001-09-09T01:46:40.1234567Z in 100 ns ticks since 1601.
    const std::uint64_t ticks = (1000000000ULL + 11644473600ULL) * 10000000ULL + 1234567ULL;
    FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(h.get(), nullptr, nullptr, &t));
  }
  for (auto info : {file_info(path), link_info(path)}) {
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->mtime_secs, 1000000000);
    EXPECT_EQ(info->mtime_nanos, 123456700u);
  }
}

TEST(WinFileInfo, RealPathHasNoLongFormPrefix) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "f") << "x";
  auto real = real_path(dir.path() / "." / "f");
  ASSERT_TRUE(real.ok()) << real.error().to_string();
  EXPECT_FALSE(real->wstring().starts_with(LR"(\\?\)")) << real->string();
  EXPECT_TRUE(real->is_absolute());
}

// A long name and its short (8.3) form name one folder: each turns into the other, and the
// extended-length form comes back when it is the one given.
TEST(WinFileInfo, ShortAndLongNamesOfAFolderTurnIntoEachOther) {
  testkit::TempDir dir;
  const fs::path long_dir = dir.path() / "a long folder name";
  fs::create_directory(long_dir);
  auto short_form = short_path_name(long_dir);
  ASSERT_TRUE(short_form.ok()) << short_form.error().to_string();
  if (short_form->filename() == long_dir.filename()) {
    GTEST_SKIP() << "this volume keeps no short names";
  }
  auto expanded = long_path_name(*short_form);
  ASSERT_TRUE(expanded.ok()) << expanded.error().to_string();
  EXPECT_EQ(expanded->filename(), long_dir.filename()) << expanded->string();
  auto extended = long_path_name(fs::path(LR"(\\?\)" + short_form->wstring()));
  ASSERT_TRUE(extended.ok()) << extended.error().to_string();
  EXPECT_EQ(extended->wstring(), LR"(\\?\)" + expanded->wstring());
}

TEST(WinFileInfo, ProgramsAreKnownByTheirEnding) {
  testkit::TempDir dir;
  for (const char* name : {"a.exe", "b.CMD", "c.bat", "d.Com", "plain", "e.txt", "f.exe.txt"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  for (const char* name : {"a.exe", "b.CMD", "c.bat", "d.Com"}) {
    EXPECT_TRUE(is_executable_file(dir.path() / name)) << name;
  }
  for (const char* name : {"plain", "e.txt", "f.exe.txt", "missing.exe"}) {
    EXPECT_FALSE(is_executable_file(dir.path() / name)) << name;
  }
  fs::create_directory(dir.path() / "folder.exe");
  EXPECT_FALSE(is_executable_file(dir.path() / "folder.exe"));
}

}  // namespace
}  // namespace vq::platform
