#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock_checks.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in `dir`, sorted.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testkit::TempDir tmp_{"vq-files"};
  fs::path dir_ = tmp_.path();
};

// Wraps the real operations and fails the named step with `code`.
class FailingOps : public testkit::ForwardingFileOps {
 public:
  std::string fail_at;
  int code = EIO;

  Result<void> create_directories(const fs::path& d, unsigned mode) override {
    if (fail_at == "mkdir") return io_error(code);
    return ForwardingFileOps::create_directories(d, mode);
  }
  std::vector<fs::path> created;  // every path create was asked for

  Result<File> create(const fs::path& p, CreateMode how, unsigned mode) override {
    created.push_back(p);
    if (fail_at == "create") return io_error(code);
    return ForwardingFileOps::create(p, how, mode);
  }
  Result<std::size_t> write(File& f, std::string_view b) override {
    if (fail_at == "write") {
      // Part of the bytes reach the temporary file before the failure.
      (void)write_all(inner(), f, b.substr(0, b.size() / 2));
      return io_error(code);
    }
    return ForwardingFileOps::write(f, b);
  }
  Result<void> sync(File& f) override {
    if (fail_at == "sync") return io_error(code);
    return ForwardingFileOps::sync(f);
  }
  Result<void> rename(const fs::path& a, const fs::path& b) override {
    if (fail_at == "rename") return io_error(code);
    return ForwardingFileOps::rename(a, b);
  }
  Result<void> sync_directory(const fs::path& d) override {
    if (fail_at == "syncdir") return io_error(code);
    return ForwardingFileOps::sync_directory(d);
  }
};

TEST_F(FilesTest, TempPathKeepsTheWholeFileName) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(atomic_temp_path("/h/s/state.json", 0), fs::path("/h/s/state.json.tmp" + pid + "-0"));
  EXPECT_EQ(atomic_temp_path("/h/current", 7), fs::path("/h/current.tmp" + pid + "-7"));
  EXPECT_NE(atomic_temp_path("journal.base", 3), atomic_temp_path("journal.ndjson", 3));
}

TEST_F(FilesTest, AtomicWriteCreatesPrivateParentsAndFile) {
  const fs::path target = dir_ / "home" / "sessions" / "ses_x" / "state.json";
  ASSERT_TRUE(write_atomic(target, "{}"));
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "home"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "home" / "sessions" / "ses_x"), 0700u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});

  ASSERT_TRUE(write_atomic(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  ASSERT_TRUE(write_atomic(dir_ / "plain", "x", 0644));
  EXPECT_EQ(mode_of(dir_ / "plain"), 0644u);
}

TEST_F(FilesTest, AtomicWriteLeavesFilesAtItsTemporaryNamesAlone) {
  // Another writer's live file, or a symbolic link, standing where the write would create its
  // temporary file: it is neither deleted, truncated nor followed; another name serves.
  const fs::path target = dir_ / "state.json";
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  struct Planting : FailingOps {
    fs::path victim;
    int plants = 2;
    Result<File> create(const fs::path& p, CreateMode how, unsigned mode) override {
      if (plants == 2) std::ofstream(p) << "another writer's live file";
      if (plants == 1) fs::create_symlink(victim, p);
      if (plants > 0) --plants;
      return FailingOps::create(p, how, mode);
    }
  } ops;
  ops.victim = victim;
  ASSERT_TRUE(write_atomic(target, "new", kPrivateFileMode, ops));
  ASSERT_EQ(ops.created.size(), 3u);
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(slurp(ops.created[0]), "another writer's live file");
  EXPECT_TRUE(fs::is_symlink(ops.created[1]));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(names_in(dir_).size(), 4u);  // target, victim, the two planted names
}

TEST_F(FilesTest, AtomicWriteCanKeepTheTargetsModeAndLeaveFoldersAlone) {
  AtomicWrite how;
  how.mode = 0666;
  how.keep_mode = true;
  how.create_parents = false;
  how.temp_suffix = "vqtmp";
  how.label_write_failures = true;

  const fs::path kept = dir_ / "settings.json";
  std::ofstream(kept) << "old";
  fs::permissions(kept, fs::perms(0600));
  ASSERT_TRUE(write_atomic(kept, "new", how));
  EXPECT_EQ(slurp(kept), "new");
  EXPECT_EQ(mode_of(kept), 0600u);
  const fs::path script = dir_ / "run.sh";
  std::ofstream(script) << "old";
  fs::permissions(script, fs::perms(0750));
  ASSERT_TRUE(write_atomic(script, "new", how));
  EXPECT_EQ(mode_of(script), 0750u);
  ASSERT_TRUE(write_atomic(dir_ / "fresh.json", "x", how));
  EXPECT_EQ(mode_of(dir_ / "fresh.json"), 0644u);  // 0666 through the umask

  const fs::path nowhere = dir_ / "no" / "such" / "hooks.json";
  auto missing = write_atomic(nowhere, "x", how);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("write " + nowhere.string() + ".vqtmp"))
      << missing.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "no"));

  FailingOps ops;
  ops.fail_at = "write";
  auto failed = write_atomic(kept, "newer", how, ops);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("write " + kept.string() + ".vqtmp"));
  EXPECT_EQ(slurp(kept), "new");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"fresh.json", "run.sh", "settings.json"}));
}

TEST_F(FilesTest, AtomicWriteFailuresKeepTheOldFileAndSayWhere) {
  const fs::path target = dir_ / "sub" / "state.json";
  ASSERT_TRUE(write_atomic(target, "old"));

  struct Case {
    std::string step;
    std::string message;  // the outermost message; empty: the bare OS error
  };
  const std::vector<Case> cases = {
      {"mkdir", "create " + target.parent_path().string()},
      {"create", "write "},  // followed by the temporary path
      {"write", ""},
      {"sync", ""},
      {"rename", "rename to " + target.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    FailingOps ops;
    ops.fail_at = c.step;
    auto r = write_atomic(target, "new content", kPrivateFileMode, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(io_error_code(r.error()), EIO);
    if (c.message.empty()) {
      EXPECT_EQ(r.error().chain().size(), 1u);
    } else if (c.step == "create") {
      ASSERT_EQ(ops.created.size(), 1u);
      EXPECT_EQ(r.error().message(), c.message + ops.created[0].string());
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
  }

  // The rename happened, but its durability is unknown: that is reported, not hidden.
  FailingOps ops;
  ops.fail_at = "syncdir";
  auto r = write_atomic(target, "new content", kPrivateFileMode, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync " + target.parent_path().string());
}

// A file written in pieces is at its name whole once committed, and not before.
TEST_F(FilesTest, StreamedAtomicFileAppearsWholeAtItsCommit) {
  const fs::path target = dir_ / "bundle.tar";
  std::ofstream(target) << "old";
  const fs::path stale = dir_ / "bundle.partial";
  std::ofstream(stale) << "a stale leftover, longer than what replaces it";
  fs::permissions(stale, fs::perms::owner_read | fs::perms::owner_write);
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "a fixed temporary" : "a temporary of its own");
    auto file = fixed ? AtomicFile::create(target, stale, kOwnFileWrite)
                      : AtomicFile::create(target, AtomicWrite{});
    ASSERT_TRUE(file) << file.error().to_string();
    ASSERT_TRUE(file->write("first "));
    ASSERT_TRUE(file->write("second"));
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(fs::exists(file->temp()), true);
    EXPECT_EQ(file->temp().parent_path(), dir_);
    ASSERT_TRUE(file->commit());
    EXPECT_TRUE(file->committed());
    EXPECT_EQ(slurp(target), "first second");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"bundle.tar"});
    std::ofstream(target, std::ios::trunc) << "old";
  }
}

// Every way out short of a commit (a failed step, an early return, an exception, giving up)
// leaves the target as it was and no temporary behind.
TEST_F(FilesTest, StreamedAtomicFileLeftUncommittedLeavesNothingBehind) {
  const fs::path target = dir_ / "out.ndjson";
  std::ofstream(target) << "old";
  struct Case {
    const char* name;
    std::string fail_at;  // the step that fails; empty: none
    // What the writer of the file does with it; it may throw.
    std::function<void(AtomicFile&)> use;
  };
  const std::vector<Case> cases = {
      {"a failed write", "write", [](AtomicFile& f) { EXPECT_FALSE(f.write("new bytes")); }},
      {"a failed flush", "sync",
       [](AtomicFile& f) {
         ASSERT_TRUE(f.write("new"));
         EXPECT_FALSE(f.commit());
       }},
      {"a failed rename", "rename",
       [](AtomicFile& f) {
         ASSERT_TRUE(f.write("new"));
         EXPECT_FALSE(f.commit());
         EXPECT_FALSE(f.committed());
       }},
      {"an early return", "", [](AtomicFile& f) { ASSERT_TRUE(f.write("new")); }},
      {"an exception", "",
       [](AtomicFile& f) {
         ASSERT_TRUE(f.write("new"));
         throw std::runtime_error("the producer failed");
       }},
      {"given up", "",
       [](AtomicFile& f) {
         ASSERT_TRUE(f.write("new"));
         f.abandon();
         EXPECT_FALSE(fs::exists(f.temp()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool fixed : {false, true}) {
      FailingOps ops;
      ops.fail_at = c.fail_at;
      try {
        auto file = fixed ? AtomicFile::create(target, dir_ / "out.partial", kOwnFileWrite, ops)
                          : AtomicFile::create(target, AtomicWrite{}, ops);
        ASSERT_TRUE(file) << file.error().to_string();
        c.use(*file);
      } catch (const std::runtime_error&) {
      }
      EXPECT_EQ(slurp(target), "old");
      EXPECT_EQ(names_in(dir_), std::vector<std::string>{"out.ndjson"});
    }
  }
}

TEST_F(FilesTest, AtomicWriteOverARegularFileInThePathFails) {
  std::ofstream(dir_ / "blocker") << "x";
  auto r = write_atomic(dir_ / "blocker" / "state.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create " + (dir_ / "blocker").string());
  EXPECT_EQ(io_error_code(r.error()), ENOTDIR);
}

TEST_F(FilesTest, ConcurrentWritersEachInstallWholeVersions) {
  // Two writers of one target, and two of targets sharing a stem: none finds its temporary
  // file renamed away or replaced by another's.
  const fs::path targets[] = {dir_ / "current", dir_ / "journal.base", dir_ / "journal.ndjson"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string content(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        if (!write_atomic(targets[t % 3], content)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const fs::path& target : targets) {
    const std::string final_content = slurp(target);
    ASSERT_EQ(final_content.size(), 4096u);
    EXPECT_EQ(final_content, std::string(4096, final_content[0]));
  }
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"current", "journal.base", "journal.ndjson"}));
}

TEST_F(FilesTest, CreateOwnerOnlyIsExclusivePrivateAndCloseOnExec) {
  const fs::path p = dir_ / "key";
  auto f = create_owner_only(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_NE(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(write_all(real_file_ops(), *f, "secret"));

  auto again = create_owner_only(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(io_error_code(again.error()), EEXIST);
  EXPECT_EQ(again.error().message(), "create " + p.string());
  EXPECT_EQ(slurp(p), "secret");
}

TEST_F(FilesTest, CreatePrivateDirsKeepsExistingDirectories) {
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0755));
  ASSERT_TRUE(create_private_dirs(dir_ / "open" / "a" / "b"));
  EXPECT_EQ(mode_of(dir_ / "open"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "open" / "a" / "b"), 0700u);
  EXPECT_TRUE(create_private_dirs(dir_ / "open" / "a"));
}

TEST_F(FilesTest, ReadFileReportsMissingAndDirectories) {
  std::ofstream(dir_ / "f", std::ios::binary) << std::string("a\0b", 3);
  auto r = read_file(dir_ / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::string("a\0b", 3));

  auto missing = read_file(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);

  auto d = read_file(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(io_error_code(d.error()), EISDIR);
}

// A FIFO or a device where the program reads its own file is refused at once, whether named
// itself or behind a link; a file the user names is read whatever it is.
TEST_F(FilesTest, ReadFileRefusesSpecialFilesWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "fifo", dir_ / "link");
  const struct {
    fs::path path;
    const char* text;
  } cases[] = {
      {dir_ / "fifo", "a FIFO, not a regular file"},
      {dir_ / "link", "a FIFO, not a regular file"},
      {"/dev/null", "a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(io_error_code(r.error()), EINVAL);
  }
  std::ofstream(dir_ / "f", std::ios::binary) << "abc";
  fs::create_symlink(dir_ / "f", dir_ / "to-file");
  EXPECT_EQ(read_file(dir_ / "to-file").value_or(""), "abc");

  std::thread writer([&] { std::ofstream(dir_ / "fifo", std::ios::binary) << "piped"; });
  auto named = read_named_file(dir_ / "fifo", 1024);
  writer.join();
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(*named, "piped");
  EXPECT_EQ(read_named_file("/dev/null", 1024).value_or("x"), "");
}

// A bounded read takes a file of exactly its bound and refuses one byte more, whatever the
// path holds, having held no more than the bound.
TEST_F(FilesTest, BoundedReadsStopOneBytePastTheirBound) {
  std::ofstream(dir_ / "five", std::ios::binary) << "12345";
  fs::create_symlink("/dev/zero", dir_ / "zeros");
  EXPECT_EQ(read_file(dir_ / "five", 5).value_or(""), "12345");
  EXPECT_EQ(read_named_file(dir_ / "five", 5).value_or(""), "12345");
  EXPECT_EQ(read_file(dir_ / "five", 0).error().message(), "larger than 0 bytes");
  const struct {
    Result<std::string> read;
    const char* text;
  } cases[] = {
      {read_file(dir_ / "five", 4), "larger than 4 bytes"},
      {read_named_file(dir_ / "five", 4), "larger than 4 bytes"},
      {read_named_file(dir_ / "zeros", std::uint64_t{3} << 20), "larger than 3 MiB"},
      {read_named_file(dir_ / "zeros", 64 * 1024), "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.read) << c.text;
    EXPECT_EQ(c.read.error().message(), c.text);
    EXPECT_EQ(io_error_code(c.read.error()), EFBIG);
  }
  // A pipe that goes on is cut at the bound too (its writer then meets a closed pipe).
  ASSERT_EQ(::mkfifo((dir_ / "long").c_str(), 0600), 0);
  const auto saved = std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    std::ofstream out(dir_ / "long", std::ios::binary);
    for (int i = 0; i < 64 && out; ++i) out << std::string(64 * 1024, 'x');
  });
  auto piped = read_named_file(dir_ / "long", 100 * 1024);
  writer.join();
  std::signal(SIGPIPE, saved);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "larger than 100 KiB");
}

// A FIFO or a device where the program appends to or creates one of its own files (a journal,
// a spool, a temporary file of a fixed name) is an error at once, read by someone or not: never
// a wait at the open, nor at the first read of a journal opened for appending.
TEST_F(FilesTest, AppendingOrCreatingRefusesSpecialFilesWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Holds the FIFO open for reading, as a process of another's could: an open for writing alone
  // would then not fail on its own.
  const int reader = ::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::function<Result<File>(const fs::path&)> opens[] = {
      [](const fs::path& p) { return real_file_ops().open(p, OpenMode::kAppendCreate); },
      [](const fs::path& p) {
        return real_file_ops().create(p, CreateMode::kTruncate, kPrivateFileMode);
      },
  };
  for (const fs::path& path : {dir_ / "fifo", fs::path("/dev/null")}) {
    for (const auto& open : opens) {
      SCOPED_TRACE(path.string());
      auto opened = open(path);
      ASSERT_FALSE(opened);
      EXPECT_EQ(io_error_code(opened.error()), EINVAL);
      EXPECT_NE(opened.error().message().find("not a regular file"), std::string::npos);
    }
  }
  ::close(reader);
  // Nobody reading it: still an error at once.
  auto alone = real_file_ops().create(dir_ / "fifo", CreateMode::kTruncate, kPrivateFileMode);
  EXPECT_FALSE(alone);
  auto appended = real_file_ops().open(dir_ / "f.ndjson", OpenMode::kAppendCreate);
  ASSERT_TRUE(appended) << appended.error().to_string();
}

// The program's own files are never opened through a link, for reading or appending; what the
// link leads to is neither read nor changed. A file the user names is still read through one.
TEST_F(FilesTest, OwnFilesAreNeverOpenedThroughALink) {
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside, std::ios::binary) << "theirs";
  fs::create_symlink(outside, dir_ / "intake.ndjson");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.ndjson");
  const struct {
    fs::path path;
    OpenMode how;
  } cases[] = {{dir_ / "intake.ndjson", OpenMode::kReadOwn},
               {dir_ / "intake.ndjson", OpenMode::kAppendCreate},
               {dir_ / "dangling.ndjson", OpenMode::kAppendCreate}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + std::to_string(static_cast<int>(c.how)));
    auto opened = real_file_ops().open(c.path, c.how);
    ASSERT_FALSE(opened);
    EXPECT_EQ(io_error_code(opened.error()), ELOOP);
  }
  EXPECT_EQ(io_error_code(read_own_file(dir_ / "intake.ndjson").error()), ELOOP);
  EXPECT_EQ(slurp(outside), "theirs");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(read_file(dir_ / "intake.ndjson").value_or(""), "theirs");
  EXPECT_EQ(read_own_file(outside).value_or(""), "theirs");
}

// A kept mode loses what `kept_bits` leaves out: a file others could write does not stay so.
TEST_F(FilesTest, AtomicWriteKeepsOnlyTheKeptBitsOfAMode) {
  AtomicWrite how;
  how.keep_mode = true;
  how.kept_bits = 07755;
  const fs::path open = dir_ / "hooks.json";
  std::ofstream(open) << "{}";
  fs::permissions(open, fs::perms(0666));
  ASSERT_TRUE(write_atomic(open, "{\"a\":1}", how));
  EXPECT_EQ(mode_of(open), 0644u);
  fs::permissions(open, fs::perms(0750));
  ASSERT_TRUE(write_atomic(open, "{}", how));
  EXPECT_EQ(mode_of(open), 0750u);
}

TEST_F(FilesTest, LockIsExclusiveUntilReleased) {
  const fs::path p = dir_ / "run";
  fs::create_directory(p);
  const fs::path lock_path = p / "ses_a.lock";
  auto first = FileLock::try_acquire(lock_path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(mode_of(lock_path), 0600u);

  auto second = FileLock::try_acquire(lock_path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  check_lock_waits_for_its_holder(lock_path, **first);

  auto third = FileLock::try_acquire(lock_path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  EXPECT_TRUE(fs::exists(lock_path));
}

TEST_F(FilesTest, LockInAMissingFolderFailsWithContext) {
  auto r = FileLock::try_acquire(dir_ / "missing" / "x.lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create " + (dir_ / "missing" / "x.lock").string());
  EXPECT_TRUE(is_not_found(r.error()));
}

}  // namespace
}  // namespace vq::platform
