// The failure value of everything organisation-related: token resolution, the organisation
// API calls, whoami and the MCP start-up gate. It is returned, never printed where it arises;
// the organisation error report turns it into a report and an exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vq::org {

struct OrgError {
  std::string code;     // "usage", "not_logged_in", "network", "http_{status}", a backend code...
  std::string message;  // one sentence, the report's headline
  std::optional<std::uint16_t> status;  // the HTTP status when the failure is an API answer

  // `OrgError::new`: no status.
  static OrgError make(std::string code, std::string message);

  friend bool operator==(const OrgError&, const OrgError&) = default;
};

}  // namespace vq::org
