// The active-browser pointer as the front end reads it: only the session it names matters here.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "cli/commands.hpp"
#include "platform/files.hpp"

namespace vq::cli::native_host {

std::filesystem::path active_session_path(const std::filesystem::path& user_home) {
  return user_home / ".vantorque" / "active-browser.json";
}

std::optional<std::string> read_active_session_id(const std::filesystem::path& user_home) {
  auto text = platform::read_file(active_session_path(user_home));
  if (!text.ok()) return std::nullopt;
  auto value = json::parse(*text, json::Input::Bytes);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  auto session = value->find("session");
  if (session == value->end() || !session->is_string()) return std::nullopt;
  return session->get<std::string>();
}

}  // namespace vq::cli::native_host
