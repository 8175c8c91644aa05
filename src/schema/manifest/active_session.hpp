// The active-browser pointer record: which session owns the recorded browser and where its
// capture goes. Both the browser side and the session side write it, with this one writer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vq::schema {

// What the recorded browser does on pages outside the origin allowlist.
enum class OffAllowlist : std::uint8_t { Host, None, Block };
inline constexpr std::array<std::string_view, 3> kOffAllowlistNames = {"host", "none", "block"};
std::string_view name(OffAllowlist value);

struct ActiveSession {
  std::string session;  // the id of the session that owns the browser
  std::optional<std::filesystem::path> socket;
  std::optional<std::filesystem::path> spool;
  std::vector<std::string> origins;
  OffAllowlist off_allowlist = OffAllowlist::Host;
  std::optional<std::filesystem::path> adapters_dir;

  // Pretty JSON, every member present (unset paths as null), no final line end. Fails with
  // "path contains invalid UTF-8 characters" when a path is not valid UTF-8.
  Result<std::string> serialize_pretty() const;

  friend bool operator==(const ActiveSession&, const ActiveSession&) = default;
};

}  // namespace vq::schema
