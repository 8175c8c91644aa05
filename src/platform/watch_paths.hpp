// Path comparisons of the watchers; for the platform layer's own use.
#pragma once

#include <filesystem>

namespace vq::platform {

// `path` equals `root` or lies below it, compared component by component.
inline bool within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace vq::platform
