#include "platform/env.hpp"

namespace vq::platform {

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> dirs;
  while (true) {
    const std::size_t end = list.find(kPathListSeparator);
    std::string_view dir = list.substr(0, end);
    if (kPathListQuotes && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (!dir.empty()) dirs.emplace_back(dir);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return dirs;
}

}  // namespace vq::platform
