#include "platform/text.hpp"

#include "base/utf8.hpp"
#include "platform/win32/win.hpp"

namespace vq::platform {

std::string lower_case(std::string_view text) {
  const std::wstring wide = win32::widen(utf8::lossy(text));
  if (wide.empty()) return {};
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                                static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n <= 0) return utf8::ascii_lower(text);
  std::wstring lower(static_cast<std::size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                  static_cast<int>(wide.size()), lower.data(), n, nullptr, nullptr, 0);
  return win32::narrow(lower);
}

}  // namespace vq::platform
