// Held folders on Windows: a handle of each that lets nobody rename or delete the folder while
// it is held, so the names of the folders held, from the root down, keep leading to them and a
// step in one by its path acts in that folder. Any reparse point (a link, a junction) is
// refused, never followed.
#include "platform/folder.hpp"

#include <cerrno>

#include "platform/files.hpp"
#include "platform/files_os.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {

namespace fs = std::filesystem;
using win32::last_error;
using win32::long_form;

namespace folder_cpp {
namespace {

HANDLE handle(void* h) {
  return static_cast<HANDLE>(h);
}

// The folder at `path` itself, held: others may read and write in it, not rename or delete it.
// ELOOP for a reparse point, ENOTDIR for anything but a folder.
Result<win32::Handle> hold(const fs::path& path, FileId& id) {
  const std::wstring name = long_form(path);
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  // Only an open that may read the folder's entries takes part in the sharing rules that keep
  // others from renaming or deleting it.
  HANDLE h = ::CreateFileW(
      name.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kFlags, nullptr);
  // A folder this user may pass through but not list is held for the walk alone.
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                      win32::kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return last_error();
  win32::Handle held(h);
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h, &data)) return last_error();
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return io_error(ELOOP);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return io_error(ENOTDIR);
  id = FileId{data.dwVolumeSerialNumber,
              (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
  return held;
}

}  // namespace
}  // namespace folder_cpp

Folder::Folder(Folder&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), id_(other.id_) {
  other.handle_ = nullptr;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
    path_ = std::move(other.path_);
    id_ = other.id_;
  }
  return *this;
}

bool Folder::is_open() const {
  return handle_ != nullptr;
}

void Folder::close() {
  if (handle_ != nullptr) ::CloseHandle(folder_cpp::handle(handle_));
  handle_ = nullptr;
}

Result<Folder> Folder::root_of(const fs::path& path) {
  Folder out;
  out.path_ = path.root_path();
  VQ_ASSIGN(win32::Handle h, folder_cpp::hold(out.path_, out.id_));
  out.handle_ = h.release();
  return out;
}

Result<Folder> Folder::open(const fs::path& name) const {
  return open_below(name);
}

// By its path: the folders held above keep their names leading to them, and the folder reached
// is refused when it is a link or junction itself.
Result<Folder> Folder::open_below(const fs::path& below) const {
  Folder out;
  out.path_ = path_ / below;
  VQ_ASSIGN(win32::Handle h, folder_cpp::hold(out.path_, out.id_));
  out.handle_ = h.release();
  return out;
}

Result<std::vector<DirEntry>> Folder::entries() const {
  return real_file_ops().list_directory(path_);
}

Result<Folder> Folder::make(const fs::path& name, unsigned mode) const {
  if (!::CreateDirectoryW(long_form(path_ / name).c_str(), win32::attributes_for_mode(mode)))
    return last_error();
  return open(name);
}

fs::path Folder::bound_path() const {
  return path_;
}

Result<std::optional<std::string>> Folder::distrust() const {
  using Why = std::optional<std::string>;
  VQ_ASSIGN(const FileOwner owner, win32::owner_of_handle(folder_cpp::handle(handle_)));
  if (!owner.is_us) return Why("belongs to user " + owner.name + ", not to you");
  return Why();
}

// A folder here takes its rights from the folders above it, so who may rename in it is not told
// by the folder alone: it is not judged. Holding it keeps it from being renamed meanwhile.
Result<std::optional<std::string>> Folder::rename_distrust() const {
  return std::optional<std::string>();
}

Result<FileId> Folder::entry_id(const fs::path& name) const {
  return file_id(path_ / name);
}

Result<void> Folder::remove_contents() const {
  VQ_ASSIGN(const std::vector<DirEntry> entries, real_file_ops().list_directory(path_));
  for (const DirEntry& entry : entries) VQ_TRY(remove_tree(path_ / entry.name));
  return ok();
}

Result<void> Folder::remove_empty(const fs::path& name) const {
  return real_file_ops().remove_directory(path_ / name);
}

Result<void> Folder::move(const fs::path& name, const Folder& into, const fs::path& to) const {
  return real_file_ops().rename(path_ / name, into.path_ / to);
}

Result<void> Folder::close_to_others() const {
  return ok();
}

}  // namespace vq::platform
