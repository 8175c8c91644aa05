// What the Windows side of the platform layer shares: the system headers, text conversion
// between the program's UTF-8 and the system's UTF-16, errors from system codes, the handle
// behind a C runtime descriptor, command lines and the owner-only security descriptor.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/extended_path.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// `path` as every file call of the platform layer hands it to the system: an absolute path in
// its extended-length form, so that no call depends on the machine's long-path setting.
inline std::wstring long_form(const std::filesystem::path& path) {
  return extended_length_path(path.native());
}

// The C library's error number closest to a system error code (ENOENT for a missing file).
int errno_of(DWORD code);
// "{system text} (os error {code})", with an IoError payload of errno_of(code).
Error system_error(DWORD code);
inline Error last_error() {
  return system_error(::GetLastError());
}

// The system handle of a C runtime descriptor; INVALID_HANDLE_VALUE when there is none.
HANDLE handle_of(int fd);
inline HANDLE handle_of(const File& file) {
  return handle_of(file.fd());
}
// A descriptor that owns `handle` (closed with it); `flags` are the _O_ flags of the runtime.
// The handle is closed and the error returned when no descriptor can be had.
Result<File> adopt(HANDLE handle, int flags);

// Owns a handle; INVALID_HANDLE_VALUE and null both mean none.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(Handle&& o) noexcept : h(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h; }
  HANDLE release() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
  void reset() {
    if (valid()) ::CloseHandle(h);
    h = nullptr;
  }
};

// Opens that let other handles read, write, rename and delete the file meanwhile, as POSIX
// descriptors do.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One argument quoted the way the C runtime's command-line parser splits it back.
void append_quoted(std::wstring& line, std::string_view arg);
// The command line of a program and its arguments.
std::wstring command_line(std::string_view program, const std::vector<std::string>& args);

// The security identifier of the user that `process` runs as; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process);

// Whose the file of an open handle is.
Result<FileOwner> owner_of_handle(HANDLE h);

// A security descriptor whose only entry gives the current user full access, inherited by what
// is created below a folder it is given to, and no entry inherited from above.
class OwnerOnly {
 public:
  // None when the user's identity cannot be read.
  static OwnerOnly* get();
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  // The current user's security identifier.
  PSID user() { return sid_.data(); }

 private:
  OwnerOnly() = default;
  std::vector<unsigned char> sid_, acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Attributes that make new files and folders readable by the user alone when `mode` gives no
// one else any right (0600, 0700); null (the folder's inherited rights) otherwise.
SECURITY_ATTRIBUTES* attributes_for_mode(unsigned mode);

}  // namespace vq::platform::win32
