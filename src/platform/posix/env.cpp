#include "platform/env.hpp"

#include <cstdlib>

namespace vq::platform {

const EnvLookup& process_env() {
  static const EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return env;
}

}  // namespace vq::platform
