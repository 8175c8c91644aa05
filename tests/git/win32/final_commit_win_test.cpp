// The final submit commit of a Windows workspace: a file another program holds open without
// sharing, and files whose paths pass the old 260-character limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../repo_fixture.hpp"
#include "git/final_commit.hpp"
#include "platform/files.hpp"
#include "platform/win32/win.hpp"
#include "support/temp_dir.hpp"

namespace vq::git::final_commit_win_test {
namespace {

namespace fs = std::filesystem;

// `name` under folders below `ws`, padded so that the whole path is `length` characters long.
fs::path path_of_length(const fs::path& ws, std::size_t length, const std::wstring& name) {
  fs::path dir = ws;
  for (int i = 0; dir.native().size() + 1 + 60 + 1 + name.size() < length; ++i)
    dir /= L"folder-" + std::to_wstring(i) + std::wstring(50, L'd');
  const std::size_t rest = length - dir.native().size() - 1 - name.size() - 1;
  dir /= std::wstring(rest, L'p');
  return dir / name;
}

TEST(FinalCommitWindows, AHeldFileIsLeftOutAndNamedAndLongPathsAreCommitted) {
  testkit::TempDir dir("vq-fcw");
  const fs::path ws = dir.path() / "ws";
  fixture::init_repo(ws);
  fixture::write(ws / "task.txt", "task\n");
  fixture::commit_all(ws);
  fixture::write(ws / "answer.txt", "42\n");
  fixture::write(ws / "Main.java", "class Main {}\n");
  fixture::write(ws / "data.db", "rows");
  // 255 characters: the file itself is short enough, the attribute lookup in its folder is not.
  std::vector<fs::path> deep;
  for (std::size_t length : {255u, 262u}) {
    const fs::path file = path_of_length(ws, length, L"deep.txt");
    ASSERT_EQ(file.native().size(), length);
    ASSERT_TRUE(platform::create_private_dirs(file.parent_path()).ok());
    ASSERT_TRUE(platform::write_atomic(file, "deep " + std::to_string(length)).ok());
    deep.push_back(file);
  }

  // Held open by another program, which shares it with no one (a database, an editor's lock).
  platform::win32::Handle held(::CreateFileW((ws / "data.db").c_str(), GENERIC_READ | GENERIC_WRITE,
                                             0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());
  auto c = commit_final_workspace(ws, "Final workspace (vantorque submit)", {});
  held.reset();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_TRUE(c->committed);
  ASSERT_EQ(c->unread.size(), 1u);
  EXPECT_EQ(c->unread[0].path, "data.db");
  EXPECT_FALSE(c->unread[0].reason.empty());

  const std::string listing = fixture::tree_listing(ws);
  for (const char* name : {"\tanswer.txt", "\tMain.java", "\ttask.txt"})
    EXPECT_NE(listing.find(name), std::string::npos) << name << listing;
  EXPECT_EQ(listing.find("\tdata.db"), std::string::npos) << listing;
  for (const fs::path& file : deep)
    EXPECT_NE(listing.find("\t" + file.lexically_relative(ws).generic_string()), std::string::npos)
        << listing;
  const std::string body = testkit::git(ws, {"log", "-1", "--format=%B"});
  EXPECT_NE(body.find("- data.db ("), std::string::npos) << body;
}

}  // namespace
}  // namespace vq::git::final_commit_win_test
