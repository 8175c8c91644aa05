// An environment of the test's own for code that reads variables through a platform::EnvLookup.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/env.hpp"

namespace vq::testkit {

// Sets a variable of the process environment, or removes it (none), for the life of the value;
// the old value comes back after. For code that reads the real environment (libraries, the
// C library's time zone).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), saved_(platform::process_env()(name)) {
    put(value);
  }
  ~ScopedEnv() { put(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const std::optional<std::string>& value) {
    (void)(value ? platform::set_env(name_.c_str(), *value) : platform::unset_env(name_.c_str()));
  }
  std::string name_;
  std::optional<std::string> saved_;
};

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
