// Files on Windows. A File holds a C runtime descriptor over a system handle, so descriptors mean
// the same to callers on both systems. Handles are opened without inheritance (nothing leaks
// into child processes) and shared for reading, writing and deletion, so that a file open here
// can still be renamed over or deleted, as on POSIX systems. Private files and folders (modes
// without group or other rights) get a security descriptor that lets the user alone in.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/files_os.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {

namespace fs = std::filesystem;
using win32::attributes_for_mode;
using win32::handle_of;
using win32::kShareAll;
using win32::last_error;
using win32::long_form;

Error io_error(int code) {
  return Error::with(IoError{code},
                     std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

void close_descriptor(int fd) {
  ::_close(fd);
}

namespace {

// How long a replacement waits for a target held open elsewhere: 100 times 20 ms.
constexpr int kRenameAttempts = 100;
constexpr DWORD kRenamePauseMs = 20;

bool is_directory_attr(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens `path` with CreateFileW; a symbolic link (any reparse point) is opened itself and
// refused with ELOOP, as O_NOFOLLOW does.
Result<win32::Handle> open_handle(const fs::path& path, DWORD access, DWORD disposition,
                                  SECURITY_ATTRIBUTES* security, DWORD flags = 0) {
  HANDLE h = ::CreateFileW(long_form(path).c_str(), access, kShareAll, security, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  win32::Handle owned(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return io_error(ELOOP);
  }
  return owned;
}

class WinFileOps final : public FileOps {
 public:
  Result<void> create_directories(const fs::path& dir, unsigned mode) override {
    if (dir.empty()) return ok();
    // Walk down from the root so every directory this call creates gets `mode`.
    fs::path prefix;
    for (const fs::path& part : dir) {
      prefix /= part;
      if (part.empty() || prefix == prefix.root_path() || part == prefix.root_name() ||
          part == prefix.root_directory()) {
        continue;
      }
      const std::wstring name = long_form(prefix);
      if (::CreateDirectoryW(name.c_str(), attributes_for_mode(mode))) continue;
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
        return win32::system_error(err);
      }
      const DWORD attributes = ::GetFileAttributesW(name.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return win32::system_error(err);
      if (!is_directory_attr(attributes)) return io_error(ENOTDIR);
    }
    return ok();
  }

  Result<File> create(const fs::path& path, CreateMode how, unsigned mode) override {
    if (how == CreateMode::kExclusive) {
      VQ_ASSIGN(win32::Handle h,
                open_handle(path, GENERIC_WRITE, CREATE_NEW, attributes_for_mode(mode)));
      return win32::adopt(h.release(), _O_WRONLY | _O_BINARY);
    }
    VQ_ASSIGN(win32::Handle h,
              open_handle(path, GENERIC_WRITE, OPEN_ALWAYS, attributes_for_mode(mode)));
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end)) {
      return last_error();
    }
    return win32::adopt(h.release(), _O_WRONLY | _O_BINARY);
  }

  Result<File> open(const fs::path& path, OpenMode how) override {
    if (how == OpenMode::kReadOwn) {
      // The reparse point itself is opened, and refused, instead of what it leads to.
      VQ_ASSIGN(win32::Handle owned, open_handle(path, GENERIC_READ, OPEN_EXISTING, nullptr,
                                                 FILE_FLAG_BACKUP_SEMANTICS));
      const DWORD type = ::GetFileType(owned.get());
      if (type == FILE_TYPE_PIPE) return not_regular_file("a pipe");
      if (type != FILE_TYPE_DISK) return not_regular_file("a device");
      return win32::adopt(owned.release(), _O_RDONLY | _O_BINARY);
    }
    if (how == OpenMode::kRead || how == OpenMode::kReadAny) {
      HANDLE h =
          ::CreateFileW(long_form(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) return last_error();
      win32::Handle owned(h);
      // A pipe or a device (a console, NUL) where a file of the program's own should be is
      // refused before anything waits on it.
      if (how == OpenMode::kRead) {
        const DWORD type = ::GetFileType(h);
        if (type == FILE_TYPE_PIPE) return not_regular_file("a pipe");
        if (type != FILE_TYPE_DISK) return not_regular_file("a device");
      }
      return win32::adopt(owned.release(), _O_RDONLY | _O_BINARY);
    }
    if (how == OpenMode::kAppendShared) {
      // Without FILE_WRITE_DATA the system puts every write at the end, whoever makes it: the
      // runtime's append flag below serves this process only, and a child that inherits the
      // handle would write from where the handle stands (the start, for a fresh one).
      VQ_ASSIGN(win32::Handle h, open_handle(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS,
                                             attributes_for_mode(kPrivateFileMode)));
      return win32::adopt(h.release(), _O_RDWR | _O_APPEND | _O_BINARY);
    }
    VQ_ASSIGN(win32::Handle h, open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                           attributes_for_mode(kPrivateFileMode)));
    // The runtime moves to the end before every write, as O_APPEND does.
    return win32::adopt(h.release(), _O_RDWR | _O_APPEND | _O_BINARY);
  }

  Result<std::size_t> write(File& file, std::string_view bytes) override {
    const unsigned size = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int n = ::_write(file.fd(), bytes.data(), size);
    if (n < 0) return io_error(errno);
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> read(File& file, char* data, std::size_t size) override {
    // ReadFile on the handle itself, not _read: the C runtime remembers a read that met the
    // end and answers every later _read with 0 until a seek, so a file that another writer
    // goes on growing (a journal being followed) would look finished for good.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_of(file), data, want, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
      return last_error();
    }
    return static_cast<std::size_t>(got);
  }

  Result<void> seek(File& file, std::uint64_t offset) override {
    if (::_lseeki64(file.fd(), static_cast<long long>(offset), SEEK_SET) < 0) {
      return io_error(errno);
    }
    return ok();
  }

  Result<void> truncate(File& file, std::uint64_t size) override {
    if (const int rc = ::_chsize_s(file.fd(), static_cast<long long>(size)); rc != 0) {
      return io_error(rc);
    }
    return ok();
  }

  Result<FileStatus> status(File& file) override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_of(file), &info)) return last_error();
    FileStatus out;
    out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.regular = !out.directory && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                  ::GetFileType(handle_of(file)) == FILE_TYPE_DISK;
    out.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // The system keeps no permission bits: a read-only file reads as 0400, others as 0600.
    out.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : 0600;
    const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime;
    // 100 ns ticks since 1601.
    out.mtime = static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
    return out;
  }

  Result<void> sync(File& file) override {
    if (!::FlushFileBuffers(handle_of(file))) return last_error();
    return ok();
  }

  Result<void> close(File& file) override {
    const int fd = file.release();
    if (fd >= 0 && ::_close(fd) != 0) return io_error(errno);
    return ok();
  }

  Result<void> rename(const fs::path& from, const fs::path& to) override {
    // A target that another program (a reader, a virus scanner) holds open cannot be replaced
    // until it lets go: such refusals are tried again for a while.
    const std::wstring source = long_form(from), target = long_form(to);
    for (int attempt = 0;; ++attempt) {
      // Write-through: the call returns once the new name is on the disk, which stands in for
      // flushing the folder.
      if (::MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return ok();
      }
      const DWORD err = ::GetLastError();
      if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) ||
          attempt == kRenameAttempts) {
        return win32::system_error(err);
      }
      ::Sleep(kRenamePauseMs);
    }
  }

  Result<void> link(const fs::path& from, const fs::path& to) override {
    if (!::CreateHardLinkW(long_form(to).c_str(), long_form(from).c_str(), nullptr)) {
      return last_error();
    }
    return ok();
  }

  Result<void> remove(const fs::path& path) override {
    const std::wstring name = long_form(path);
    if (::DeleteFileW(name.c_str())) return ok();
    const DWORD err = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win32::system_error(err);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // A link or junction to a folder is removed as a folder is, and only the link goes.
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return win32::system_error(err);
      if (!::RemoveDirectoryW(name.c_str())) return last_error();
      return ok();
    }
    // The system refuses to delete a read-only file (git makes its objects so); POSIX
    // systems ask only the folder.
    if (err != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
        !::SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      return win32::system_error(err);
    }
    if (::DeleteFileW(name.c_str())) return ok();
    const DWORD again = ::GetLastError();
    (void)::SetFileAttributesW(name.c_str(), attributes);
    return win32::system_error(again);
  }

  Result<void> remove_directory(const fs::path& dir) override {
    const std::wstring name = long_form(dir);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // RemoveDirectoryW would take a junction away; here it is a link, not a folder.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return io_error(ENOTDIR);
    }
    if (!::RemoveDirectoryW(name.c_str())) return last_error();
    return ok();
  }

  Result<std::vector<DirEntry>> list_directory(const fs::path& dir) override {
    std::wstring pattern = long_form(dir);
    const DWORD attributes = ::GetFileAttributesW(pattern.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return io_error(ELOOP);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return io_error(ENOTDIR);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> out;
    if (h == INVALID_HANDLE_VALUE) {
      // Only a drive's root lacks "." and "..", and so may hold nothing at all.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;
      return last_error();
    }
    struct Closer {
      HANDLE h;
      ~Closer() { ::FindClose(h); }
    } closer{h};
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const DWORD a = found.dwFileAttributes;
      const FileKind kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::kSymlink
                            : (a & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileKind::kDirectory
                                                                    : FileKind::kRegular;
      out.push_back(DirEntry{fs::path(std::wstring(name)), kind});
    } while (::FindNextFileW(h, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return last_error();
    return out;
  }

  // Windows flushes no folder: a rename is made durable by its write-through flag.
  Result<void> sync_directory(const fs::path&) override { return ok(); }

  Result<std::uint64_t> file_size(const fs::path& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data)) {
      return last_error();
    }
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  }

  Result<bool> exists(const fs::path& path) override {
    // The attributes of a link are its own, so a dangling one exists.
    if (::GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    return win32::system_error(err);
  }

  Result<std::optional<FileLock>> try_lock(const fs::path& path) override {
    return FileLock::try_acquire(path);
  }
};

}  // namespace

FileOps& real_file_ops() {
  static WinFileOps ops;
  return ops;
}

// Windows keeps no permission bits to carry over; a replacement gets the rights of a new file.
std::optional<unsigned> regular_file_mode(const fs::path&) {
  return std::nullopt;
}

Result<void> set_file_mode(File&, unsigned) {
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
  auto target = file_info(path);
  if (!target.ok()) {
    if (!is_not_found(target.error())) return std::move(target).error();
    if (auto link = link_info(path); link.ok()) {
      out.kind = OutputPath::Kind::Refused;
      out.what = "a link to nothing";
      return out;
    }
    out.file = path;
    return out;
  }
  // A link another user may change is never written through: it could lead to any file of
  // this user's.
  if (auto owner = is_link(path) ? foreign_link_owner(path) : std::nullopt) {
    out.kind = OutputPath::Kind::Refused;
    out.what = "a link that belongs to user " + *owner;
    return out;
  }
  switch (target->kind) {
    case FileKind::kRegular: {
      auto link = link_info(path);
      if (!link.ok()) return std::move(link).error();
      std::error_code ec;
      out.file = link->kind == FileKind::kSymlink ? fs::canonical(path, ec) : path;
      if (ec) return io_error(ec);
      // A file keeps no permission bits here, only whether it may be written.
      const DWORD attributes = ::GetFileAttributesW(long_form(out.file).c_str());
      out.mode =
          attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0
              ? 0444
              : 0666;
      out.kind = OutputPath::Kind::Regular;
      return out;
    }
    case FileKind::kDirectory:
      out.kind = OutputPath::Kind::Directory;
      return out;
    default:
      // A device (NUL, CON) or a pipe: written as it is.
      out.kind = OutputPath::Kind::Stream;
      return out;
  }
}

Result<File> open_stream_for_writing(const fs::path& path) {
  HANDLE h = ::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return win32::adopt(h, _O_WRONLY | _O_BINARY);
}

Result<std::optional<File>> open_regular(const fs::path& path) {
  // Backup semantics open a folder too, so that it is told apart rather than refused.
  auto opened = open_handle(path, GENERIC_READ, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS);
  if (!opened) {
    if (io_error_code(opened.error()) == ELOOP) return std::optional<File>();
    return std::move(opened).error();
  }
  win32::Handle h = std::move(opened).value();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return std::optional<File>();
  }
  VQ_ASSIGN(File file, win32::adopt(h.release(), _O_RDONLY | _O_BINARY));
  return std::optional<File>(std::move(file));
}

namespace {

Result<File> open_lock_file(const fs::path& path) {
  auto opened = open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                            attributes_for_mode(kPrivateFileMode));
  if (!opened) return std::move(opened).error().context("create " + path.string());
  return win32::adopt(opened->release(), _O_RDWR | _O_BINARY);
}

// Locks the whole file (and any length it may grow to) when no one else holds it; false when
// someone does. A lock belongs to its handle: two handles of one file conflict within one
// process too, and closing the handle frees it.
Result<bool> lock_file(File& file) {
  OVERLAPPED at{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  if (::LockFileEx(handle_of(file), flags, 0, MAXDWORD, MAXDWORD, &at)) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return win32::system_error(err);
}

}  // namespace

Result<bool> try_lock(File& file) {
  return lock_file(file);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path) {
  VQ_ASSIGN(File file, open_lock_file(path));
  auto locked = lock_file(file);
  if (!locked) return std::move(locked).error().context("lock " + path.string());
  if (!*locked) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(file), path));
}

}  // namespace vq::platform
