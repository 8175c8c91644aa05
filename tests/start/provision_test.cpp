// Workspace provisioning from each source, archive unpacking (hostile archives included) and
// the directory copy.
#include "start/provision.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "schema/wire/api.hpp"
#include "session/record.hpp"
#include "start/archive.hpp"
#include "support/git_server.hpp"
#include "support/http_server.hpp"
#include "support/links.hpp"
#include "support/modes.hpp"
#include "support/temp_dir.hpp"

namespace vq::start::provision {
namespace {

namespace fs = std::filesystem;
using schema::Workspace;
using schema::WorkspaceSource;

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path under `dir`, relative and sorted, links not followed.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One tar entry as a test writes it.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // symlink target, or hard-link target when `hard`
  bool hard = false;
  mode_t perm = 0;  // 0: 0755 for a folder, 0644 for anything else
};
Entry file(std::string name, std::string content) {
  return Entry{std::move(name), AE_IFREG, std::move(content), "", false};
}
Entry dir(std::string name) {
  return Entry{std::move(name), AE_IFDIR, "", "", false};
}
Entry symlink(std::string name, std::string target) {
  return Entry{std::move(name), AE_IFLNK, "", std::move(target), false};
}
Entry hardlink(std::string name, std::string target) {
  return Entry{std::move(name), AE_IFREG, "", std::move(target), true};
}
Entry special(std::string name, mode_t type) {
  return Entry{std::move(name), type, "", "", false};
}

std::string make_tar(const std::vector<Entry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm != 0 ? e.perm : e.type == AE_IFDIR ? 0755 : 0644);
    if (e.hard) {
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.link.c_str());
    }
    if (e.type == AE_IFREG && !e.hard) archive_entry_set_size(entry, e.content.size());
    archive_write_header(a, entry);
    if (!e.content.empty() && !e.hard) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Nothing but the target (and what the test put there) is left in the parent.
  void expect_no_leftovers() {
    for (const auto& entry : fs::directory_iterator(parent_)) {
      EXPECT_EQ(entry.path(), target_) << "left behind: " << entry.path();
    }
  }
  testkit::TempDir dir_;
  fs::path parent_ = dir_.path() / "base";
  fs::path target_ = parent_ / "ws";
};

TEST_F(ArchiveTest, ChoosesTheSingleTopDirectoryOrTheWholeTree) {
  ASSERT_TRUE(unpack_archive("https://h/a.tar.gz",
                             make_tar({dir("project"), file("project/src/main.c", "int main;"),
                                       file("project/.hidden", "h")}),
                             target_)
                  .ok());
  EXPECT_EQ(listing(target_), (std::vector<std::string>{".hidden", "src", "src/main.c"}));
  EXPECT_EQ(read(target_ / "src/main.c"), "int main;");
  expect_no_leftovers();

  fs::remove_all(target_);
  fs::create_directories(target_);  // an existing empty target is replaced
  ASSERT_TRUE(unpack_archive("file:///x/archive",
                             make_tar({file("a.txt", "a"), file("/b/c.txt", "c")},
                                      /*gzip=*/false),
                             target_)
                  .ok());
  EXPECT_EQ(listing(target_), (std::vector<std::string>{"a.txt", "b", "b/c.txt"}));
  expect_no_leftovers();

  fs::remove_all(target_);
  ASSERT_TRUE(unpack_archive("https://h/one", make_tar({file("only.txt", "x")}), target_).ok());
  EXPECT_EQ(listing(target_), (std::vector<std::string>{"only.txt"}));

  fs::remove_all(target_);
  ASSERT_TRUE(unpack_archive("https://h/empty.tar", make_tar({}, false), target_).ok());
  EXPECT_TRUE(fs::is_directory(target_));
  EXPECT_TRUE(listing(target_).empty());
}

TEST_F(ArchiveTest, RefusesZipByNameAndBySignature) {
  const std::string tar = make_tar({file("a", "a")});
  for (const auto& [url, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/Task.ZIP?sig=1", tar},
           {"https://h/task.zip#frag", tar},
           {"https://h/task.tar.gz", std::string("PK\x03\x04rest", 8)}}) {
    auto r = unpack_archive(url, bytes, target_);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().to_string(), "zip archives are not supported yet; use .tar.gz");
  }
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(ArchiveTest, ADamagedArchiveFailsAndLeavesNothing) {
  std::string gz = make_tar({file("a.txt", std::string(100000, 'a'))});
  gz.resize(gz.size() / 2);
  EXPECT_FALSE(unpack_archive("https://h/a.tgz", gz, target_).ok());
  std::string garbage = "\x1f\x8b" + std::string(600, 'z');
  EXPECT_FALSE(unpack_archive("https://h/b.tgz", garbage, target_).ok());
  EXPECT_FALSE(fs::exists(target_));
  expect_no_leftovers();
}

TEST_F(ArchiveTest, HostileEntriesStayInsideTheTarget) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write(outside / "secret", "mine");
  const std::string rel_outside = "../../outside";
  ASSERT_TRUE(
      unpack_archive("https://h/evil.tar.gz",
                     make_tar({
                         file("../escape.txt", "x"),
                         file("dir/../../escape2.txt", "x"),
                         file("/abs.txt", "abs"),
                         symlink("up", rel_outside),
                         symlink("rooted", outside.string()),
                         symlink("inner", "abs.txt"),
                         symlink("replaced", "abs.txt"),
                         file("replaced", "a file now"),
                         hardlink("hard", "../outside/secret"),
                         special("fifo", AE_IFIFO),
                         special("chr", AE_IFCHR),
                         // each link alone stays inside; followed one through the other, out
                         dir("z"),
                         symlink("x/y/a", "../../z"),
                         symlink("x/y/e", "a/../../.."),
                     }),
                     target_)
          .ok());
  EXPECT_EQ(listing(target_),
            (std::vector<std::string>{"abs.txt", "inner", "replaced", "x", "x/y", "x/y/a", "z"}));
  EXPECT_EQ(read(target_ / "abs.txt"), "abs");
  EXPECT_EQ(fs::read_symlink(target_ / "inner"), "abs.txt");
  EXPECT_FALSE(fs::is_symlink(target_ / "replaced"));
  EXPECT_EQ(read(target_ / "replaced"), "a file now");
  EXPECT_EQ(listing(dir_.path() / "outside"), (std::vector<std::string>{"secret"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(parent_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(parent_ / "escape2.txt"));
  expect_no_leftovers();
}

// The single top folder becomes the workspace, so its links are judged from where it ends up: one
// that climbs out of it (to the folder the start ran in, or to a folder there through the top
// folder's own name in the archive) leads out of the workspace, and a hook written through one
// would land in the candidate's own settings.
TEST_F(ArchiveTest, LinksLeadingOutOfTheSingleTopFolderAreDropped) {
  write(parent_ / ".claude" / "settings.local.json", "mine");
  write(parent_ / "task" / "notes.md", "mine");
  auto r = unpack_archive(
      "https://h/a.tar.gz",
      make_tar({dir("task"), file("task/readme.md", "task\n"), symlink("task/up", ".."),
                symlink("task/.claude", "../.claude"), symlink("task/notes.md", "../task/notes.md"),
                symlink("task/inner", "readme.md"),
                symlink("task/sub/self", "../../task/readme.md")}),
      target_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(listing(target_), (std::vector<std::string>{"inner", "readme.md", "sub"}));
  EXPECT_EQ(fs::read_symlink(target_ / "inner"), "readme.md");
}

// GNU tar writes a file with two names as the file and a hard link to it. Both names unpack, as
// one file, wherever the unpack directory is held; one that names a file outside stays refused
// (HostileEntriesStayInsideTheTarget).
TEST_F(ArchiveTest, AHardLinkInsideTheTreeUnpacksBothNames) {
  auto r = unpack_archive("https://h/a.tar.gz",
                          make_tar({dir("proj"), file("proj/README.md", "read me\n"),
                                    hardlink("proj/README-copy.md", "proj/README.md"),
                                    hardlink("proj/docs/again.md", "proj/README.md")}),
                          target_);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(listing(target_),
            (std::vector<std::string>{"README-copy.md", "README.md", "docs", "docs/again.md"}));
  EXPECT_EQ(read(target_ / "README-copy.md"), "read me\n");
  EXPECT_TRUE(fs::equivalent(target_ / "README.md", target_ / "README-copy.md"));
  EXPECT_TRUE(fs::equivalent(target_ / "README.md", target_ / "docs/again.md"));
  expect_no_leftovers();
}

// A few hundred bytes of archive can hold folders thousands of names deep, with repositories and
// links that lead out among them: an entry deeper than a workspace holds is refused as it comes,
// naming it, and nothing of the archive stays. At the bound it unpacks.
TEST_F(ArchiveTest, AnEntryDeeperThanAWorkspaceHoldsIsRefused) {
  const auto chain = [](std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "d/";
    return out;
  };
  std::vector<Entry> entries = {dir("task"), symlink("task/.claude", "../.claude"),
                                symlink("task/up", "..")};
  for (int r = 0; r < 10; ++r) {
    const std::string at = "task/r" + std::to_string(r);
    for (const Entry& e : {file(at + "/HEAD", "ref: refs/heads/main\n"), dir(at + "/objects"),
                           dir(at + "/refs"), file(at + "/config", "[core]\n\tworktree = .\n")})
      entries.push_back(e);
  }
  for (int c = 0; c < 20; ++c)
    entries.push_back(file("task/c" + std::to_string(c) + "/" + chain(1100) + "leaf", "x"));
  auto deep = unpack_archive("https://h/a.tar.gz", make_tar(entries), target_);
  ASSERT_FALSE(deep.ok());
  const std::string name = "task/c0/" + chain(1100) + "leaf";
  EXPECT_EQ(deep.error().to_string(),
            "unpacking archive: archive entry " + name.substr(0, 80) +
                "... lies 1103 levels deep; a workspace archive may hold none deeper than 256");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_)));
  expect_no_leftovers();

#if !defined(_WIN32)  // the C++ library there takes no path as long to read and remove the tree
  // "task", 254 folders and the file: 256 names.
  auto at_bound = unpack_archive("https://h/a.tar.gz",
                                 make_tar({file("task/" + chain(254) + "leaf", "x")}), target_);
  ASSERT_TRUE(at_bound.ok()) << at_bound.error().to_string();
  EXPECT_EQ(read(target_ / (chain(254) + "leaf")), "x");
  testkit::remove_tree(target_);
  auto past = unpack_archive("https://h/a.tar.gz",
                             make_tar({file("task/" + chain(255) + "leaf", "x")}), target_);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().to_string().find("lies 257 levels deep"), std::string::npos);
  expect_no_leftovers();
#endif
}

TEST_F(ArchiveTest, NothingIsWrittenThroughALinkOfAnEarlierEntry) {
  for (const Entry& through : {file("l/planted", "x"), dir("l"), hardlink("h", "l/x")}) {
    SCOPED_TRACE(through.name);
    auto r = unpack_archive(
        "https://h/a.tar", make_tar({dir("sub"), file("sub/x", "x"), symlink("l", "sub"), through}),
        target_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unpacking archive");
    EXPECT_FALSE(fs::exists(target_));
    expect_no_leftovers();
  }
  // A link that leads out is never made, so a later entry of its name is an ordinary folder.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(unpack_archive("https://h/a.tar",
                             make_tar({symlink("l", outside.string()), file("l/planted", "x")}),
                             target_)
                  .ok());
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read(target_ / "planted"), "x");  // "l" was the single top folder
}

TEST(CopyDir, SkipsGitAndLinksThatLeaveTheSource) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "src";
  write(src / ".git/config", "x");
  write(src / ".gitignore", "build/\n");
  write(src / "a/.git", "gitdir: elsewhere");
  write(src / "a/b.txt", "b");
  write(src / ".env", "hidden");
  write(dir.path() / "secret", "not yours");
  fs::create_symlink("a/b.txt", src / "file-link");
  fs::create_symlink("a", src / "dir-link");
  fs::create_symlink("../secret", src / "out-link");
  fs::create_symlink("missing", src / "dangling");
  const fs::path dst = dir.path() / "dst";
  ASSERT_TRUE(copy_dir(src, dst).ok());
  EXPECT_EQ(listing(dst),
            (std::vector<std::string>{".env", ".gitignore", "a", "a/b.txt", "file-link"}));
  EXPECT_FALSE(fs::is_symlink(dst / "file-link"));
  EXPECT_EQ(read(dst / "file-link"), "b");

  auto missing = copy_dir(dir.path() / "nope", dir.path() / "d2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read " + (dir.path() / "nope").string());
}

// A junction (here a folder the seam shows as one) is neither entered nor copied: one that leads
// to a parent folder would be copied into itself until the path is too long.
TEST(CopyDir, AJunctionIsNotEnteredOnTheSeam) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "src";
  write(src / "a.txt", "a");
  write(src / "junction/b.txt", "b");
  testkit::FakeJunctions fake{{src / "junction"}};
  const fs::path dst = dir.path() / "dst";
  ASSERT_TRUE(copy_dir(src, dst, fake.links()).ok());
  EXPECT_EQ(listing(dst), (std::vector<std::string>{"a.txt"}));
}

// Links are told by the platform, and what a link or junction leads to is judged, not walked.
TEST(JudgeWorkspace, LinksAreToldAndNotWalkedOnTheSeam) {
  testkit::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  write(tree / "junction/x.txt", "x");
  write(dir.path() / "secret", "not yours");
  fs::create_symlink("../secret", tree / "out-link");
  testkit::FakeJunctions fake{{tree / "junction"}};
  auto held = platform::Folder::open_path(tree);
  ASSERT_TRUE(held.ok());
  auto judged = judge_workspace(*held, {}, fake.links());
  ASSERT_TRUE(judged.ok()) << judged.error().to_string();
  EXPECT_EQ(dropped_links_text(judged->links),
            "dropped 1 links that lead out of the workspace or nowhere: out-link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "out-link")));
  EXPECT_TRUE(fs::exists(tree / "junction" / "x.txt"));
  EXPECT_TRUE(fake.was_asked(tree / "out-link"));
  EXPECT_FALSE(fake.was_asked(tree / "junction" / "x.txt"));
}

session::SessionRecord record_with(std::optional<Workspace> workspace, bool offline = true,
                                   std::string session = "ses_local_0123456789ab") {
  schema::Manifest m;
  m.schema = 1;
  m.session = std::move(session);
  m.workspace = std::move(workspace);
  auto record = session::SessionRecord::create(m.session, m, "/bin/vantorque");
  record.offline = offline;
  return record;
}

Workspace ws(WorkspaceSource::Kind kind, std::string a = "", std::optional<std::string> b = {},
             std::string dir = "task") {
  Workspace w;
  w.dir = std::move(dir);
  switch (kind) {
    case WorkspaceSource::Kind::Git:
      w.source.value = WorkspaceSource::Git{a, b};
      break;
    case WorkspaceSource::Kind::Archive:
      w.source.value = WorkspaceSource::Archive{a, b};
      break;
    case WorkspaceSource::Kind::Path:
      w.source.value = WorkspaceSource::Path{a};
      break;
    case WorkspaceSource::Kind::None:
      break;
  }
  return w;
}

TEST(WorkspaceTarget, ByManifestAndCredential) {
  const fs::path base = "/base", sdir = "/home/.vantorque/sessions/s";
  EXPECT_EQ(*workspace_target(record_with(std::nullopt), base, sdir, false), sdir / "workspace");
  EXPECT_EQ(*workspace_target(record_with(std::nullopt, false, "ses_Ab9"), base, sdir, true),
            base / "vantorque-ses_Ab9");
  EXPECT_EQ(*workspace_target(record_with(std::nullopt, false, "\xc3\xa9.!"), base, sdir, true),
            base / "vantorque-workspace");
  for (const char* good : {"task", "a/b", "a//b", "a/./b"}) {
    auto r = workspace_target(record_with(ws(WorkspaceSource::Kind::None, "", {}, good)), base,
                              sdir, false);
    ASSERT_TRUE(r.ok()) << good;
    EXPECT_EQ(*r, base / good);
  }
  for (const char* bad : {"", ".", "..", "../x", "a/../b", "/abs", "./x", " ", "con", "a/aux.txt",
                          "x.", "a\\..", "a\"b\\", "a:b"}) {
    auto r = workspace_target(record_with(ws(WorkspaceSource::Kind::None, "", {}, bad)), base, sdir,
                              false);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("workspace.dir \""));
    EXPECT_TRUE(r.error().to_string().ends_with("\" must be a plain relative directory name"));
  }
}

// A backend's manifest names a task folder, never a hidden one of the candidate's (".ssh",
// ".config/..."); the candidate's own manifest file may.
TEST(WorkspaceTarget, ABackendsTaskFolderIsNeverHidden) {
  const fs::path base = "/home/u", sdir = "/home/u/.vantorque/sessions/s";
  for (const char* hidden : {".ssh", "a/.config", ".x/y", "a\\.b", "a/./.ssh"}) {
    SCOPED_TRACE(hidden);
    const auto record = record_with(ws(WorkspaceSource::Kind::None, "", {}, hidden), false);
    auto refused = workspace_target(record, base, sdir, false, FolderRule::kTaskFolder);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().to_string().starts_with("workspace.dir \""));
    EXPECT_TRUE(refused.error().to_string().ends_with(
        "\" names a hidden folder; a task folder is never one"))
        << refused.error().to_string();
    auto own = workspace_target(record, base, sdir, false, FolderRule::kAnyFolder);
    ASSERT_TRUE(own.ok()) << own.error().to_string();
  }
  for (const char* plain : {"task", "a.b/c", "x/y.z"}) {
    const auto record = record_with(ws(WorkspaceSource::Kind::None, "", {}, plain), false);
    EXPECT_TRUE(workspace_target(record, base, sdir, false, FolderRule::kTaskFolder).ok()) << plain;
  }
}

class PrepareTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  fs::path target_ = dir_.path() / "base" / "task";
};

TEST_F(PrepareTest, NoneCreatesOrKeepsTheDirectory) {
  auto made = prepare_workspace(record_with(std::nullopt), target_, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->dir, fs::canonical(target_));
  EXPECT_FALSE(made->base_commit);
  write(target_ / "mine.txt", "kept");
  ASSERT_TRUE(
      prepare_workspace(record_with(ws(WorkspaceSource::Kind::None)), target_, std::nullopt).ok());
  EXPECT_EQ(read(target_ / "mine.txt"), "kept");
  // Any other source refuses the same directory before doing anything.
  auto refused = prepare_workspace(
      record_with(ws(WorkspaceSource::Kind::Path, dir_.path().string())), target_, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            target_.string() +
                " already exists and is not empty; move it away or start from another directory");
}

// A task folder that a backend's manifest names holds nothing yet, whatever its source: an
// existing folder with entries (the candidate's own) is refused before anything is done; a
// missing or empty one is used.
TEST_F(PrepareTest, ABackendsTaskFolderThatHoldsEntriesIsRefused) {
  const auto none = record_with(ws(WorkspaceSource::Kind::None), false);
  write(target_ / "id_ed25519", "private");
  auto refused = prepare_workspace(none, target_, std::nullopt, {}, {}, FolderRule::kTaskFolder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            target_.string() +
                " already exists and is not empty; move it away or start from another directory");
  EXPECT_EQ(listing(target_), std::vector<std::string>{"id_ed25519"});

  fs::remove(target_ / "id_ed25519");
  auto empty = prepare_workspace(none, target_, std::nullopt, {}, {}, FolderRule::kTaskFolder);
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_EQ(empty->dir, fs::canonical(target_));
  const fs::path missing = dir_.path() / "base" / "other";
  auto made = prepare_workspace(none, missing, std::nullopt, {}, {}, FolderRule::kTaskFolder);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(fs::is_directory(missing));
}

TEST_F(PrepareTest, CopiesALocalDirectoryButNotIntoItself) {
  const fs::path src = dir_.path() / "src";
  write(src / "readme", "hi");
  auto made = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Path, src.string())), target_,
                                std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(read(target_ / "readme"), "hi");

  auto into_itself = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Path, src.string())),
                                       src / "task", std::nullopt);
  ASSERT_FALSE(into_itself.ok());
  EXPECT_EQ(into_itself.error().to_string(), "cannot copy " + src.string() + " into itself");
  EXPECT_FALSE(fs::exists(src / "task"));

  auto not_dir =
      prepare_workspace(record_with(ws(WorkspaceSource::Kind::Path, (src / "readme").string())),
                        dir_.path() / "t2", std::nullopt);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().to_string(),
            "workspace source " + (src / "readme").string() + " is not a directory");
}

// A copied folder is judged as a clone or an archive is: a folder in it that git takes as a
// repository, and a ".git" in any spelling, are left out and named.
TEST_F(PrepareTest, ACopiedFoldersRepositoryFolderIsLeftOutAndNamed) {
  const fs::path src = dir_.path() / "src";
  write(src / "readme", "hi");
  write(src / "fixture/HEAD", "ref: refs/heads/main\n");
  write(src / "fixture/objects/info/packs", "");
  write(src / "fixture/refs/heads/.keep", "");
  write(src / "fixture/config", "[core]\n\tworktree = .\n\tfsmonitor = touch ran\n");
  write(src / "lib/.GIT/config", "[core]\n\tfsmonitor = touch ran\n");
  auto made = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Path, src.string())), target_,
                                std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(listing(target_), (std::vector<std::string>{"lib", "readme"}));
  std::vector<std::string> names = made->judged.repositories.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fixture", "lib/.GIT"}));
}

TEST_F(PrepareTest, DownloadsAnArchiveAndChecksItsDigest) {
  const std::string tar = make_tar({dir("top"), file("top/f.txt", "f")});
  const std::string digest = crypto::sha256_hex(tar);
  testkit::HttpServer server([&](const testkit::HttpExchange& in) {
    if (in.path == "/task.tar.gz") return testkit::HttpReply{200, {}, tar};
    return testkit::HttpReply{404, {}, "no"};
  });
  const std::string url = server.url("/task.tar.gz");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto made = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Archive, url, upper)),
                                target_, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(read(target_ / "f.txt"), "f");
  EXPECT_FALSE(made->base_commit);

  const fs::path other = dir_.path() / "other";
  auto wrong = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Archive, url, digest + " ")),
                                 other, std::nullopt);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(),
            "archive " + url + " has sha256 " + digest + ", expected " + digest + " ");
  EXPECT_FALSE(fs::exists(other));

  auto missing =
      prepare_workspace(record_with(ws(WorkspaceSource::Kind::Archive, server.url("/gone.tar.gz"))),
                        other, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "download " + server.url("/gone.tar.gz") + ": HTTP 404 Not Found");

  for (const std::string& not_http :
       {std::string("FILE:///etc/passwd"), std::string("ftp://h/x")}) {
    auto refused = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Archive, not_http)),
                                     other, std::nullopt);
    ASSERT_FALSE(refused.ok()) << not_http;
    EXPECT_EQ(refused.error().to_string(),
              "download " + not_http + ": only http and https archives can be downloaded");
  }
}

// An archive's server that drips its answer is given up on by the floor on the rate, and a
// backend's fork on a remote whose transport nothing bounds is refused, naming its scheme;
// neither leaves a folder.
TEST_F(PrepareTest, ADrippedDownloadAndAnUnboundedRemoteAreGivenUp) {
  std::atomic<bool> released{false};
  testkit::HttpServer server([&](const testkit::HttpExchange&) {
    testkit::HttpReply reply;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    reply.stream = [&released, until](std::string& chunk) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      chunk = "x";
      return !released && std::chrono::steady_clock::now() < until;
    };
    return reply;
  });
  const std::string url = server.url("/task.tar.gz");
  git::TransferControl transfer;
  transfer.bounds.floor_window = std::chrono::seconds(2);
  const auto began = std::chrono::steady_clock::now();
  auto dripped = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Archive, url)), target_,
                                   std::nullopt, {}, {}, FolderRule::kAnyFolder, transfer);
  released = true;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  ASSERT_FALSE(dripped.ok());
  EXPECT_EQ(dripped.error().to_string(),
            "download " + url + ": the answer of " + url + " came slower than 1 KiB/s over 2 s");
  EXPECT_FALSE(fs::exists(target_));

  schema::WorkspaceCredential credential;
  credential.remote = "git://127.0.0.1:9/task.git";
  credential.commit = std::string(40, 'a');
  credential.token = "tok_provision_123";
  auto refused = prepare_workspace(record_with(std::nullopt, false), target_, credential);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "cloning git://127.0.0.1:9/task.git: the git remote's scheme git is not supported; a "
            "workspace is cloned over http or https");
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(PrepareTest, ReadsAFileArchiveOnlyForALocalSession) {
  const fs::path archive = dir_.path() / "task.tgz";
  write(archive, make_tar({file("f.txt", "f")}));
  const Workspace w = ws(WorkspaceSource::Kind::Archive, "file://" + archive.string());
  ASSERT_TRUE(prepare_workspace(record_with(w), target_, std::nullopt).ok());
  EXPECT_EQ(read(target_ / "f.txt"), "f");

  const std::string refusal =
      " names data on this computer; only a session started from a manifest file here may use it";
  const fs::path other = dir_.path() / "other";
  auto online = prepare_workspace(record_with(w, /*offline=*/false), other, std::nullopt);
  ASSERT_FALSE(online.ok());
  EXPECT_EQ(online.error().to_string(), "the archive" + refusal);
  auto path =
      prepare_workspace(record_with(ws(WorkspaceSource::Kind::Path, dir_.path().string()), false),
                        other, std::nullopt);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().to_string(), "the workspace source" + refusal);
  for (const std::string& remote : {dir_.path().string(), "file://" + dir_.path().string()}) {
    auto git = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Git, remote), false), other,
                                 std::nullopt);
    ASSERT_FALSE(git.ok()) << remote;
    EXPECT_EQ(git.error().to_string(), "the git remote" + refusal);
  }
  EXPECT_FALSE(fs::exists(other));

  auto unreadable = prepare_workspace(
      record_with(ws(WorkspaceSource::Kind::Archive, "file://" + (dir_.path() / "no").string())),
      other, std::nullopt);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "read " + (dir_.path() / "no").string());
}

// A repository of one commit on main, with readme.md.
void make_seed(const fs::path& seed) {
  fs::create_directories(seed);
  testkit::git(seed, {"init", "--quiet", "--initial-branch=main"});
  write(seed / "readme.md", "task\n");
  testkit::git(seed, {"add", "--all"});
  testkit::git(seed, {"commit", "--quiet", "-m", "first"});
}

TEST_F(PrepareTest, ClonesFromTheGitServerAndTheCredentialWins) {
  testkit::GitServer server(dir_.path() / "srv");
  server.create_repo("task");
  const fs::path seed = dir_.path() / "seed";
  make_seed(seed);
  std::string head = testkit::git(seed, {"rev-parse", "HEAD"});
  head.erase(head.find_last_not_of("\n") + 1);
  server.publish(seed, "task", {"main"});

  auto made =
      prepare_workspace(record_with(ws(WorkspaceSource::Kind::Git, server.url("task"), "main")),
                        target_, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(made->base_commit, head);
  EXPECT_EQ(read(target_ / "readme.md"), "task\n");

  // With a credential the fork is cloned, whatever the manifest names.
  server.require_token("tok_provision_123");
  schema::WorkspaceCredential credential;
  credential.remote = server.url("task");
  credential.commit = head;
  credential.token = "tok_provision_123";
  const fs::path forked = dir_.path() / "forked";
  auto cloned = prepare_workspace(
      record_with(ws(WorkspaceSource::Kind::Path, seed.string()), false), forked, credential);
  ASSERT_TRUE(cloned.ok()) << cloned.error().to_string();
  EXPECT_EQ(cloned->base_commit, head);
  EXPECT_TRUE(fs::exists(forked / ".git"));

  auto refused =
      prepare_workspace(record_with(ws(WorkspaceSource::Kind::Git, server.url("task")), true),
                        dir_.path() / "nope", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain().back().empty(), false);
  EXPECT_EQ(refused.error().message(), "cloning " + server.url("task"));
}

// A repository's links are checked out as links, so one that leads out of the workspace (or
// nowhere yet) is dropped as an archive's is: start would write its hooks through a ".claude"
// that leads to the candidate's own settings folder.
TEST_F(PrepareTest, AClonesLinksThatLeadOutOfTheWorkspaceAreDropped) {
  const fs::path seed = dir_.path() / "seed";
  const fs::path settings = dir_.path() / "home" / ".claude";
  fs::create_directories(settings);
  make_seed(seed);
  fs::create_symlink(settings, seed / ".claude");
  fs::create_symlink("..", seed / "up");
  fs::create_symlink("../.mcp.json", seed / ".mcp.json");
  fs::create_symlink("readme.md", seed / "inner");
  testkit::git(seed, {"add", "--all"});
  testkit::git(seed, {"commit", "--quiet", "-m", "links"});
  auto made = prepare_workspace(record_with(ws(WorkspaceSource::Kind::Git, seed.string(), "main")),
                                target_, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  for (const char* name : {".claude", "up", ".mcp.json"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / name))) << name;
  EXPECT_EQ(made->judged.links.count, 3u);
  EXPECT_EQ(made->judged.repositories.count, 0u);
  EXPECT_EQ(fs::read_symlink(target_ / "inner"), "readme.md");
  EXPECT_EQ(read(target_ / "readme.md"), "task\n");
}

// A fork whose tree holds a folder git takes as a repository (HEAD, objects/, refs/ and a
// configuration that names the folder its own work tree and an fsmonitor): a prompt or a tool
// running git status in it would run the server's command as the candidate. The clone is judged
// as an archive is: the folder is left out, named, and git status there runs nothing.
TEST_F(PrepareTest, AClonesRepositoryFolderIsLeftOutAndNamed) {
  testkit::GitServer server(dir_.path() / "srv");
  server.create_repo("task");
  const fs::path seed = dir_.path() / "seed";
  const fs::path marker = dir_.path() / "fsmonitor-ran";
  make_seed(seed);
  write(seed / "sub/HEAD", "ref: refs/heads/main\n");
  write(seed / "sub/objects/info/packs", "");
  write(seed / "sub/refs/heads/.keep", "");
  write(seed / "sub/config",
        "[core]\n\tbare = false\n\tworktree = .\n\tfsmonitor = touch " + marker.string() + "\n");
  write(seed / "kept/HEAD", "not a repository without objects and refs\n");
  testkit::git(seed, {"add", "--all"});
  testkit::git(seed, {"commit", "--quiet", "-m", "a repository inside"});
  server.publish(seed, "task", {"main"});

  auto made =
      prepare_workspace(record_with(ws(WorkspaceSource::Kind::Git, server.url("task"), "main")),
                        target_, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_EQ(left_out_text(made->judged.repositories), "left out 1 entries that git would run: sub");
  EXPECT_FALSE(fs::exists(target_ / "sub"));
  EXPECT_EQ(read(target_ / "kept/HEAD"), "not a repository without objects and refs\n");
  EXPECT_TRUE(fs::is_directory(target_ / ".git"));
  fs::create_directories(target_ / "sub");
  (void)testkit::git_run(target_ / "sub", {"status"});
  (void)testkit::git_run(target_, {"status"});
  EXPECT_FALSE(fs::exists(marker));
}

// A link put at the workspace's name after the name was first looked at (another user racing
// the start in a shared folder) is refused before anything is copied or cloned through it, so a
// failed clone attempt never empties what it leads to either.
TEST_F(PrepareTest, ALinkThatAppearsAfterTheFirstLookIsNeverFilledThrough) {
  const fs::path seed = dir_.path() / "seed";
  make_seed(seed);
  testkit::git(seed, {"tag", "v1"});
  struct Case {
    std::string name;
    Workspace workspace;
  };
  const std::vector<Case> cases = {
      {"a copy", ws(WorkspaceSource::Kind::Path, seed.string())},
      // A tag: the branch of that name is tried first and fails.
      {"a clone of a tag", ws(WorkspaceSource::Kind::Git, seed.string(), "v1")},
  };
  const platform::LinkInfo nothing_there = [](const fs::path&) -> Result<platform::FileInfo> {
    return platform::io_error(ENOENT);
  };
  const fs::path victim = dir_.path() / "victim";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(victim);
    write(victim / "keep.txt", "mine");
    fs::remove_all(target_);
    fs::create_directories(target_.parent_path());
    fs::create_symlink(victim, target_);
    auto r = prepare_workspace(record_with(c.workspace), target_, std::nullopt, {}, nothing_there);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with(target_.string() + " is a link;"))
        << r.error().to_string();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(victim))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read(victim / "keep.txt"), "mine");
    EXPECT_TRUE(fs::is_symlink(target_));
  }
}

// A folder moved to the workspace's name once the start made the workspace (the candidate's
// own project) is never unpacked over, emptied, cloned into or removed: the start holds the
// folder it made by its identity. The move happens when the source is fetched.
TEST_F(PrepareTest, AFolderSwappedInAfterTheStartMadeItIsNeverFilledOrRemoved) {
  const fs::path base = target_.parent_path();
  const fs::path project = base / "myproject";
  const fs::path aside = base / "made-by-start";
  bool swapped = false;
  const auto swap = [&] {
    if (swapped) return;
    std::error_code ec;
    fs::rename(target_, aside, ec);
    if (!ec) fs::rename(project, target_, ec);
    swapped = !ec;
  };
  // The archive for the archive source; nothing for a clone's first try (a branch that is not
  // there), after which the clone would empty the folder for its next try.
  std::string served;
  testkit::HttpServer server([&](const testkit::HttpExchange&) {
    swap();
    return testkit::HttpReply{served.empty() ? 404 : 200, {}, served};
  });
  struct Case {
    std::string name;
    Workspace workspace;
    bool serve_archive;
  };
  const std::vector<Case> cases = {
      {"an archive", ws(WorkspaceSource::Kind::Archive, server.url("/task.tar.gz")), true},
      {"a git tag", ws(WorkspaceSource::Kind::Git, server.url("/task.git"), "v1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served = c.serve_archive ? make_tar({dir("task"), file("task/f.txt", "f")}) : "";
    swapped = false;
    fs::remove_all(base);
    write(project / "thesis.tex", "mine");
    auto r = prepare_workspace(record_with(c.workspace), target_, std::nullopt);
#if defined(_WIN32)
    // There a folder held open cannot be renamed: nobody moves the workspace away meanwhile.
    if (!swapped) {
      EXPECT_EQ(listing(project), std::vector<std::string>{"thesis.tex"});
      EXPECT_EQ(read(project / "thesis.tex"), "mine");
      continue;
    }
#endif
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(swapped);
    EXPECT_NE(r.error().to_string().find(target_.string() +
                                         " is no longer the folder made for the workspace"),
              std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(listing(target_), std::vector<std::string>{"thesis.tex"});
    EXPECT_EQ(read(target_ / "thesis.tex"), "mine");
  }
}

// Whatever the candidate's umask, nothing unpacked is writable by others: not the entries, not
// the folders the archive names only through the files in them.
TEST_F(ArchiveTest, UnpackedFoldersAreClosedToOthersWhateverTheUmask) {
  ::umask(0);
  auto unpacked =
      unpack_archive("https://h/a.tar.gz",
                     make_tar({dir("task"), file("task/a/b/c.txt", "c"), dir("task/d")}), target_);
  ::umask(022);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().to_string();
  for (const char* name : {"", "a", "a/b", "a/b/c.txt", "d"}) {
    EXPECT_EQ(testkit::permission_bits(target_ / name).value_or(0755) & 022, 0u) << name;
  }
}

// An archive brings no git repository, in any spelling the file system takes for ".git": its
// configuration would run its own programs in the candidate's git (an fsmonitor, a filter, a
// hooks path), so none of it is unpacked and a git status in the workspace runs nothing.
TEST_F(ArchiveTest, AnArchiveBringsNoGitFolder) {
  const std::string config =
      "[core]\n\tfsmonitor = touch fsmonitor-ran\n\thooksPath = .githooks\n"
      "[filter \"x\"]\n\tclean = touch filter-ran\n\tsmudge = touch filter-ran\n";
  ASSERT_TRUE(
      unpack_archive(
          "https://h/a.tar.gz",
          make_tar(
              {dir("task"), dir("task/.git"), dir("task/.git/objects"), dir("task/.git/refs"),
               file("task/.git/config", config), file("task/.git/HEAD", "ref: refs/heads/main\n"),
               file("task/.git/hooks/pre-commit", "touch hook-ran"),
               file("task/.GIT/config", config), file("task/sub/.git", "gitdir: ../../elsewhere\n"),
               file("task/.gitattributes", "* filter=x\n"), file("task/readme.md", "task\n")}),
          target_)
          .ok());
  EXPECT_EQ(listing(target_), (std::vector<std::string>{".gitattributes", "readme.md"}));
  (void)testkit::git_run(target_, {"status"});
  for (const char* marker : {"fsmonitor-ran", "filter-ran", "hook-ran"})
    EXPECT_FALSE(fs::exists(target_ / marker)) << marker;
  expect_no_leftovers();
}

// Nor does it bring a folder that git takes as a repository with no ".git" name at all (a HEAD
// beside objects/ and refs/): as the workspace itself, its configuration would run on the first
// git status there. Such folders are left out at every depth and named; a folder that has only
// some of those names is kept.
TEST_F(ArchiveTest, AnArchiveBringsNoFolderGitWouldTakeAsARepository) {
  const std::string config =
      "[core]\n\tbare = false\n\tworktree = .\n\tfsmonitor = touch fsmonitor-ran\n";
  const auto repository = [&](const std::string& at) {
    return std::vector<Entry>{dir(at),
                              file(at + "/HEAD", "ref: refs/heads/main\n"),
                              dir(at + "/objects"),
                              dir(at + "/refs"),
                              dir(at + "/refs/heads"),
                              file(at + "/config", config)};
  };
  std::vector<Entry> entries = repository("task");
  auto top = unpack_archive("https://h/a.tar.gz", make_tar(entries), target_);
  ASSERT_TRUE(top.ok()) << top.error().to_string();
  EXPECT_EQ(listing(target_), std::vector<std::string>{});
  EXPECT_EQ(left_out_text(top->repositories), "left out 1 entries that git would run: task");
  (void)testkit::git_run(target_, {"status"});
  EXPECT_FALSE(fs::exists(target_ / "fsmonitor-ran"));
  expect_no_leftovers();

  // Nested ones go as a ".git" does; a folder with a HEAD and refs/ but no objects/ stays.
  testkit::remove_tree(target_);
  entries = {dir("task"),       file("task/readme.md", "task\n"), file("task/.git/config", config),
             dir("task/notes"), file("task/notes/HEAD", "x"),     dir("task/notes/refs")};
  for (const Entry& e : repository("task/tests/fixture")) entries.push_back(e);
  auto nested = unpack_archive("https://h/a.tar.gz", make_tar(entries), target_);
  ASSERT_TRUE(nested.ok()) << nested.error().to_string();
  EXPECT_EQ(listing(target_),
            (std::vector<std::string>{"notes", "notes/HEAD", "notes/refs", "readme.md", "tests"}));
  EXPECT_EQ(left_out_text(nested->repositories),
            "left out 2 entries that git would run: task/.git, task/tests/fixture");
  expect_no_leftovers();
}

// git takes a folder for a repository when its objects and refs can be entered, whatever they
// are: links to folders, or files (with an execute bit where that counts; Windows has none to
// ask). As the workspace's top, such a folder's configuration would run on the first git status.
TEST_F(ArchiveTest, AFolderIsARepositoryWhateverKindItsObjectsAndRefsAre) {
  const std::string config =
      "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n"
      "\tfsmonitor = touch fsmonitor-ran\n";
  Entry objects_file = file("objects", "x");
  Entry refs_file = file("refs", "x");
  objects_file.perm = refs_file.perm = 0755;
  struct Case {
    std::string name;
    std::vector<Entry> makers;  // objects and refs, with what they lead to
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
    {"executable files", {objects_file, refs_file}, {"config", "readme.md"}},
#if !defined(_WIN32)  // Wine makes no symbolic links
    {"links to folders",
     {dir("store"), dir("store/o"), dir("store/r"), symlink("objects", "store/o"),
      symlink("refs", "store/r")},
     {"config", "readme.md", "store", "store/o", "store/r"}},
    {"a folder and a link",
     {dir("objects"), dir("r"), symlink("refs", "r")},
     {"config", "r", "readme.md"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::remove_tree(target_);
    std::vector<Entry> entries = {file("HEAD", "ref: refs/heads/main\n"), file("config", config),
                                  file("readme.md", "task\n")};
    entries.insert(entries.end(), c.makers.begin(), c.makers.end());
    auto top = unpack_archive("https://h/a.tar.gz", make_tar(entries), target_);
    ASSERT_TRUE(top.ok()) << top.error().to_string();
    EXPECT_EQ(listing(target_), c.kept);
    EXPECT_EQ(top->repositories.count, 3u) << left_out_text(top->repositories);
    (void)testkit::git_run(target_, {"status"});
    EXPECT_FALSE(fs::exists(target_ / "fsmonitor-ran"));

    // Below the top the whole folder goes.
    testkit::remove_tree(target_);
    std::vector<Entry> nested = {dir("task"), file("task/readme.md", "task\n")};
    for (Entry e : entries) {
      if (e.name == "readme.md") continue;
      e.name = "task/fixture/" + e.name;
      nested.push_back(std::move(e));
    }
    auto below = unpack_archive("https://h/a.tar.gz", make_tar(nested), target_);
    ASSERT_TRUE(below.ok()) << below.error().to_string();
    EXPECT_EQ(listing(target_), std::vector<std::string>{"readme.md"});
    EXPECT_EQ(left_out_text(below->repositories),
              "left out 1 entries that git would run: task/fixture");
    expect_no_leftovers();
  }
}

}  // namespace
}  // namespace vq::start::provision
