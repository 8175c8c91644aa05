#include "cli/doctor/hook_trust.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "observers/files.hpp"
#include "platform/files.hpp"
#include "session/record.hpp"

namespace vq::cli::doctor {
namespace fs = std::filesystem;

std::optional<std::string> trusted_event_of(std::string_view hooks_path, std::string_view key,
                                            const toml::Value& value) {
  if (key.size() <= hooks_path.size() || !key.starts_with(hooks_path) ||
      key[hooks_path.size()] != ':')
    return std::nullopt;
  if (!value.is_table() || value.table().find("trusted_hash") == nullptr) return std::nullopt;
  std::string_view rest = key.substr(hooks_path.size() + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

namespace {

std::optional<fs::path> session_workspace(const session::DataHome& home) {
  const std::optional<std::string> id = session::paths::current_session(home);
  if (!id) return std::nullopt;
  auto record = session::SessionRecord::load(session::paths::state_file(home, *id));
  if (!record.ok()) return std::nullopt;
  return record->workspace;
}

std::string read_text(const fs::path& path) {
  auto text = platform::read_file(path, observers::util::kMaxSettingsBytes);
  return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace

DoctorCheck check_codex_hook_trust(const session::DataHome& home, const platform::EnvLookup& env,
                                   const std::optional<fs::path>& cwd) {
  constexpr const char* kName = "codex hook trust";
  const std::optional<std::string> codex_env = env("CODEX_HOME");
  const fs::path codex_home = codex_env ? path_from_text(*codex_env) : home.user_home / ".codex";

  std::optional<fs::path> workspace = session_workspace(home);
  if (!workspace) workspace = cwd;
  if (!workspace) return DoctorCheck(kName, DoctorLevel::Info, "no workspace");

  const fs::path hooks_file = *workspace / ".codex" / "hooks.json";
  const std::string hooks_text = path_lossy(hooks_file);
  std::error_code ec;
  const fs::file_status status = fs::status(hooks_file, ec);
  if (ec || !fs::exists(status))
    return DoctorCheck(kName, DoctorLevel::Info,
                       "no " + hooks_text + " (installed when a session starts)");

  std::vector<std::string> events;
  auto doc = toml::parse(read_text(codex_home / "config.toml"));
  if (doc.ok() && doc->is_table()) {
    const toml::Value* hooks = doc->table().find("hooks");
    const toml::Value* state =
        hooks != nullptr && hooks->is_table() ? hooks->table().find("state") : nullptr;
    if (state != nullptr && state->is_table()) {
      for (const toml::Entry& entry : state->table().entries()) {
        if (auto event = trusted_event_of(hooks_text, entry.key, entry.value))
          events.push_back(std::move(*event));
      }
    }
  }
  std::sort(events.begin(), events.end());
  events.erase(std::unique(events.begin(), events.end()), events.end());
  if (events.empty()) {
    return DoctorCheck(kName, DoctorLevel::Warn, "Codex has not trusted " + hooks_text)
        .with_fix("Open Codex in the workspace and accept the hooks when it asks.");
  }
  std::string joined;
  for (const std::string& event : events) {
    if (!joined.empty()) joined += ", ";
    joined += event;
  }
  return DoctorCheck(kName, DoctorLevel::Ok, "trusted events: " + joined);
}

}  // namespace vq::cli::doctor
