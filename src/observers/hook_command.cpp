#include "observers/hook_command.hpp"

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "session/paths.hpp"

namespace vq::observers::util {

namespace fs = std::filesystem;

namespace {

bool is_plain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./:=@+,").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view word) {
  bool plain = !word.empty();
  for (unsigned char c : word) plain = plain && is_plain(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<std::string> home_env_override(const platform::EnvLookup& env) {
  std::optional<std::string> value = env("VANTORQUE_HOME");
  if (!value || value->empty() || !utf8::valid(*value)) return std::nullopt;
  return value;
}

Result<std::string> format_hook_command(const fs::path& exe, std::string_view source,
                                        std::string_view session,
                                        const std::optional<fs::path>& home) {
  VQ_TRY(session::paths::check_session_id(session));
  std::string line = shell_quote(path_lossy(exe)) + " hook " + std::string(source) + " --session " +
                     shell_quote(session);
  if (home) {
    // The same absolute form the data home itself takes.
    const fs::path absolute = session::DataHome::with_root(*home).root;
    line += " --home " + shell_quote(path_lossy(absolute));
  }
  return line;
}

Result<std::string> hook_command(const fs::path& exe, std::string_view source,
                                 std::string_view session, const platform::EnvLookup& env) {
  std::optional<fs::path> home;
  if (auto value = home_env_override(env)) home = fs::path(*value);
  return format_hook_command(exe, source, session, home);
}

}  // namespace vq::observers::util
