#include "platform/env.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.hpp"

namespace vq::platform {
namespace env_cpp {
namespace {

// The arguments as the process was started with them: the memory the system reads the
// process's command line from.
int kept_argc = 0;
char** kept_argv = nullptr;

}  // namespace
}  // namespace env_cpp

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
  env_cpp::kept_argc = argc;
  env_cpp::kept_argv = argv;
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void blank_program_argument(std::string_view argument, std::size_t offset, std::size_t length) {
  for (int i = 1; i < env_cpp::kept_argc && env_cpp::kept_argv != nullptr; ++i) {
    char* arg = env_cpp::kept_argv[i];
    if (arg == nullptr) continue;
    const std::size_t size = std::strlen(arg);
    if (std::string_view(arg, size) != argument || offset >= size) continue;
    // Through a volatile pointer: nothing in the program reads these bytes again, and the
    // writes must stay all the same.
    volatile char* bytes = arg + offset;
    for (std::size_t n = std::min(length, size - offset); n > 0; --n) *bytes++ = '\0';
  }
}

}  // namespace vq::platform
