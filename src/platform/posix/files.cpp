#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/files_os.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

Error io_error(int code) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error::with(IoError{code}, std::string(text) + " (os error " + std::to_string(code) + ")");
}

void close_descriptor(int fd) {
  ::close(fd);
}

namespace {

Error last_error() {
  return io_error(errno);
}

// What a path holds that is neither a regular file nor a folder.
const char* kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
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
    return open_checked(path, flags, mode, false);
  }

  Result<File> open(const fs::path& path, OpenMode how) override {
    if (how == OpenMode::kRead) return open_checked(path, O_RDONLY | O_CLOEXEC, 0, true);
    if (how == OpenMode::kReadOwn) {
      return open_checked(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0, true);
    }
    if (how == OpenMode::kReadAny) return open_fd(path, O_RDONLY | O_CLOEXEC, kPrivateFileMode);
    return open_checked(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        kPrivateFileMode, false);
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

  Result<void> remove_directory(const fs::path& dir) override {
    if (::rmdir(dir.c_str()) != 0) return last_error();
    return ok();
  }

  Result<std::vector<DirEntry>> list_directory(const fs::path& dir) override {
    // O_NOFOLLOW: a link where the folder was is refused (ELOOP), never listed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Linux answers a link with ENOTDIR when O_DIRECTORY is given too.
      struct stat st {};
      if (err == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return io_error(ELOOP);
      }
      return io_error(err);
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      const int err = errno;
      ::close(fd);
      return io_error(err);
    }
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(stream);
      if (e == nullptr) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISLNK(st.st_mode)   ? DT_LNK
                 : S_ISDIR(st.st_mode) ? DT_DIR
                 : S_ISREG(st.st_mode) ? DT_REG
                                       : DT_UNKNOWN;
        }
      }
      const FileKind kind = type == DT_LNK   ? FileKind::kSymlink
                            : type == DT_DIR ? FileKind::kDirectory
                            : type == DT_REG ? FileKind::kRegular
                                             : FileKind::kOther;
      out.push_back(DirEntry{fs::path(std::string(name)), kind});
    }
    const int err = errno;
    ::closedir(stream);
    if (err != 0) return io_error(err);
    return out;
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

  // Opening a FIFO without O_NONBLOCK waits for the other end, and one opened for reading and
  // writing waits at its first read; with it the open returns at once (or fails, for a FIFO
  // nobody reads), the type is checked on the descriptor itself, and a file that passes is used
  // as usual again. Folders pass only where `folders` says (a read of one fails as it should).
  static Result<File> open_checked(const fs::path& path, int flags, unsigned mode, bool folders) {
    VQ_ASSIGN(File file, open_fd(path, flags | O_NONBLOCK, mode));
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode) && !(folders && S_ISDIR(st.st_mode)))
      return not_regular_file(kind_text(st.st_mode));
    const int now = ::fcntl(file.fd(), F_GETFL);
    if (now < 0 || ::fcntl(file.fd(), F_SETFL, now & ~O_NONBLOCK) != 0) return last_error();
    return file;
  }
};

}  // namespace

FileOps& real_file_ops() {
  static PosixFileOps ops;
  return ops;
}

std::optional<unsigned> regular_file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

Result<void> set_file_mode(File& file, unsigned mode) {
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return last_error();
  return ok();
}

Result<OutputPath> inspect_output_path(const fs::path& path) {
  OutputPath out;
  // A folder on the way that is another user's link decides where the file goes: nothing is
  // written there, whatever is at the name.
  if (auto owner = foreign_link_above(path)) {
    out.kind = OutputPath::Kind::Refused;
    out.what = "reached through a link that belongs to user " + *owner;
    return out;
  }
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
  if (through_link) {
    // A link another user may change (planted in a shared folder) is never written through:
    // it could lead to any file of this user's.
    if (auto owner = foreign_link_owner(path)) {
      out.kind = OutputPath::Kind::Refused;
      out.what = "a link that belongs to user " + *owner;
      return out;
    }
  }
  // Another user's file, FIFO or device at the name is theirs to read and change, however far
  // the folder lets this user replace it: the output never goes into it, and a file put in its
  // place would carry their mode.
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const FileOwner owner = owner_of_uid(st.st_uid);
    if (!owner.is_us && !owner.is_system) {
      out.kind = OutputPath::Kind::Refused;
      out.what = std::string(S_ISREG(st.st_mode) ? "a file" : kind_text(st.st_mode)) +
                 " that belongs to user " + owner.name;
      return out;
    }
  }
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
    // The link resolved above is the one whose owner was asked, not one put in its place since.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != link.st_dev ||
        again.st_ino != link.st_ino) {
      out = OutputPath{};
      out.kind = OutputPath::Kind::Refused;
      out.what = "a link that changed while it was followed";
      return out;
    }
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
    out.what = kind_text(st.st_mode);
  }
  return out;
}

Result<File> open_stream_for_writing(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  File file(fd);
  // What was opened is what was looked at, not another user's put at the name since.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  const FileOwner owner = owner_of_uid(st.st_uid);
  if (!(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) || (!owner.is_us && !owner.is_system))
    return Error("what is at the name changed while it was opened");
  return file;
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

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
  VQ_ASSIGN(File file, open_lock_file(path));
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return last_error().context("lock " + path.string());
  }
  return std::optional<FileLock>(FileLock(std::move(file), path));
}

}  // namespace vq::platform
