#include "cli/doctor/doctor.hpp"

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/doctor/connection.hpp"
#include "cli/doctor/hook_trust.hpp"
#include "cli/doctor/report.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/ui.hpp"
#include "ipc/endpoint.hpp"
#include "observers/agents/cursor/observer.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/probe.hpp"
#include "platform/files.hpp"
#include "platform/local_pipe.hpp"
#include "session/config.hpp"
#include "session/lib.hpp"
#include "session/paths.hpp"

namespace vq::cli::doctor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCursorDownloads = "https://cursor.com/downloads";
constexpr std::string_view kGitDownloads = "https://git-scm.com/downloads";

std::string install_hint(std::string_view name) {
  if (name == "claude") return "npm install -g @anthropic-ai/claude-code";
  // observer-id: a check's name is the tool's program, not an observer's id
  if (name == "cursor") return "install Cursor from " + std::string(kCursorDownloads);
  return "npm install -g @openai/codex";
}

DoctorCheck check_git(const platform::EnvLookup& env) {
  const std::optional<fs::path> git = observers::util::which("git", env);
  if (!git) {
    return DoctorCheck("git", DoctorLevel::Warn,
                       "not installed: Git workspaces still work (bundled Git); periodic "
                       "workspace snapshots are off, file changes are still recorded")
        .with_fix("Install git for workspace snapshots: " + std::string(kGitDownloads));
  }
  const std::optional<std::string> version = observers::util::probe_version(*git);
  return DoctorCheck("git", DoctorLevel::Ok, version ? *version : path_lossy(*git));
}

DoctorCheck check_browser(const session::DataHome& home, const DoctorEnv& denv) {
  const std::optional<browser::FoundBrowser> found = denv.find_browser(home.user_home);
  std::error_code ec;
  // VANTORQUE_CHROME is taken as given by the discovery; here a path to nothing is no browser.
  if (!found || (found->from_env && !fs::exists(found->path, ec))) {
    return DoctorCheck("chrome", DoctorLevel::Info,
                       "no Chrome/Chromium found (only needed for browser sessions; set "
                       "VANTORQUE_CHROME)");
  }
  return DoctorCheck("chrome", DoctorLevel::Ok,
                     path_lossy(found->path) + " (" +
                         std::string(browser::browser_kind_display(found->kind)) + ")");
}

// Whether a file can be made in `dir`: a probe file is created and removed again.
bool can_write_in(const fs::path& dir) {
  platform::FileOps& ops = platform::real_file_ops();
  for (std::uint64_t serial = 0; serial < 16; ++serial) {
    const fs::path probe = platform::atomic_temp_path(dir / ".doctor", serial, "probe");
    auto created = ops.create(probe, platform::CreateMode::kExclusive, platform::kPrivateFileMode);
    if (created.ok()) {
      (void)ops.close(*created);
      (void)ops.remove(probe);
      return true;
    }
    if (platform::io_error_code(created.error()) != EEXIST) return false;
  }
  return false;
}

DoctorCheck check_state_directory(const session::DataHome& home) {
  // The folder must exist and take new files: a session writes its records there. The OS
  // error stays out of the report, which names the folder and the way out.
  if (!platform::create_private_dirs(home.root).ok() || !can_write_in(home.root)) {
    return DoctorCheck("state directory", DoctorLevel::Fail, path_lossy(home.root))
        .with_fix("Make it writable, or set VANTORQUE_HOME to a directory you own.");
  }
  // Every command that logs in or talks to the backend reads config.toml first: one that does
  // not read stops them all, so its file and its fault are named here.
  const fs::path config = session::paths::config_file(home);
  if (auto loaded = session::UserConfig::load(config); !loaded.ok()) {
    return DoctorCheck("state directory", DoctorLevel::Fail,
                       utf8::replace_controls_one_line(cmds::error_chain_line(loaded.error())))
        .with_fix("Correct " + path_lossy(config) + ", or move it aside to start from the defaults.");
  }
  return DoctorCheck("state directory", DoctorLevel::Ok, path_lossy(home.root));
}

std::optional<fs::path> current_dir(const DoctorEnv& denv) {
  if (denv.cwd) return *denv.cwd;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// The sample session's endpoint and its length; one too long for a socket is never used as it
// is, so where a session's socket goes instead is said too.
std::string socket_path_text(const session::DataHome& home, const platform::EnvLookup& env) {
  const std::string endpoint = session::paths::control_endpoint(home, kSampleSessionId);
  const std::string text = endpoint + " (" + std::to_string(endpoint.size()) + " bytes)";
  if (endpoint.size() <= ipc::kMaxSocketPath) return text;
  const std::string instead = "; too long for a socket, so a session's socket goes in ";
  auto runtime = ipc::runtime_socket_folder(session::paths::run_dir(home), kSampleSessionId, env);
  if (runtime) return text + instead + path_lossy(*runtime);
  return text + instead + "a private folder made for it in " +
         path_lossy(platform::shared_temp_folder());
}

}  // namespace

DoctorCheck check_agent_tool(std::string_view name, const std::optional<fs::path>& path) {
  if (!path) {
    return DoctorCheck(std::string(name), DoctorLevel::Warn, "not found on PATH")
        .with_fix("Only needed if your assessment uses it: `" + install_hint(name) +
                  "`, then open a new terminal.");
  }
  const std::optional<std::string> version = observers::util::probe_version(*path);
  return DoctorCheck(
      std::string(name), DoctorLevel::Ok,
      (version ? *version : std::string("version unknown")) + " (" + path_lossy(*path) + ")");
}

// The program itself, and whether the AI tools' shell can run its hook line as written: where
// cmd.exe would read a path on it otherwise, Claude Code and Codex go unrecorded.
DoctorCheck check_program(const DoctorEnv& denv) {
  const std::string version = std::string(kVersion) + " on " + session::lib::platform();
  auto line = observers::util::hook_command(cmds::current_exe_path(), "claude-code",
                                            kSampleSessionId, denv.env);
  if (line) return DoctorCheck("vantorque", DoctorLevel::Ok, version);
  return DoctorCheck("vantorque", DoctorLevel::Warn,
                     version + "; Claude Code and Codex hooks cannot be installed: " +
                         line.error().message())
      .with_fix(
          "Move the program, or the data home (VANTORQUE_HOME), to a folder whose path "
          "cmd.exe reads as it is.");
}

std::vector<DoctorCheck> local_checks(const session::DataHome& home, const DoctorEnv& denv) {
  std::vector<DoctorCheck> checks;
  checks.push_back(check_program(denv));
  checks.push_back(check_agent_tool("claude", observers::util::which("claude", denv.env)));
  std::optional<fs::path> codex = observers::util::which("codex", denv.env);
  std::error_code ec;
  if (!codex && fs::exists(denv.codex_app_path, ec)) codex = denv.codex_app_path;
  checks.push_back(check_agent_tool("codex", codex));
  checks.push_back(check_codex_hook_trust(home, denv.env, current_dir(denv)));
  checks.push_back(check_agent_tool(
      "cursor", observers::cursor::find_cursor_cli(home.user_home, denv.machine_root)));
  checks.push_back(check_git(denv.env));
  checks.emplace_back("socket path", DoctorLevel::Ok, socket_path_text(home, denv.env));
  checks.push_back(check_browser(home, denv));
  checks.push_back(check_state_directory(home));
  return checks;
}

Result<int> run_doctor(const session::DataHome& home, const DoctorOptions& options,
                       const DoctorEnv& denv) {
  std::vector<DoctorCheck> checks = local_checks(home, denv);
  if (!options.offline) {
    for (DoctorCheck& check : connection_checks(home, nonempty(options.api), denv))
      checks.push_back(std::move(check));
  }
  bool ok = true;
  for (const DoctorCheck& check : checks) ok = ok && check.level != DoctorLevel::Fail;

  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const DoctorCheck& check : checks) list.push_back(check.to_json());
    cmds::print_json({{"checks", std::move(list)}, {"ok", ok}}, *denv.terminal);
  } else {
    ui::write_text(platform::Stream::Out, print_report(Ui::detect(*denv.terminal), checks),
                   *denv.terminal);
  }
  return ok ? exit_code::kOk : exit_code::kChecksFailed;
}

Result<int> cmd_doctor(const session::DataHome& home, const DoctorOptions& options) {
  return run_doctor(home, options, DoctorEnv{});
}

}  // namespace vq::cli::doctor
