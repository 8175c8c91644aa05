#include "platform/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/files.hpp"

namespace vq::platform {

const EnvLookup& process_env() {
  static const EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return env;
}

const std::filesystem::path& machine_root() {
  static const std::filesystem::path root("/");
  return root;
}

bool cmd_delayed_expansion() {
  return false;
}

Result<void> set_env(const char* name, std::string_view value) {
  if (::setenv(name, std::string(value).c_str(), 1) != 0) return io_error(errno);
  return ok();
}

Result<void> unset_env(const char* name) {
  if (::unsetenv(name) != 0) return io_error(errno);
  return ok();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace vq::platform
