#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

Error io_error(int code) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error::with(IoError{code}, std::string(text) + " (os error " + std::to_string(code) + ")");
}

int io_error_code(const Error& error) {
  const IoError* e = error.find<IoError>();
  return e ? e->code : 0;
}

bool is_not_found(const Error& error) {
  return io_error_code(error) == ENOENT;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error last_error() {
  return io_error(errno);
}

class PosixFileOps final : public FileOps {
 public:
  Result<void> create_directories(const fs::path& dir, unsigned mode) override {
    if (dir.empty()) return ok();
    // Walk down from the root so every directory this call creates gets `mode`.
    fs::path prefix;
    for (const fs::path& part : dir) {
      prefix /= part;
      if (part.empty() || part == prefix.root_path()) continue;
      if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
      int err = errno;
      if (err != EEXIST) return io_error(err);
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return last_error();
      if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR);
    }
    return ok();
  }

  Result<File> create(const fs::path& path, CreateMode how, unsigned mode) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    flags |= how == CreateMode::kExclusive ? O_EXCL : O_TRUNC;
    return open_fd(path, flags, mode);
  }

  Result<File> open(const fs::path& path, OpenMode how) override {
    const int flags = how == OpenMode::kRead ? O_RDONLY : O_RDWR | O_APPEND | O_CREAT;
    return open_fd(path, flags | O_CLOEXEC, kPrivateFileMode);
  }

  Result<std::size_t> write(File& file, std::string_view bytes) override {
    for (;;) {
      ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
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

  Result<void> truncate(File& file, std::uint64_t size) override {
    int rc;
    do {
      rc = ::ftruncate(file.fd(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    return ok();
  }

  Result<FileStatus> status(File& file) override {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return last_error();
    FileStatus out;
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.mode = st.st_mode & 07777;
    out.mtime = st.st_mtim.tv_sec;
    return out;
  }

  Result<void> sync(File& file) override {
    if (::fsync(file.fd()) != 0) return last_error();
    return ok();
  }

  Result<void> close(File& file) override {
    int fd = file.release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
    return ok();
  }

  Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return ok();
  }

  Result<void> link(const fs::path& from, const fs::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    return ok();
  }

  Result<void> remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return ok();
  }

  Result<void> sync_directory(const fs::path& dir) override {
    const fs::path& d = dir.empty() ? fs::path(".") : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    File guard(fd);
    if (::fsync(fd) != 0) return last_error();
    return ok();
  }

  Result<std::uint64_t> file_size(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<bool> exists(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return last_error();
  }

  Result<std::optional<FileLock>> try_lock(const fs::path& path) override {
    return FileLock::try_acquire(path);
  }

 private:
  static Result<File> open_fd(const fs::path& path, int flags, unsigned mode) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    return File(fd);
  }
};

// How many temporary names one write tries before giving up on a folder full of others' files.
constexpr int kTempNameAttempts = 100;

}  // namespace

FileOps& real_file_ops() {
  static PosixFileOps ops;
  return ops;
}

fs::path atomic_temp_path(const fs::path& target, std::uint64_t serial, std::string_view suffix) {
  fs::path tmp = target;
  tmp += "." + std::string(suffix) + std::to_string(::getpid()) + "-" + std::to_string(serial);
  return tmp;
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, unsigned mode,
                          FileOps& ops) {
  AtomicWrite how;
  how.mode = mode;
  return write_atomic(target, bytes, how, ops);
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how,
                          FileOps& ops) {
  const fs::path parent = target.parent_path();
  if (how.create_parents && !parent.empty()) {
    auto made = ops.create_directories(parent, kPrivateDirMode);
    if (!made) return std::move(made).error().context("create " + parent.string());
  }
  unsigned mode = how.mode;
  bool exact_mode = false;
  if (how.keep_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      exact_mode = true;
    }
  }

  // Every write gets a name of its own, created exclusively so it is born with `mode` and no
  // planted link is followed. A file already at a name may be another writer's live one (a
  // process of another pid namespace, a pid reused after a crash): it is left alone and the
  // next name tried.
  static std::atomic<std::uint64_t> serial{0};
  fs::path tmp;
  std::optional<Result<File>> created;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    tmp = atomic_temp_path(target, serial++, how.temp_suffix);
    created = ops.create(tmp, CreateMode::kExclusive, mode);
    if (*created || io_error_code(created->error()) != EEXIST) break;
  }
  if (!*created) return std::move(*created).error().context("write " + tmp.string());
  File file = std::move(*created).value();

  auto fail = [&](Error error) -> Result<void> {
    file = File();
    (void)ops.remove(tmp);
    return error;
  };
  auto write_failed = [&](Error error) -> Result<void> {
    if (how.label_write_failures) error.context("write " + tmp.string());
    return fail(std::move(error));
  };
  // The creation mode went through the umask; a kept mode must come out exactly as it was.
  if (exact_mode && ::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) {
    return write_failed(last_error());
  }
  if (auto r = write_all(ops, file, bytes); !r) return write_failed(std::move(r).error());
  if (auto r = ops.sync(file); !r) return write_failed(std::move(r).error());
  if (auto r = ops.close(file); !r) return write_failed(std::move(r).error());
  if (auto r = ops.rename(tmp, target); !r) {
    return fail(std::move(r).error().context("rename to " + target.string()));
  }
  if (auto r = ops.sync_directory(parent); !r) {
    return std::move(r).error().context("sync " + (parent.empty() ? "." : parent.string()));
  }
  return ok();
}

Result<File> create_owner_only(const fs::path& path, unsigned mode, FileOps& ops) {
  auto created = ops.create(path, CreateMode::kExclusive, mode);
  if (!created) return std::move(created).error().context("create " + path.string());
  return created;
}

Result<void> create_private_dirs(const fs::path& dir, FileOps& ops) {
  auto made = ops.create_directories(dir, kPrivateDirMode);
  if (!made) return std::move(made).error().context("create " + dir.string());
  return ok();
}

Result<std::string> read_file(const fs::path& path, FileOps& ops) {
  VQ_ASSIGN(File file, ops.open(path, OpenMode::kRead));
  VQ_ASSIGN(FileStatus st, ops.status(file));
  if (st.directory) return io_error(EISDIR);
  return read_rest(ops, file);
}

Result<OutputPath> inspect_output_path(const fs::path& path) {
  OutputPath out;
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) return last_error();
    out.file = path;
    return out;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return last_error();
    out.kind = OutputPath::Kind::Refused;
    out.what = "a link to nothing";
    return out;
  }
  const bool through_link = S_ISLNK(link.st_mode);
  if (S_ISREG(st.st_mode)) {
    // A link to this process's own standard output (/dev/stdout when it is a file) is written
    // through that descriptor, so the file keeps what the shell opened it with (an append).
    struct stat standard {};
    if (through_link && ::fstat(STDOUT_FILENO, &standard) == 0 && standard.st_dev == st.st_dev &&
        standard.st_ino == st.st_ino) {
      out.kind = OutputPath::Kind::StandardOutput;
      return out;
    }
    std::error_code ec;
    out.file = through_link ? fs::canonical(path, ec) : path;
    if (ec) return io_error(ec.value());
    out.kind = OutputPath::Kind::Regular;
    out.mode = st.st_mode & 07777;
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.kind = OutputPath::Kind::Directory;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    out.kind = OutputPath::Kind::Stream;
  } else {
    out.kind = OutputPath::Kind::Refused;
    out.what = S_ISBLK(st.st_mode)    ? "a block device"
               : S_ISSOCK(st.st_mode) ? "a socket"
                                      : "not a file";
  }
  return out;
}

Result<File> open_stream_for_writing(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return File(fd);
}

Result<std::optional<File>> open_regular(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return std::optional<File>();
    return io_error(errno);
  }
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return std::optional<File>();
  return std::optional<File>(std::move(file));
}

Result<void> write_all(FileOps& ops, File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    VQ_ASSIGN(std::size_t n, ops.write(file, bytes));
    // No progress would loop for ever.
    if (n == 0) return Error::with(IoError{EIO}, "failed to write whole buffer");
    bytes.remove_prefix(n);
  }
  return ok();
}

Result<std::string> read_rest(FileOps& ops, File& file) {
  std::string out;
  std::size_t chunk = 64 * 1024;
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + chunk);
    VQ_ASSIGN(std::size_t n, ops.read(file, out.data() + old, chunk));
    out.resize(old + n);
    if (n == 0) return out;
    if (chunk < (std::size_t{1} << 20)) chunk *= 2;
  }
}

namespace {

Result<File> open_lock_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                static_cast<mode_t>(kPrivateFileMode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error().context("create " + path.string());
  return File(fd);
}

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& path) {
  VQ_ASSIGN(File file, open_lock_file(path));
  while (::flock(file.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return last_error().context("lock " + path.string());
  }
  return FileLock(std::move(file), path);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
  VQ_ASSIGN(File file, open_lock_file(path));
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return last_error().context("lock " + path.string());
  }
  return std::optional<FileLock>(FileLock(std::move(file), path));
}

}  // namespace vq::platform
