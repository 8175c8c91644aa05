// The file operations of the journal, its reader and the session key, behind an interface so a
// test can make any single step fail (a write, a flush, a cut, a link) without touching the
// machine. The real implementation is `real_journal_files()`. Failures are bare OS errors made
// by `platform::io_error`, so callers can ask for the error number with
// `platform::io_error_code` and add their own context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace vq::pipeline {

enum class OpenMode {
  kRead,          // read only
  kAppendCreate,  // read and append; created 0600 when missing
  kCreateNew,     // write only; created 0600, failing with EEXIST when the path exists
  kCreateTrunc,   // write only; created 0600 or emptied
};

class JournalFiles {
 public:
  virtual ~JournalFiles() = default;

  // Creates `dir` and every missing parent, 0700.
  virtual Result<void> create_dirs(const std::filesystem::path& dir) = 0;
  virtual Result<platform::File> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // One write call; it may write fewer bytes than asked (interrupted calls are repeated).
  virtual Result<std::size_t> write(platform::File& file, const char* data, std::size_t size) = 0;
  // One read call; 0 at the end of the file.
  virtual Result<std::size_t> read(platform::File& file, char* data, std::size_t size) = 0;
  virtual Result<void> seek(platform::File& file, std::uint64_t offset) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual Result<void> sync(platform::File& file) = 0;
  virtual Result<void> truncate(platform::File& file, std::uint64_t size) = 0;
  // Flushes a directory's entries to the disk.
  virtual Result<void> sync_dir(const std::filesystem::path& dir) = 0;
  // The length of the file at `path`; a missing file fails with ENOENT like any other failure.
  virtual Result<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // Whether anything, a dangling link included, is at `path`; failures other than "not found"
  // are errors.
  virtual Result<bool> exists(const std::filesystem::path& path) = 0;
  // Renames `from` over `to`, replacing it.
  virtual Result<void> rename(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  // Gives `from` the second name `to`; fails with EEXIST when `to` exists, so it never replaces.
  virtual Result<void> link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual Result<void> remove(const std::filesystem::path& path) = 0;
  // Takes the exclusive lock of a lock file when it is free; none when another holder has it.
  virtual Result<std::optional<platform::FileLock>> try_lock(const std::filesystem::path& path) = 0;
};

// The operations of this machine's file system.
JournalFiles& real_journal_files();

// Writes every byte, continuing after short writes.
Result<void> write_all(JournalFiles& files, platform::File& file, const char* data,
                       std::size_t size);
// Reads the rest of the file.
Result<std::string> read_rest(JournalFiles& files, platform::File& file);

}  // namespace vq::pipeline
