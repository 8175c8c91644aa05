#include "platform/text.hpp"

#include "base/text/utf8.hpp"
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

std::optional<std::string> batch_file_text(std::string_view text) {
  const std::wstring wide = win32::widen(text);
  if (wide.empty()) return std::string();
  // No best-fit mapping: a character shown as a look-alike would name another file.
  BOOL defaulted = FALSE;
  const int n =
      ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(),
                            static_cast<int>(wide.size()), nullptr, 0, nullptr, &defaulted);
  if (n <= 0 || defaulted) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), n, nullptr, &defaulted);
  if (defaulted) return std::nullopt;
  return out;
}

}  // namespace vq::platform
