// The active-browser pointer as the front end reads it: only the session it names matters here.
#include "browser/native_host/pointer.hpp"
#include "cli/commands.hpp"

namespace vq::cli::native_host {

std::filesystem::path active_session_path(const std::filesystem::path& user_home) {
  return browser::native_host::active_session_path(user_home);
}

std::optional<std::string> read_active_session_id(const std::filesystem::path& user_home) {
  auto active = browser::native_host::read_active_session(user_home);
  if (!active) return std::nullopt;
  return active->session;
}

}  // namespace vq::cli::native_host
