// The file calls of the Windows side past the 260-character limit, and tree removal over the
// system's own links and junctions.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/win32/win.hpp"
#include "support/temp_dir.hpp"

// After <windows.h>, which it needs.
#include <winioctl.h>

namespace vq::platform::long_paths_test {
namespace {

namespace fs = std::filesystem;

// Under `base`, folders whose path comes to more than 300 characters.
fs::path deep_folder(const fs::path& base) {
  fs::path deep = base;
  for (int i = 0; deep.native().size() <= 320; ++i) {
    deep /= L"a-folder-with-a-long-name-" + std::to_wstring(i);
  }
  return deep;
}

TEST(WinLongPaths, AFileFarPastTheOldLimitIsMadeWrittenRenamedListedAndRemoved) {
  testkit::TempDir tmp("vq-long");
  const fs::path deep = deep_folder(tmp.path());
  ASSERT_GT(deep.native().size(), 300u);
  FileOps& ops = real_file_ops();
  auto made = create_private_dirs(deep);
  ASSERT_TRUE(made.ok()) << made.error().to_string();

  const fs::path file = deep / "state.json";
  auto written = write_atomic(file, "first");
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  auto appended = ops.open(file, OpenMode::kAppendCreate);
  ASSERT_TRUE(appended.ok()) << appended.error().to_string();
  ASSERT_TRUE(write_all(ops, *appended, " and more").ok());
  ASSERT_TRUE(ops.close(*appended).ok());
  EXPECT_EQ(read_file(file).value_or(""), "first and more");
  EXPECT_EQ(ops.file_size(file).value_or(0), 14u);
  EXPECT_EQ(ops.exists(file).value_or(false), true);
  EXPECT_EQ(link_info(file).ok() ? link_info(file)->kind : FileKind::kOther, FileKind::kRegular);

  const fs::path renamed = deep / "renamed.json";
  ASSERT_TRUE(ops.rename(file, renamed).ok());
  auto entries = ops.list_directory(deep);
  ASSERT_TRUE(entries.ok()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, fs::path("renamed.json"));
  EXPECT_EQ(entries->front().kind, FileKind::kRegular);

  ASSERT_TRUE(ops.remove(renamed).ok());
  EXPECT_EQ(ops.exists(renamed).value_or(true), false);
  // The whole deep tree goes at once.
  ASSERT_TRUE(write_atomic(deep / "again", "x").ok());
  const fs::path top = tmp.path() / *deep.lexically_relative(tmp.path()).begin();
  auto removed = remove_tree(top);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  auto left = ops.list_directory(tmp.path());
  ASSERT_TRUE(left.ok()) << left.error().to_string();
  EXPECT_TRUE(left->empty());
}

// A directory junction at `link` that leads to `target`; false where the system makes none.
bool make_junction(const fs::path& target, const fs::path& link) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  win32::Handle h(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!h.valid()) return false;
  const std::wstring substitute = LR"(\??\)" + target.native(), print = target.native();
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buf(8 + 8 + names, 0);
  auto put16 = [&](std::size_t at, std::size_t v) {
    const WORD w = static_cast<WORD>(v);
    std::memcpy(buf.data() + at, &w, sizeof w);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, 8 + names);                                   // the data's length
  put16(8, 0);                                           // substitute name: offset
  put16(10, substitute.size() * sizeof(wchar_t));        // and length
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // print name: offset
  put16(14, print.size() * sizeof(wchar_t));             // and length
  std::memcpy(buf.data() + 16, substitute.c_str(), substitute.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              print.size() * sizeof(wchar_t));
  DWORD got = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(),
                         static_cast<DWORD>(buf.size()), nullptr, 0, &got, nullptr)) {
    h.reset();
    ::RemoveDirectoryW(link.c_str());
    return false;
  }
  return true;
}

// The system's own links: a junction (where it makes one) and a directory symbolic link (where
// this user may make one). Where Wine makes neither, the decision is shown on the seam
// (RemoveTree.AJunctionShownOnTheSeamGoesItselfAndIsNeverEntered).
TEST(WinRemoveTree, AJunctionOrALinkInTheTreeGoesItselfAndWhatItLeadsToStays) {
  testkit::TempDir outside("vq-outside");
  fs::create_directories(outside.path() / "documents");
  std::ofstream(outside.path() / "documents" / "thesis.txt") << "mine";
  testkit::TempDir tmp("vq-tree");
  const fs::path tree = tmp.path() / "session";
  fs::create_directories(tree);
  (void)make_junction(outside.path() / "documents", tree / "junction");
  (void)::CreateSymbolicLinkW(
      (tree / "symlink").c_str(), (outside.path() / "documents").c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Only what is really a link that leads to the folder counts: Wine 8 answers that it made a
  // symbolic link and makes none.
  std::vector<std::string> made;
  for (const char* name : {"junction", "symlink"}) {
    if (is_link(tree / name) && fs::exists(tree / name / "thesis.txt")) made.push_back(name);
  }
  if (made.empty()) GTEST_SKIP() << "this system makes neither a junction nor a link here";
  auto removed = remove_tree(tree);
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_FALSE(kind_at(tree));
  EXPECT_TRUE(fs::exists(outside.path() / "documents" / "thesis.txt"));
}

}  // namespace
}  // namespace vq::platform::long_paths_test
