#include "platform/open_url.hpp"

#include <string>

#include "platform/win32/win.hpp"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace vq::platform {

Result<void> open_url(std::string_view url) {
  // The shell opens whatever it is given, programs and documents included: only web addresses
  // are handed to it.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return Error("only http and https addresses are opened");
  }
  const std::wstring wide = win32::widen(url);
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors.
  if (rc <= 32)
    return Error("no program opens web addresses (shell error " + std::to_string(rc) + ")");
  return ok();
}

}  // namespace vq::platform
