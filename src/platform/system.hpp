// What this build runs on: the names the platform text "{os}-{arch}" is made of, and the facts
// of the system that callers and tests must know.
#pragma once

#include <string_view>

#include "base/text/path_rules.hpp"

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

// Whether the system keeps its trusted certificate roots in a store of its own, read through the
// system (Windows), rather than as a folder of certificate files.
#if defined(_WIN32)
inline constexpr bool kNativeCertificateStore = true;
#else
inline constexpr bool kNativeCertificateStore = false;
#endif

// The shells that run the command lines one program writes for another to run (the AI tools'
// hook commands): sh on POSIX systems; cmd.exe and PowerShell on Windows.
enum class ShellFamily { kPosix, kWindows };
#if defined(_WIN32)
inline constexpr ShellFamily kShellFamily = ShellFamily::kWindows;
#else
inline constexpr ShellFamily kShellFamily = ShellFamily::kPosix;
#endif

// Where the AI tools keep their machine-managed files, under the machine root (platform::
// machine_root: "/", or %ProgramData% on Windows): Claude Code's managed settings and Codex's
// requirements, which Codex keeps on Unix systems only (empty: none).
#if defined(_WIN32)
inline constexpr std::string_view kClaudeManagedSettings = "ClaudeCode/managed-settings.json";
inline constexpr std::string_view kCodexRequirements = "";
#else
inline constexpr std::string_view kClaudeManagedSettings = "etc/claude-code/managed-settings.json";
inline constexpr std::string_view kCodexRequirements = "etc/codex/requirements.toml";
#endif

// How this system compares its paths.
#if defined(_WIN32)
inline constexpr PathRules kPathRules = PathRules::kWindows;
#else
inline constexpr PathRules kPathRules = PathRules::kPosix;
#endif

// What the name of an executable file ends with.
#if defined(_WIN32)
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchName = "aarch64";
#else
inline constexpr std::string_view kArchName = "unknown";
#endif

// How this system's release archives are named: the vendor and system part of the release
// target ("{arch}-{vendor-system}") and the form of the archive.
#if defined(_WIN32)
inline constexpr std::string_view kReleaseTargetSystem = "pc-windows-msvc";
inline constexpr std::string_view kReleaseArchiveExtension = "zip";
#else
inline constexpr std::string_view kReleaseTargetSystem = "unknown-linux-gnu";
inline constexpr std::string_view kReleaseArchiveExtension = "tar.gz";
#endif

}  // namespace vq::platform
