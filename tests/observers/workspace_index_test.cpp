// The workspace index: ignore rules, file states, the initial scan and change collection, on
// real files.
#include "observers/workspace/index.hpp"
#include "observers/workspace/index_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "git/snapshot_files.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers::workspace {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(WorkspaceIgnore, WholeComponentNames) {
  const std::vector<std::string> coverage = {"coverage"};
  struct Case {
    const char* path;
    bool ignored;
  } cases[] = {
      {"node_modules/pkg/index.js", true},
      {"src/build/out.js", true},
      {"builder/z.js", false},
      {"build", true},
      {"docs/.DS_Store", true},
      {".DS_Store/x", false},
      {".git/HEAD", true},
      {"a/.vantorque/b", true},
      {"coverage/lcov.info", true},
      {"coverage2/x", false},
      {"Build/x", false},
      {"src/main.py", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ignored(c.path, coverage), c.ignored) << c.path;
  EXPECT_FALSE(is_ignored("coverage/lcov.info", {}));
  EXPECT_EQ(rel_text(fs::path("src") / "app" / "main.py"), "src/app/main.py");
  EXPECT_EQ(rel_text(fs::path("bad\xff.txt")), "bad\xef\xbf\xbd.txt");
}

class WorkspaceIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  std::vector<json::Value> changes(std::initializer_list<std::string> rels,
                                   platform::FileOps& ops = platform::real_file_ops()) {
    PendingSet pending;
    for (const std::string& r : rels) pending.insert(root_ / r);
    return collect_changes(index_, pending, ops);
  }
  static std::string ops(const std::vector<json::Value>& records) {
    std::string out;
    for (const auto& r : records) {
      if (!out.empty()) out += ' ';
      out += r["op"].get<std::string>() + ":" + r["path"].get<std::string>();
    }
    return out;
  }

  testkit::TempDir dir_;
  fs::path root_ = dir_.path() / "ws";
  fs::path outside_ = dir_.path() / "outside";
  WorkspaceIndex index_{root_, {}, {}};
};

TEST_F(WorkspaceIndexTest, FileStatesDigestsAndLinks) {
  write(root_ / "small", std::string(kHashLimitBytes - 1, 's'));
  write(root_ / "limit", std::string(kHashLimitBytes, 'l'));
  write(outside_ / "secret", "outside\n");
  fs::create_directories(root_ / "dir");
  fs::create_symlink("small", root_ / "inner-link");
  fs::create_symlink(outside_ / "secret", root_ / "outer-link");
  fs::create_symlink(outside_, root_ / "outer-dir");
  fs::create_symlink("gone", root_ / "dangling");

  auto small = file_state(root_, root_ / "small");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->size, kHashLimitBytes - 1);
  ASSERT_TRUE(small->sha256.has_value());
  EXPECT_EQ(*small->sha256, crypto::sha256(std::string(kHashLimitBytes - 1, 's')));
  EXPECT_TRUE(small->modified.has_value());

  auto limit = file_state(root_, root_ / "limit");
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->size, kHashLimitBytes);
  EXPECT_FALSE(limit->sha256.has_value());

  // A link inside the workspace has its target's state; one that leads out has none, wherever
  // along the path the link sits.
  EXPECT_EQ(file_state(root_, root_ / "inner-link"), small);
  EXPECT_FALSE(file_state(root_, root_ / "outer-link").has_value());
  EXPECT_FALSE(file_state(root_, root_ / "outer-dir/secret").has_value());
  EXPECT_FALSE(file_state(root_, root_ / "dangling").has_value());
  EXPECT_FALSE(file_state(root_, root_ / "dir").has_value());
  EXPECT_FALSE(file_state(root_, root_ / "missing").has_value());
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(file_state(root_, root_ / "fifo").has_value());
}

TEST_F(WorkspaceIndexTest, ScanSkipsIgnoredDirectoriesAndLinksAndStopsAtTheCap) {
  write(root_ / "a.txt", "a");
  write(root_ / "src/b.txt", "bb");
  write(root_ / "node_modules/pkg/index.js", "x");
  write(root_ / "src/.DS_Store", "x");
  write(root_ / "gen/out.js", "x");
  write(outside_ / "o.txt", "o");
  fs::create_symlink(outside_, root_ / "linked");
  fs::create_symlink("a.txt", root_ / "a-link");

  WorkspaceIndex index = scan(root_, {"gen"});
  std::vector<std::string> keys;
  for (const auto& [key, state] : index.files) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "src/b.txt"}));
  EXPECT_EQ(index.files["src/b.txt"].size, 2u);
  EXPECT_EQ(index.ignore, std::vector<std::string>{"gen"});
  // A workspace named through a link is the folder it leads to.
  fs::create_symlink(root_, dir_.path() / "workspace-link");
  EXPECT_EQ(scan(dir_.path() / "workspace-link", {"gen"}).files.size(), 2u);

  for (int i = 0; i < 10; ++i) write(root_ / "many" / std::to_string(i), "m");
  EXPECT_EQ(scan(root_, {}, 5).files.size(), 5u);
  EXPECT_TRUE(scan(dir_.path() / "missing", {}).files.empty());
}

TEST_F(WorkspaceIndexTest, CollectingChanges) {
  write(root_ / "a.txt", "one");
  write(root_ / "gone/x", "x");
  write(root_ / "gone/sub/y", "y");
  write(root_ / "gone/z", "z");
  write(root_ / "gonefile", "keep");
  index_ = scan(root_, {});

  // A new file, an unchanged save, a modified file; a file created and removed in one window
  // and an empty directory give nothing.
  write(root_ / "new.txt", "12 bytes....");
  write(root_ / "a.txt", "one");
  fs::create_directories(root_ / "empty");
  auto records = changes({"new.txt", "a.txt", "flash.txt", "empty", "node_modules/x.js"});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            json::Value::parse(R"({"type":"fs_change","path":"new.txt","op":"create","size":12,)"
                               R"("sha256":")" +
                               crypto::sha256_hex("12 bytes....") + "\"}"));
  write(root_ / "a.txt", "two");
  EXPECT_EQ(ops(changes({"a.txt"})), "modify:a.txt");

  // A removed directory deletes each file known below it, not a sibling sharing its prefix.
  fs::remove_all(root_ / "gone");
  EXPECT_EQ(ops(changes({"gone"})), "delete:gone/sub/y delete:gone/x delete:gone/z");
  EXPECT_EQ(index_.files.count("gonefile"), 1u);
  EXPECT_EQ(index_.files.count("gone/x"), 0u);

  // A rename is a delete of the old path and a create of the new one; a delete record has only
  // its three keys.
  fs::rename(root_ / "a.txt", root_ / "b.txt");
  records = changes({"a.txt", "b.txt"});
  EXPECT_EQ(ops(records), "delete:a.txt create:b.txt");
  EXPECT_EQ(records[0], json::Value::parse(R"({"type":"fs_change","path":"a.txt","op":"delete"})"));

  // Paths outside the root, or the root itself, are passed over.
  EXPECT_TRUE(changes({"../outside/x", ""}).empty());
}

TEST_F(WorkspaceIndexTest, ARescanFindsWhatDroppedNoticesHid) {
  write(root_ / "same.txt", "same");
  write(root_ / "edit.txt", "before");
  write(root_ / "old/x", "x");
  write(root_ / "target.txt", "t");
  index_ = scan(root_, {});
  // Known through a link inside the workspace, which the walk itself does not follow.
  fs::create_symlink("target.txt", root_ / "link.txt");
  EXPECT_EQ(ops(changes({"link.txt"})), "create:link.txt");

  write(root_ / "edit.txt", "after!");
  fs::remove_all(root_ / "old");
  write(root_ / "made/deep/new.txt", "new");
  write(root_ / "node_modules/skip.js", "ignored");
  EXPECT_EQ(ops(rescan(index_)), "modify:edit.txt create:made/deep/new.txt delete:old/x");
  EXPECT_EQ(index_.files.count("link.txt"), 1u);
  EXPECT_EQ(index_.files.count("old/x"), 0u);
  EXPECT_TRUE(rescan(index_).empty());
}

// The kept state reads back as it was saved, and compared with the workspace gives what
// changed since; a damaged state is refused whole, a missing one is none.
TEST_F(WorkspaceIndexTest, AKeptStateReadsBackAndShowsWhatChangedSince) {
  write(root_ / "a.txt", "a");
  write(root_ / "big.bin", std::string(kHashLimitBytes, 'b'));
  write(root_ / "gone.txt", "g");
  index_ = scan(root_, {});
  const fs::path file = dir_.path() / "state" / std::string(kIndexFileName);
  EXPECT_FALSE(load_index(file)->has_value());
  ASSERT_TRUE(save_index(index_.files, file).ok());
  auto loaded = load_index(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, index_.files);

  write(root_ / "a.txt", "A");
  write(root_ / "b.txt", "b");
  fs::remove(root_ / "gone.txt");
  WorkspaceIndex restarted{root_, {}, std::move(**loaded)};
  EXPECT_EQ(ops(rescan(restarted)), "modify:a.txt create:b.txt delete:gone.txt");

  // Cut at the end of a line it is no shorter state: its end, which counts the files, is gone
  // (as it is from a state kept by a program that wrote none).
  std::string kept;
  {
    std::ifstream in(file, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::size_t lines : {0, 1, 3}) {
    SCOPED_TRACE(lines);
    std::size_t cut = 0;
    for (std::size_t i = 0; i < lines; ++i) cut = kept.find('\n', cut) + 1;
    std::ofstream(file, std::ios::trunc) << kept.substr(0, cut);
    auto shorter = load_index(file);
    ASSERT_FALSE(shorter.ok());
    EXPECT_NE(shorter.error().to_string().find("ends before the line that counts its files"),
              std::string::npos)
        << shorter.error().to_string();
  }
  std::ofstream(file, std::ios::trunc) << kept << "{\"path\": \"x\"}\n";
  auto damaged = load_index(file);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().to_string().find("line 5 is past its end"), std::string::npos)
      << damaged.error().to_string();
  // An end that counts other files than the state holds.
  std::ofstream(file, std::ios::trunc) << kept.substr(0, kept.find('\n') + 1) << "{\"files\":3}\n";
  EXPECT_FALSE(load_index(file).ok());
  std::ofstream(file, std::ios::trunc) << std::string(kMaxIndexLine + 10, 'x');
  EXPECT_FALSE(load_index(file).ok());
}

TEST_F(WorkspaceIndexTest, LargeFilesCompareBySizeAndTime) {
  const std::string big(kHashLimitBytes, 'b');
  write(root_ / "big", big);
  index_ = scan(root_, {});
  ASSERT_FALSE(index_.files["big"].sha256.has_value());
  // Same size, same time: unchanged. Same size, new time: modified, still without a digest.
  write(root_ / "big", std::string(kHashLimitBytes, 'c'));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ::utimensat(AT_FDCWD, (root_ / "big").c_str(), times, 0);
  auto records = changes({"big"});
  ASSERT_EQ(ops(records), "modify:big");
  EXPECT_TRUE(records[0]["sha256"].is_null());
  ::utimensat(AT_FDCWD, (root_ / "big").c_str(), times, 0);
  EXPECT_TRUE(changes({"big"}).empty());
}

// Compared with a snapshot: small files by their contents, large ones by whether they were
// written since; a file the snapshot lacks is new unless the snapshot's ignore rules left it
// out, whatever its time (one moved in keeps an old one), and a path the watcher leaves out is
// never gone.
TEST_F(WorkspaceIndexTest, ComparingWithASnapshot) {
  const std::int64_t committed = 100000;
  const auto at = [&](const char* rel, std::int64_t secs) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0) << rel;
  };
  const std::string big(kHashLimitBytes, 'b');
  git::SnapshotFiles snapshot{"c0ffee", committed, {}};
  const auto held = [&](const char* rel, const std::string& contents) {
    snapshot.files[rel] = git::SnapshotFile{contents.size(), git::blob_id(contents)};
  };
  write(root_ / "same.txt", "same");
  held("same.txt", "same");
  write(root_ / "edited.txt", "new!");  // same size, other contents, an old time
  held("edited.txt", "old!");
  at("edited.txt", committed - 50);
  write(root_ / "big-same", big);
  held("big-same", big);
  at("big-same", committed - 50);
  write(root_ / "big-written", big);
  held("big-written", big);
  write(root_ / "created.txt", "c");
  write(root_ / "ignored-by-git.log", "older than the snapshot");
  at("ignored-by-git.log", committed - 50);
  write(root_ / "moved-in.txt", "older than the snapshot");
  at("moved-in.txt", committed - 50);
  held("gone.txt", "g");
  held("node_modules/pkg.js", "p");
  const WorkspaceIndex index = scan(root_, {});
  EXPECT_EQ(ops(compare_with_snapshot(index, snapshot, {"ignored-by-git.log"})),
            "modify:big-written create:created.txt modify:edited.txt create:moved-in.txt "
            "delete:gone.txt");
}

// Opening a file named "locked" is refused, as a file without read permission is.
struct RefusingFiles final : testkit::ForwardingFileOps {
  Result<std::optional<platform::File>> open_regular(const fs::path& path) override {
    if (path.filename() == "locked") return platform::io_error(EACCES);
    return ForwardingFileOps::open_regular(path);
  }
};

TEST_F(WorkspaceIndexTest, AnUnreadableFileHasNoDigest) {
  write(root_ / "locked", "secret");
  RefusingFiles files;
  auto records = changes({"locked"}, files);
  ASSERT_EQ(ops(records), "create:locked");
  EXPECT_EQ(records[0]["size"], 6);
  EXPECT_TRUE(records[0]["sha256"].is_null());
}

}  // namespace
}  // namespace vq::observers::workspace
