#include "session/paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "base/json/json.hpp"
#include "base/text/path_rules.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "ipc/transport.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace vq::session {

namespace fs = std::filesystem;

namespace {

// Made absolute once; a folder that cannot be resolved (no working directory) stays as given.
// "." parts are dropped; ".." parts stay, since a link before them decides where they lead. A
// folder given in the extended-length form is the ordinary folder it names.
fs::path make_absolute(fs::path dir) {
  dir = platform::ordinary_path(dir);
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return dir;
  fs::path out;
  for (const fs::path& part : abs) {
    if (part != "." && !part.empty()) out /= part;
  }
  return out;
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

DataHome DataHome::from_env() {
  return from_env(platform::process_env());
}

DataHome DataHome::from_env(const platform::EnvLookup& env) {
  DataHome home;
  home.user_home = paths::user_home(env);
  std::optional<std::string> custom = env("VANTORQUE_HOME");
  home.root = make_absolute(custom && !custom->empty() ? path_from_text(*custom)
                                                       : home.user_home / ".vantorque");
  return home;
}

DataHome DataHome::with_root(fs::path dir) {
  return with_root(std::move(dir), platform::process_env());
}

DataHome DataHome::with_root(fs::path dir, const platform::EnvLookup& env) {
  DataHome home;
  home.user_home = paths::user_home(env);
  home.root = make_absolute(std::move(dir));
  return home;
}

namespace paths {

fs::path user_home() {
  return user_home(platform::process_env());
}

fs::path user_home(const platform::EnvLookup& env) {
  if (auto profile = env("USERPROFILE")) return path_from_text(*profile);
  if (auto home = env("HOME")) return path_from_text(*home);
  return fs::path(".");
}

fs::path config_file(const DataHome& home) {
  return home.root / "config.toml";
}
fs::path sessions_dir(const DataHome& home) {
  return home.root / "sessions";
}
fs::path session_dir(const DataHome& home, std::string_view session_id) {
  return sessions_dir(home) / path_from_text(sanitize_name(session_id));
}
fs::path state_file(const DataHome& home, std::string_view session_id) {
  return session_dir(home, session_id) / "state.json";
}
fs::path delivery_log(const DataHome& home) {
  return home.root / "delivery.log";
}
fs::path spool_dir(const DataHome& home) {
  return home.root / "spool";
}
fs::path spool_file(const DataHome& home, std::string_view session_id) {
  return spool_dir(home) / path_from_text(sanitize_name(session_id) + ".ndjson");
}
fs::path run_dir(const DataHome& home) {
  return home.root / "run";
}

std::string control_endpoint(const DataHome& home, std::string_view session_id) {
  return ipc::endpoint_path(run_dir(home), session_id).path;
}

Result<std::string> serving_endpoint(const DataHome& home, std::string_view session_id) {
  VQ_ASSIGN(ipc::Endpoint endpoint, ipc::serving_endpoint(run_dir(home), session_id));
  return endpoint.path;
}

Result<void> remove_socket_folder(const DataHome& home, std::string_view session_id) {
  return ipc::remove_fallback_folder(run_dir(home), session_id);
}

Result<void> set_current(const DataHome& home, std::string_view session_id) {
  VQ_TRY(check_session_id(session_id));
  return platform::write_atomic(home.root / "current", session_id);
}

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows a symbolic link
}

// The pointer file read as a file of the program's own (a link there is refused).
Result<std::string> read_pointer_file(const DataHome& home) {
  return platform::read_own_file(home.root / "current", platform::kMaxValueFileBytes);
}

std::optional<std::string> read_pointer(const DataHome& home) {
  auto text = read_pointer_file(home);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return std::string(utf8::trim(*text));
}

}  // namespace

std::optional<std::string> current_pointer(const DataHome& home) {
  std::optional<std::string> id = read_pointer(home);
  if (!id || id->empty() || !is_session_id(*id)) return std::nullopt;
  return id;
}

std::optional<Error> current_unreadable(const DataHome& home) {
  auto text = read_pointer_file(home);
  if (text || platform::is_not_found(text.error())) return std::nullopt;
  const fs::path path = home.root / "current";
  return std::move(text)
      .error()
      .context("read " + path_lossy(path))
      .context(
          "the current session's pointer " + path_lossy(path) +
          " cannot be read, and that session's recorder may still be recording; move it aside and "
          "name the session on the command line (its folder is in " +
          path_lossy(sessions_dir(home)) + ")");
}

std::optional<std::string> current_session(const DataHome& home) {
  std::optional<std::string> id = current_pointer(home);
  if (!id || !is_file(state_file(home, *id))) return std::nullopt;
  return id;
}

bool record_present(const DataHome& home, std::string_view session_id) {
  const fs::path state = state_file(home, session_id);
  if (!platform::kind_at(state)) return false;
  auto target = platform::file_info(state);
  return !target || target->kind != platform::FileKind::kDirectory;
}

void clear_current(const DataHome& home, std::string_view session_id) {
  std::optional<std::string> id = read_pointer(home);
  if (!id || *id != session_id) return;
  std::error_code ec;
  fs::remove(home.root / "current", ec);
}

std::vector<std::string> list_sessions(const DataHome& home) {
  struct Found {
    fs::file_time_type modified;
    std::string name;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir(home), ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!is_file(entry.path() / "state.json")) continue;
    std::error_code time_ec;
    fs::file_time_type modified = entry.last_write_time(time_ec);
    if (time_ec) continue;
    found.push_back({modified, path_lossy(entry.path().filename())});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.modified, a.name) < std::tie(b.modified, b.name);
  });
  std::vector<std::string> names;
  names.reserve(found.size());
  for (Found& f : found) names.push_back(std::move(f.name));
  return names;
}

std::string sanitize_name(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  std::size_t pos = 0;
  char32_t c;
  while (pos < id.size()) {
    unsigned char byte = static_cast<unsigned char>(id[pos]);
    if (is_name_char(byte)) {
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    utf8::next(id, pos, c);  // one "_" for the whole character (or invalid sequence)
    out += '_';
  }
  if (out.empty()) out.push_back('_');
  return out;
}

Result<void> check_folder_form(const fs::path& path, std::string_view what) {
  std::optional<std::string> problem = platform::path_form_problem(path);
  if (!problem) return ok();
  return Error(std::string(what) + " " + path_lossy(path) + " " + *problem);
}

fs::path absolute_dir(const fs::path& given) {
  // The extended-length form names the ordinary folder, which is how everything else names it.
  const fs::path path = platform::ordinary_path(given);
  fs::path joined = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    joined = (ec ? fs::path() : cwd) / path;
  }
  // A folder named "new " or "work2." is "new" or "work2" to Windows: a path joined under the
  // name as given would lead nowhere ("new \task" is not found), and would never be the folder
  // that the tools working in it name.
  if constexpr (platform::kPathRules == PathRules::kWindows) {
    if (const std::optional<std::string> text = path_text(joined)) {
      joined = path_from_text(path_trim_name_ends(*text, PathRules::kWindows));
    }
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return joined;
  return platform::ordinary_path(canonical);
}

bool is_session_id(std::string_view id) {
  if (id.size() < 5 || !id.starts_with("ses_")) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_name_char(static_cast<unsigned char>(c)); });
}

Result<void> check_session_id(std::string_view id) {
  if (is_session_id(id)) return ok();
  std::string quoted;
  json::write_string(utf8::lossy(id), quoted);
  return Error("invalid session id " + quoted);
}

}  // namespace paths
}  // namespace vq::session
