// Held folders on POSIX systems: a descriptor of each, every step relative to one (openat,
// mkdirat, unlinkat, renameat), no link followed.
#include "platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/files_os.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

namespace folder_cpp {
namespace {

FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileId> id_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error(errno);
  return id_of(st);
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Opens the folder `name` in `dir` without following a link: ELOOP for a link (Linux answers
// ENOTDIR when O_DIRECTORY is given too). A folder this user may pass through but not list (a
// home of mode 0711) is held for the walk alone.
Result<int> open_in(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#if defined(O_PATH)
  if (fd < 0 && errno == EACCES)
    fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return io_error(ELOOP);
  }
  return io_error(err);
}

// The names in the open folder `dir` ("." and ".." left out).
Result<std::vector<std::string>> names_in(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return io_error(errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return io_error(err);
  }
  // The copy shares the position of `dir`: a listing starts from the beginning.
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return io_error(err);
  return names;
}

// Opens the folder `below` (names under `dir`) in one call where the system resolves a path
// beneath a folder and refuses every link on the way; -1 where it cannot, or when the path is too
// long for one call, so that the caller takes the names one by one.
int open_beneath(int dir, const fs::path& below) {
#if defined(__linux__) && defined(SYS_openat2)
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, below.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)dir;
  (void)below;
#endif
  return -1;
}

Result<void> empty_folder(int dir) {
  VQ_ASSIGN(const std::vector<std::string> names, names_in(dir));
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return io_error(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      auto child = open_in(dir, name.c_str());
      if (!child) {
        if (is_not_found(child.error())) continue;
        return std::move(child).error();
      }
      File held(*child);
      // A folder unpacked without the owner's write right still gives up what is in it.
      if ((st.st_mode & S_IWUSR) == 0) (void)::fchmod(held.fd(), (st.st_mode & 07777) | S_IRWXU);
      VQ_TRY(empty_folder(held.fd()));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return io_error(errno);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return io_error(errno);
    }
  }
  return ok();
}

}  // namespace
}  // namespace folder_cpp

Folder::Folder(Folder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), id_(other.id_) {
  other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
    path_ = std::move(other.path_);
    id_ = other.id_;
  }
  return *this;
}

bool Folder::is_open() const {
  return fd_ >= 0;
}

void Folder::close() {
  if (fd_ >= 0) close_descriptor(fd_);
  fd_ = -1;
}

Result<Folder> Folder::root_of(const fs::path& path) {
  const fs::path root = path.root_path().empty() ? fs::path("/") : path.root_path();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  Folder out;
  out.fd_ = fd;
  out.path_ = root;
  VQ_ASSIGN(out.id_, folder_cpp::id_of_fd(fd));
  return out;
}

Result<Folder> Folder::open(const fs::path& name) const {
  VQ_ASSIGN(const int fd, folder_cpp::open_in(fd_, name.c_str()));
  Folder out;
  out.fd_ = fd;
  out.path_ = path_ / name;
  VQ_ASSIGN(out.id_, folder_cpp::id_of_fd(fd));
  return out;
}

Result<Folder> Folder::open_below(const fs::path& below) const {
  if (const int fd = folder_cpp::open_beneath(fd_, below); fd >= 0) {
    Folder out;
    out.fd_ = fd;
    out.path_ = path_ / below;
    VQ_ASSIGN(out.id_, folder_cpp::id_of_fd(fd));
    return out;
  }
  // Name by name, each opened in the one before it and that one let go: the error met on the
  // way is the answer (a link, a name that is gone, one too long).
  Folder at;
  const Folder* from = this;
  for (const fs::path& part : below) {
    if (part.empty() || part == ".") continue;
    VQ_ASSIGN(Folder next, from->open(part));
    at = std::move(next);
    from = &at;
  }
  if (!at.is_open()) return open(".");
  at.path_ = path_ / below;
  return at;
}

Result<std::vector<DirEntry>> Folder::entries() const {
  VQ_ASSIGN(const std::vector<std::string> names, folder_cpp::names_in(fd_));
  std::vector<DirEntry> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return io_error(errno);
    }
    const FileKind kind = S_ISLNK(st.st_mode)   ? FileKind::kSymlink
                          : S_ISDIR(st.st_mode) ? FileKind::kDirectory
                          : S_ISREG(st.st_mode) ? FileKind::kRegular
                                                : FileKind::kOther;
    out.push_back(DirEntry{name, kind});
  }
  return out;
}

Result<Folder> Folder::make(const fs::path& name, unsigned mode) const {
  if (::mkdirat(fd_, name.c_str(), static_cast<mode_t>(mode)) != 0) return io_error(errno);
  return open(name);
}

fs::path Folder::bound_path() const {
  // The entry of the descriptor leads to the folder itself, wherever it now is; checked, since
  // a system without /proc has none. The entry is a link: "/." after it makes the path the
  // folder's own, so a step that does not follow a link at its last name (O_NOFOLLOW, lstat)
  // takes it as the folder.
  const fs::path bound = "/proc/self/fd/" + std::to_string(fd_) + "/.";  // path-text: ASCII
  struct stat st {};
  if (fd_ >= 0 && ::stat(bound.c_str(), &st) == 0 && folder_cpp::id_of(st) == id_) return bound;
  return path_;
}

Result<std::optional<std::string>> Folder::distrust() const {
  using Why = std::optional<std::string>;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_error(errno);
  if (!S_ISDIR(st.st_mode)) return Why("is not a folder");
  const FileOwner owner = owner_of_uid(st.st_uid);
  if (!owner.is_us) return Why("belongs to user " + owner.name + ", not to you");
  if ((st.st_mode & 022) != 0) {
    return Why("may be written by other users (mode " + folder_cpp::octal(st.st_mode) + ")");
  }
  return Why();
}

Result<std::optional<std::string>> Folder::rename_distrust() const {
  using Why = std::optional<std::string>;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_error(errno);
  if (!S_ISDIR(st.st_mode)) return Why("is not a folder");
  const FileOwner owner = owner_of_uid(st.st_uid);
  // The owner of a folder may rename what is in it, sticky or not.
  if (!owner.is_us && !owner.is_system) {
    return Why("belongs to user " + owner.name + ", who may rename what is in it");
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Why("may be written by other users (mode " + folder_cpp::octal(st.st_mode) +
               ") and is not sticky");
  }
  return Why();
}

Result<FileId> Folder::entry_id(const fs::path& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_error(errno);
  return folder_cpp::id_of(st);
}

Result<void> Folder::remove_contents() const {
  return folder_cpp::empty_folder(fd_);
}

Result<void> Folder::remove_empty(const fs::path& name) const {
  if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) return io_error(errno);
  return ok();
}

Result<void> Folder::move(const fs::path& name, const Folder& into, const fs::path& to) const {
  if (::renameat(fd_, name.c_str(), into.fd_, to.c_str()) != 0) return io_error(errno);
  return ok();
}

Result<void> Folder::close_to_others() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return io_error(errno);
  if ((st.st_mode & 022) == 0) return ok();
  if (::fchmod(fd_, st.st_mode & 07755) != 0) return io_error(errno);
  return ok();
}

}  // namespace vq::platform
