// What this build runs on, for the texts that name it (the platform text "{os}-{arch}").
#pragma once

#include <string_view>

namespace vq::platform {

#if defined(_WIN32)
inline constexpr std::string_view kOsName = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kOsName = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kOsName = "linux";
#else
inline constexpr std::string_view kOsName = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchName = "aarch64";
#else
inline constexpr std::string_view kArchName = "unknown";
#endif

}  // namespace vq::platform
