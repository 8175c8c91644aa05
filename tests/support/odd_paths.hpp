// Paths that the system allows but that are no text, for tests of the records that store paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace vq::testkit {

// A file name with no UTF-8 form on this system: `stem` after bytes that are no UTF-8 where
// paths are bytes, after an unpaired surrogate where they are UTF-16.
inline std::filesystem::path path_without_text(std::string_view stem) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
    return std::filesystem::path("\xed\xa0\x80" + std::string(stem));  // a surrogate, encoded
  } else {
    std::wstring name(1, static_cast<wchar_t>(0xD800));
    for (char c : stem) name.push_back(static_cast<wchar_t>(c));
    return std::filesystem::path(name);
  }
}

}  // namespace vq::testkit
