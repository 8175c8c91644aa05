// JournalFiles over the POSIX calls. Descriptors are opened close-on-exec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pipeline/journal_files.hpp"

namespace vq::pipeline {
namespace {

using platform::File;
using platform::io_error;

Error last_error() {
  return io_error(errno);
}

class PosixJournalFiles final : public JournalFiles {
 public:
  Result<void> create_dirs(const std::filesystem::path& dir) override {
    return platform::real_file_ops().create_directories(dir, platform::kPrivateDirMode);
  }

  Result<File> open(const std::filesystem::path& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kAppendCreate:
        flags |= O_RDWR | O_APPEND | O_CREAT;
        break;
      case OpenMode::kCreateNew:
        flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
      case OpenMode::kCreateTrunc:
        flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, static_cast<mode_t>(platform::kPrivateFileMode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    return File(fd);
  }

  Result<std::size_t> write(File& file, const char* data, std::size_t size) override {
    for (;;) {
      ssize_t n = ::write(file.fd(), data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  Result<std::size_t> read(File& file, char* data, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(file.fd(), data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  Result<void> seek(File& file, std::uint64_t offset) override {
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
    return ok();
  }

  Result<void> sync(File& file) override {
    if (::fsync(file.fd()) != 0) return last_error();
    return ok();
  }

  Result<void> truncate(File& file, std::uint64_t size) override {
    int rc;
    do {
      rc = ::ftruncate(file.fd(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    return ok();
  }

  Result<void> sync_dir(const std::filesystem::path& dir) override {
    return platform::real_file_ops().sync_directory(dir.empty() ? "." : dir);
  }

  Result<std::uint64_t> file_size(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<bool> exists(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return last_error();
  }

  Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return ok();
  }

  Result<void> link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    return ok();
  }

  Result<void> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return ok();
  }

  Result<std::optional<platform::FileLock>> try_lock(const std::filesystem::path& path) override {
    return platform::FileLock::try_acquire(path);
  }
};

}  // namespace

JournalFiles& real_journal_files() {
  static PosixJournalFiles files;
  return files;
}

}  // namespace vq::pipeline
