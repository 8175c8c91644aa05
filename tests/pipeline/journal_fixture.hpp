// Helpers of the journal, journal reader and session key tests: a temporary directory, envelopes,
// raw file access and file operations that fail on request.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include "pipeline/journal.hpp"
#include "pipeline/journal_reader.hpp"
#include "platform/files.hpp"
#include "schema/envelope.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vq::pipeline::testing {

namespace fs = std::filesystem;

using TempDir = testkit::TempDir;

inline schema::Envelope envelope(int n, std::size_t pad = 0) {
  schema::Envelope e;
  e.session = "ses_test";
  e.source = "claude-code";
  e.surface = schema::Surface::Hook;
  e.received_at = time::Instant{1700000000 + n, 0};
  e.payload = json::Value::object();
  e.payload["n"] = n;
  if (pad > 0) e.payload["pad"] = std::string(pad, 'x');
  return e;
}

// The records of `j` from `seq` (at least the first after its base) to the last, read back as
// the program reads a journal: through a JournalReader of its own, as the upload does.
inline Result<std::vector<schema::JournalRecord>> records_from(const Journal& j,
                                                               std::uint64_t seq = 0) {
  VQ_ASSIGN(JournalReader reader, JournalReader::open(j.path()));
  VQ_TRY(reader.seek(seq));
  std::vector<schema::JournalRecord> out;
  for (;;) {
    VQ_ASSIGN(std::optional<JournalLine> line, reader.next_line());
    if (!line) return out;
    VQ_ASSIGN(schema::JournalRecord record, schema::JournalRecord::from_json_text(line->text));
    out.push_back(std::move(record));
  }
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void append_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

inline unsigned mode_of(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec) return 0;
  return static_cast<unsigned>(st.permissions() & fs::perms::all);
}

enum class Op {
  CreateDirs,
  Open,
  Write,
  Read,
  Seek,
  Sync,
  Truncate,
  SyncDir,
  FileSize,
  Exists,
  Rename,
  Link,
  Remove,
  TryLock,
  LinkInfo,
  ListDir,
  OpenRegular,
  TryLockOpen,
};

// The machine's file operations, except that chosen calls fail. `fail(op, errno, times, skip)`
// lets `skip` calls of `op` through and then fails the next `times` of them. A failing write
// may first write part of its data (`partial_writes`), as a full disk does.
class FaultyFiles : public testkit::ForwardingFileOps {
 public:
  struct Rule {
    int code = 0;
    int skip = 0;
    int times = 0;
  };

  void fail(Op op, int code, int times = 1, int skip = 0) { rules_[op] = Rule{code, skip, times}; }
  void heal(Op op) { rules_.erase(op); }
  int calls(Op op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  bool partial_writes = false;
  // Runs before every call, with the call's kind.
  std::function<void(Op)> before;

  Result<void> create_directories(const fs::path& dir, unsigned mode) override {
    VQ_TRY(step(Op::CreateDirs));
    return ForwardingFileOps::create_directories(dir, mode);
  }
  Result<platform::File> open(const fs::path& path, platform::OpenMode how) override {
    VQ_TRY(step(Op::Open));
    return ForwardingFileOps::open(path, how);
  }
  // Creating a file is one more way of opening it.
  Result<platform::File> create(const fs::path& path, platform::CreateMode how,
                                unsigned mode) override {
    VQ_TRY(step(Op::Open));
    return ForwardingFileOps::create(path, how, mode);
  }
  Result<std::size_t> write(platform::File& file, std::string_view bytes) override {
    if (auto s = step(Op::Write); !s) {
      if (partial_writes && bytes.size() > 1) {
        (void)ForwardingFileOps::write(file, bytes.substr(0, bytes.size() / 2));
      }
      return std::move(s).error();
    }
    return ForwardingFileOps::write(file, bytes);
  }
  Result<std::size_t> read(platform::File& file, char* data, std::size_t size) override {
    VQ_TRY(step(Op::Read));
    return ForwardingFileOps::read(file, data, size);
  }
  Result<void> seek(platform::File& file, std::uint64_t offset) override {
    VQ_TRY(step(Op::Seek));
    return ForwardingFileOps::seek(file, offset);
  }
  Result<void> sync(platform::File& file) override {
    VQ_TRY(step(Op::Sync));
    return ForwardingFileOps::sync(file);
  }
  Result<void> truncate(platform::File& file, std::uint64_t size) override {
    VQ_TRY(step(Op::Truncate));
    return ForwardingFileOps::truncate(file, size);
  }
  Result<void> sync_directory(const fs::path& dir) override {
    VQ_TRY(step(Op::SyncDir));
    return ForwardingFileOps::sync_directory(dir);
  }
  Result<std::uint64_t> file_size(const fs::path& path) override {
    VQ_TRY(step(Op::FileSize));
    return ForwardingFileOps::file_size(path);
  }
  Result<bool> exists(const fs::path& path) override {
    VQ_TRY(step(Op::Exists));
    return ForwardingFileOps::exists(path);
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    VQ_TRY(step(Op::Rename));
    return ForwardingFileOps::rename(from, to);
  }
  Result<void> link(const fs::path& from, const fs::path& to) override {
    VQ_TRY(step(Op::Link));
    return ForwardingFileOps::link(from, to);
  }
  Result<void> remove(const fs::path& path) override {
    VQ_TRY(step(Op::Remove));
    return ForwardingFileOps::remove(path);
  }
  Result<std::optional<platform::FileLock>> try_lock(const fs::path& path) override {
    VQ_TRY(step(Op::TryLock));
    return ForwardingFileOps::try_lock(path);
  }
  Result<platform::FileInfo> link_info(const fs::path& path) override {
    VQ_TRY(step(Op::LinkInfo));
    return ForwardingFileOps::link_info(path);
  }
  Result<std::vector<platform::DirEntry>> list_directory(const fs::path& dir) override {
    VQ_TRY(step(Op::ListDir));
    return ForwardingFileOps::list_directory(dir);
  }
  Result<std::optional<platform::File>> open_regular(const fs::path& path) override {
    VQ_TRY(step(Op::OpenRegular));
    return ForwardingFileOps::open_regular(path);
  }
  Result<bool> try_lock_open(platform::File& file) override {
    VQ_TRY(step(Op::TryLockOpen));
    return ForwardingFileOps::try_lock_open(file);
  }

 private:
  Result<void> step(Op op) {
    ++calls_[op];
    if (before) before(op);
    auto it = rules_.find(op);
    if (it == rules_.end()) return ok();
    Rule& r = it->second;
    if (r.skip > 0) {
      --r.skip;
      return ok();
    }
    if (r.times == 0) return ok();
    --r.times;
    return platform::io_error(r.code);
  }

  std::map<Op, Rule> rules_;
  std::map<Op, int> calls_;
};

}  // namespace vq::pipeline::testing
