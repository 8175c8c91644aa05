#include "platform/file_info.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/files_os.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::kSymlink;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return info;
}

}  // namespace

Result<FileInfo> file_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error(errno);
  return info_of(st);
}

Result<FileInfo> link_info(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
  return info_of(st);
}

Result<fs::path> read_link(const fs::path& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return io_error(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return fs::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

Result<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return io_error(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

fs::path ordinary_path(const fs::path& path) {
  return path;
}

std::optional<std::string> path_form_problem(const fs::path&) {
  return std::nullopt;
}

Result<fs::path> long_path_name(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
  return path;
}

Result<fs::path> short_path_name(const fs::path& path) {
  return long_path_name(path);
}

Result<std::optional<fs::path>> remove_program_file(const fs::path& exe) {
  // A running program's file goes like any other: the program keeps what it mapped.
  if (::unlink(exe.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return std::optional<fs::path>();
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

FileOwner owner_of_uid(unsigned uid) {
  FileOwner owner;
  owner.is_us = uid == ::geteuid();
  owner.is_system = uid == 0;
  owner.name = std::to_string(uid);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    owner.name = found->pw_name;
  }
  return owner;
}

Result<FileOwner> owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
  return owner_of_uid(st.st_uid);
}

Result<PathLook> look_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
  PathLook look;
  look.kind = info_of(st).kind;
  look.owner = owner_of_uid(st.st_uid);
  if ((st.st_mode & 022) != 0) look.open_mode = st.st_mode & 07777;
  return look;
}

Result<std::optional<std::string>> shared_folder_distrust(const fs::path& path) {
  using Why = std::optional<std::string>;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error(errno);
  if (!S_ISDIR(st.st_mode)) return Why("is not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    // The owner of a folder may rename what is in it, sticky or not.
    VQ_ASSIGN(fs::path real, real_path(path));
    VQ_ASSIGN(FileOwner owner, owner_of(real));
    return Why("belongs to user " + owner.name + ", who may rename what is in it");
  }
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Why(std::string("may be written by other users (mode ") + octal + ") and is not sticky");
  }
  return Why();
}

Result<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileId> file_id(File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return io_error(errno);
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileId> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error(errno);
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<bool> is_private_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Result<void> close_folder_to_others(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  File folder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error(errno);
  if ((st.st_mode & 022) == 0) return ok();
  if (::fchmod(fd, st.st_mode & 07755) != 0) return io_error(errno);
  return ok();
}

Result<void> create_private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0) return io_error(errno);
  return ok();
}

Result<void> make_executable(const fs::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) return io_error(errno);
  return ok();
}

Result<bool> try_lock(File& file) {
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return io_error(errno);
  }
}

bool is_same_file(File& file, const fs::path& path) {
  struct stat opened {
  }, named{};
  return ::fstat(file.fd(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

Error io_error(const std::error_code& ec) {
  return io_error(ec.value());
}

}  // namespace vq::platform
