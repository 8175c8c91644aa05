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
    int fd;
    do {
      fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    return File(fd);
  }

  Result<void> write_all(File& file, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return Error("failed to write whole buffer");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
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

  Result<void> sync_directory(const fs::path& dir) override {
    const fs::path& d = dir.empty() ? fs::path(".") : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    File guard(fd);
    if (::fsync(fd) != 0) return last_error();
    return ok();
  }

  Result<void> remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return ok();
  }

  Result<std::string> read_file(const fs::path& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    File guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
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
  if (auto r = ops.write_all(file, bytes); !r) return write_failed(std::move(r).error());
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
  return ops.read_file(path);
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
