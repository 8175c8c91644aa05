#include "base/path_text.hpp"

#include <system_error>

#include "base/utf8.hpp"

namespace vq {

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

}  // namespace vq
