// An environment of the test's own for code that reads variables through a platform::EnvLookup.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/env.hpp"

namespace vq::testkit {

// Looks the names up in `vars` as they are when asked, so a test may change them later.
inline platform::EnvLookup env_of(const std::map<std::string, std::string>& vars) {
  return [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A lookup over its own copy of `vars`.
inline platform::EnvLookup env_copy(std::map<std::string, std::string> vars) {
  auto owned = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return [owned](const char* name) -> std::optional<std::string> {
    auto it = owned->find(name);
    if (it == owned->end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vq::testkit
