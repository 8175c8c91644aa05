// Files' metadata on Windows. Any reparse point (a symbolic link, a junction) counts as a link,
// as the durable file operations refuse to open one.
#include "platform/file_info.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/files_os.hpp"
#include "platform/random.hpp"
#include "platform/win32/win.hpp"

// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

namespace vq::platform {

namespace fs = std::filesystem;
using win32::kShareAll;
using win32::last_error;
using win32::long_form;

namespace {

// A file time (100 ns ticks since 1601) as the modification time of `info`.
void set_mtime(FileInfo& info, FILETIME t) {
  const std::uint64_t ticks = (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  const std::int64_t since_epoch = static_cast<std::int64_t>(ticks) - 116444736000000000LL;
  std::int64_t secs = since_epoch / 10'000'000;
  std::int64_t rest = since_epoch % 10'000'000;
  if (rest < 0) {
    rest += 10'000'000;
    --secs;
  }
  info.mtime_secs = secs;
  info.mtime_nanos = static_cast<std::uint32_t>(rest * 100);
}

FileKind kind_of(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileKind::kSymlink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kDirectory;
  return FileKind::kRegular;
}

// A handle for reading the metadata of what `path` leads to (`flags` may add
// FILE_FLAG_OPEN_REPARSE_POINT for the link itself).
Result<win32::Handle> open_for_metadata(const fs::path& path, DWORD flags = 0) {
  HANDLE h = ::CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return win32::Handle(h);
}

// The leading part of the system's reparse data of a symbolic link.
struct SymlinkReparse {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  ULONG flags;
  // The names follow, in UTF-16.
};

}  // namespace

Result<FileInfo> file_info(const fs::path& path) {
  VQ_ASSIGN(win32::Handle h, open_for_metadata(path));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h.get(), &data)) return last_error();
  FileInfo info;
  info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory
              : ::GetFileType(h.get()) == FILE_TYPE_DISK              ? FileKind::kRegular
                                                                      : FileKind::kOther;
  info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  set_mtime(info, data.ftLastWriteTime);
  return info;
}

Result<FileInfo> link_info(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_form(path).c_str(), GetFileExInfoStandard, &data)) {
    return last_error();
  }
  FileInfo info;
  info.kind = kind_of(data.dwFileAttributes);
  info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  set_mtime(info, data.ftLastWriteTime);
  return info;
}

Result<fs::path> read_link(const fs::path& path) {
  VQ_ASSIGN(win32::Handle h, open_for_metadata(path, FILE_FLAG_OPEN_REPARSE_POINT));
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_NOT_A_REPARSE_POINT) return io_error(EINVAL);
    return win32::system_error(err);
  }
  SymlinkReparse head{};
  if (got < sizeof head) return io_error(EINVAL);
  std::memcpy(&head, buf.data(), sizeof head);
  if (head.tag != IO_REPARSE_TAG_SYMLINK) return io_error(EINVAL);
  const std::size_t start = sizeof head + head.print_offset;
  if (start + head.print_length > got) return io_error(EINVAL);
  std::wstring name(head.print_length / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), buf.data() + start, name.size() * sizeof(wchar_t));
  return fs::path(std::move(name));
}

Result<fs::path> real_path(const fs::path& path) {
  VQ_ASSIGN(win32::Handle h, open_for_metadata(path));
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                                VOLUME_NAME_DOS);
    if (n == 0) return last_error();
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);
  }
  // The system answers in the extended-length form.
  return fs::path(ordinary_length_path(out));
}

namespace {

// GetLongPathNameW and GetShortPathNameW answer alike: the length needed when the buffer is short.
// They are asked in the ordinary form where the path fits the old limit, since not every system
// turns the names of the extended-length form into others (Wine gives them back as they are);
// only a longer path is asked in that form.
template <typename Call>
Result<fs::path> path_name(const fs::path& path, Call call) {
  const std::wstring extended = long_form(path);
  const std::wstring ordinary = ordinary_length_path(extended);
  const bool fits = ordinary.size() < MAX_PATH;
  const std::wstring& name = fits ? ordinary : extended;
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = call(name.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (n == 0) return last_error();
    if (n < out.size()) {
      out.resize(n);
      // The answer comes in the form asked; a caller that gave the extended-length form gets it.
      if (path.native().starts_with(LR"(\\?\)")) {
        return fs::path(fits ? extended_length_path(out) : out);
      }
      return fs::path(ordinary_length_path(out));
    }
    out.resize(n);
  }
}

}  // namespace

fs::path ordinary_path(const fs::path& path) {
  return fs::path(ordinary_length_path(path.native()));
}

std::optional<std::string> path_form_problem(const fs::path& path) {
  std::optional<std::wstring> problem = device_form_problem(path.native());
  if (!problem) return std::nullopt;
  return win32::narrow(*problem);
}

Result<fs::path> long_path_name(const fs::path& path) {
  return path_name(path, ::GetLongPathNameW);
}

Result<fs::path> short_path_name(const fs::path& path) {
  return path_name(path, ::GetShortPathNameW);
}

Result<std::optional<fs::path>> remove_program_file(const fs::path& exe) {
  if (::DeleteFileW(long_form(exe).c_str())) return std::optional<fs::path>();
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<fs::path>();
  if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return win32::system_error(err);
  // A running program cannot be deleted, but it can be renamed: out of the folder it was in,
  // so that folder can go.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return win32::system_error(err);
  std::uint8_t bytes[6];
  VQ_TRY(system_random(bytes));
  std::wstring name = L"vantorque-removed-";
  for (std::uint8_t b : bytes) {
    const wchar_t* digits = L"0123456789abcdef";
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  const fs::path aside = temp / (name + L".exe");
  if (!::MoveFileExW(long_form(exe).c_str(), long_form(aside).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  // Only an administrator may schedule it; otherwise the temporary folder's own clean-up takes it.
  (void)::MoveFileExW(long_form(aside).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return std::optional<fs::path>(aside);
}

bool is_executable_file(const fs::path& path) {
  // The endings that CreateProcess starts itself or through cmd.exe (PATHEXT's usual core).
  std::wstring ending = path.extension().wstring();
  for (wchar_t& c : ending) c = static_cast<wchar_t>(::towlower(c));
  if (ending != L".exe" && ending != L".com" && ending != L".cmd" && ending != L".bat") {
    return false;
  }
  auto info = file_info(path);
  return info && info->kind == FileKind::kRegular;
}

namespace {

// The owner this process gives what it creates (the user, or the administrators when it runs
// elevated); empty when it cannot be read.
std::vector<unsigned char> token_default_owner() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  win32::Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetTokenInformation(token, TokenOwner, info.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
  std::vector<unsigned char> out(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

// "DOMAIN\name" of an account, else its SID as text.
std::string account_name(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    std::wstring full = domain_size > 0 ? std::wstring(domain) + L"\\" + name : name;
    return win32::narrow(full);
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = win32::narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

Result<FileOwner> win32::owner_of_handle(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                     nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return win32::system_error(rc);
  struct Freed {
    PSECURITY_DESCRIPTOR p;
    ~Freed() { ::LocalFree(p); }
  } freed{descriptor};
  FileOwner out;
  const std::vector<unsigned char> user = win32::token_user(::GetCurrentProcess());
  const std::vector<unsigned char> creator = token_default_owner();
  out.is_us = owner != nullptr &&
              ((!user.empty() && ::EqualSid(owner, const_cast<unsigned char*>(user.data()))) ||
               (!creator.empty() && ::EqualSid(owner, const_cast<unsigned char*>(creator.data()))));
  out.is_system = owner != nullptr && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                                       ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  out.name = owner != nullptr ? account_name(owner) : "an unknown account";
  return out;
}

namespace {

// A handle on the name itself (a link or junction, never what it leads to) for reading what it
// is and whose it is.
Result<win32::Handle> open_name_itself(const fs::path& path, DWORD access) {
  HANDLE h = ::CreateFileW(long_form(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return win32::Handle(h);
}

}  // namespace

Result<FileOwner> owner_of(const fs::path& path) {
  VQ_ASSIGN(win32::Handle h, open_name_itself(path, READ_CONTROL));
  return win32::owner_of_handle(h.get());
}

// Rights on Windows are entries of the folder's access list, not bits: what it is and whose it
// is are what is asked here.
Result<PathLook> look_at(const fs::path& path) {
  VQ_ASSIGN(win32::Handle h, open_name_itself(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h.get(), &data)) return last_error();
  PathLook look;
  look.kind = kind_of(data.dwFileAttributes);
  VQ_ASSIGN(look.owner, win32::owner_of_handle(h.get()));
  return look;
}

// A folder here takes its rights from the folders above it, so who may rename in it is not
// told by the folder alone: it is not judged.
Result<std::optional<std::string>> shared_folder_distrust(const fs::path& path) {
  VQ_ASSIGN(FileInfo info, file_info(path));
  if (info.kind != FileKind::kDirectory) return std::optional<std::string>("is not a folder");
  return std::optional<std::string>();
}

namespace {

Result<FileId> id_of_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h, &data)) return last_error();
  return FileId{data.dwVolumeSerialNumber,
                (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
}

}  // namespace

Result<FileId> file_id(const fs::path& path) {
  VQ_ASSIGN(win32::Handle h, open_for_metadata(path, FILE_FLAG_OPEN_REPARSE_POINT));
  return id_of_handle(h.get());
}

Result<FileId> file_id(File& file) {
  return id_of_handle(win32::handle_of(file));
}

Result<FileId> folder_id(const fs::path& path) {
  VQ_ASSIGN(win32::Handle h, open_for_metadata(path));
  return id_of_handle(h.get());
}

Result<bool> is_private_folder(const fs::path& path) {
  VQ_ASSIGN(FileInfo info, link_info(path));
  if (info.kind != FileKind::kDirectory) return false;
  VQ_ASSIGN(FileOwner owner, owner_of(path));
  return owner.is_us;
}

Result<void> close_folder_to_others(const fs::path&) {
  return ok();
}

Result<void> create_private_dir(const fs::path& path) {
  if (!::CreateDirectoryW(long_form(path).c_str(), win32::attributes_for_mode(kPrivateDirMode))) {
    return last_error();
  }
  return ok();
}

Result<void> make_executable(const fs::path&) {
  return ok();
}

bool is_same_file(File& file, const fs::path& path) {
  auto named = open_for_metadata(path);
  if (!named) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  return ::GetFileInformationByHandle(win32::handle_of(file), &a) &&
         ::GetFileInformationByHandle(named->get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

Error io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return win32::system_error(static_cast<DWORD>(ec.value()));
  }
  return io_error(ec.value());
}

}  // namespace vq::platform
