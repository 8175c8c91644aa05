// What this build runs on: the names the platform text "{os}-{arch}" is made of, and the facts
// of the system that callers and tests must know.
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

// Whether files carry permission bits (POSIX modes); on Windows their rights are a security
// descriptor.
#if defined(_WIN32)
inline constexpr bool kPermissionBits = false;
#else
inline constexpr bool kPermissionBits = true;
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchName = "aarch64";
#else
inline constexpr std::string_view kArchName = "unknown";
#endif

}  // namespace vq::platform
