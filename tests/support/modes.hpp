// The permission bits of files, where the system keeps any, for tests of owner-only modes.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/system.hpp"

namespace vq::testkit {

// The permission bits of what `path` leads to; none where files carry none (Windows, whose
// rights are a security descriptor) or when it cannot be read. Tests compare with
// `.value_or(expected)`, so the check holds where the bits exist.
inline std::optional<unsigned> permission_bits(const std::filesystem::path& path) {
  if (!platform::kPermissionBits) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::nullopt;
  return static_cast<unsigned>(status.permissions() & std::filesystem::perms::all);
}

// Makes the folder `path` (and its parents) with exactly the permissions `perms`, whatever the
// creation mask; returns it.
inline std::filesystem::path folder_with(const std::filesystem::path& path,
                                         std::filesystem::perms perms) {
  std::filesystem::create_directories(path);
  std::filesystem::permissions(path, perms);
  return path;
}

}  // namespace vq::testkit
