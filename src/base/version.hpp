#pragma once

#include <string_view>

namespace vq {

// The program's one version number: `--version`, the user agent and version checks use it.
inline constexpr std::string_view kVersion = "0.22.0";

}  // namespace vq
