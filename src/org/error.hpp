// The failure value of everything organisation-related: token resolution, the organisation
// API calls, whoami and the MCP start-up gate. It is returned, never printed where it arises;
// the organisation error report turns it into a report and an exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::org {

struct OrgError {
  std::string code;     // "usage", "not_logged_in", "network", "http_{status}", a backend code...
  std::string message;  // one sentence, the report's headline
  std::optional<std::uint16_t> status;  // the HTTP status when the failure is an API answer

  // `OrgError::new`: no status.
  static OrgError make(std::string code, std::string message);

  friend bool operator==(const OrgError&, const OrgError&) = default;
};

// The text with every occurrence of `secret` replaced by "<redacted>": a backend's message may
// repeat the key it was sent, and such a text is shown. An empty secret changes nothing.
std::string redact_secret(std::string text, std::string_view secret);
// The same for the code and message of a failure.
OrgError redact_secret(OrgError error, std::string_view secret);

}  // namespace vq::org
