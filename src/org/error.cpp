#include "org/error.hpp"

#include <utility>

namespace vq::org {

OrgError OrgError::make(std::string code, std::string message) {
  return OrgError{std::move(code), std::move(message), std::nullopt};
}

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kRedacted = "<redacted>";
  for (auto at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

OrgError redact_secret(OrgError error, std::string_view secret) {
  error.code = redact_secret(std::move(error.code), secret);
  error.message = redact_secret(std::move(error.message), secret);
  return error;
}

}  // namespace vq::org
