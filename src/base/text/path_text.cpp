#include "base/text/path_text.hpp"

#include <system_error>
#include <type_traits>

#include "base/text/utf8.hpp"

namespace vq {

namespace {

// The native characters of a path as UTF-8: bytes repaired, or UTF-16 decoded with each unpaired
// surrogate as U+FFFD (utf8::append makes it one). A template, so only the system's own form is
// compiled.
template <class Char>
std::string lossy_text(std::basic_string_view<Char> native) {
  if constexpr (sizeof(Char) == 1) {
    return utf8::lossy(std::string_view(native.data(), native.size()));
  } else {
    std::string out;
    out.reserve(native.size());
    for (std::size_t i = 0; i < native.size(); ++i) {
      const char32_t unit = static_cast<char32_t>(native[i]) & 0xFFFF;
      char32_t c = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < native.size()) {
        const char32_t low = static_cast<char32_t>(native[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      utf8::append(out, c);
    }
    return out;
  }
}

template <class Char>
std::string native_bytes(const std::basic_string<Char>& native) {
  if constexpr (sizeof(Char) == 1) {
    return native;
  } else {
    return lossy_text(std::basic_string_view<Char>(native));
  }
}

}  // namespace

std::optional<std::string> path_text(const std::filesystem::path& path) {
  try {
    // The native bytes where paths are bytes; converted from UTF-16 where they are not.
    std::string text = path.string();
    if (!utf8::valid(text)) return std::nullopt;
    return text;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string path_lossy(const std::filesystem::path& path) {
  return lossy_text(std::basic_string_view<std::filesystem::path::value_type>(path.native()));
}

std::string path_bytes(const std::filesystem::path& path) {
  return native_bytes(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    return std::filesystem::path(text);
  } else {
    // A char string would be read in the C library's code page: UTF-8 says what it is.
    const std::string valid = utf8::lossy(text);
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(valid.data()), valid.size()));
  }
}

}  // namespace vq
