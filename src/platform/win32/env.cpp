#include "platform/env.hpp"

#include <cstdlib>

#include "platform/win32/win.hpp"

namespace vq::platform {

const EnvLookup& process_env() {
  // The wide environment, as UTF-8: the narrow one is in the system's code page.
  static const EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const std::wstring wide_name = win32::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        return win32::narrow(value);
      }
      value.resize(n);
    }
  };
  return env;
}

Result<void> set_env(const char* name, std::string_view value) {
  const std::wstring wide_name = win32::widen(name);
  const std::wstring wide_value = win32::widen(value);
  // The C runtime keeps a copy of its own, which getenv and the libraries read. It takes an
  // empty value for a removal (of its copy and of the system's), so the system's variable is
  // set afterwards.
  if (const int rc = ::_wputenv_s(wide_name.c_str(), wide_value.c_str()); rc != 0) {
    return io_error(rc);
  }
  if (!::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str())) return win32::last_error();
  return ok();
}

Result<void> unset_env(const char* name) {
  const std::wstring wide_name = win32::widen(name);
  // An empty value removes the runtime's copy and the system's variable.
  if (const int rc = ::_wputenv_s(wide_name.c_str(), L""); rc != 0) return io_error(rc);
  if (!::SetEnvironmentVariableW(wide_name.c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return win32::last_error();
  }
  return ok();
}

}  // namespace vq::platform
