#include "cli/cmds/shell.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/text.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/shell/integration.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/shell_quote.hpp"
#include "recorder/control/control.hpp"
#include "session/record.hpp"

namespace vq::cli::cmds {
namespace {

namespace fs = std::filesystem;
using observers::shell::ShellKind;
using session::SessionPhase;

constexpr auto kBrowserTimeout = std::chrono::seconds(20);
constexpr std::string_view kPromptLine = "PS1=\"[rec] $PS1\"\n";

std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> value = platform::process_env()(name);
  if (value && !utf8::valid(*value)) return std::nullopt;
  return value;
}

// The data home the integration script's hook command names: the one this command runs
// against when it was chosen (--home or VANTORQUE_HOME), as an absolute path, so the hook
// reaches it from whatever directory the shell is in.
std::optional<std::string> hook_home(const session::DataHome& home, const Globals& globals) {
  if (nonempty(globals.home) || observers::util::home_env_override()) return path_bytes(home.root);
  return std::nullopt;
}

std::string path_text(const fs::path& path) {
  return path_lossy(path);
}

// The startup files and arguments that make the shell load the script.
Result<platform::Spawn> prepare(ShellKind kind, std::string program, const fs::path& shell_dir,
                                const fs::path& script, const fs::path& user_home) {
  platform::Spawn command;
  command.program = std::move(program);
  const std::string script_q = platform::shell_literal(path_text(script));
  switch (kind) {
    case ShellKind::Bash: {
      const fs::path rc = shell_dir / "bashrc";
      const std::string text = "[ -f " + platform::shell_literal(path_text(user_home / ".bashrc")) +
                               " ] && source " +
                               platform::shell_literal(path_text(user_home / ".bashrc")) +
                               "\nsource " + script_q + "\n" + std::string(kPromptLine);
      VQ_TRY(platform::write_atomic(rc, text));
      command.args = {"--rcfile", path_text(rc), "-i"};
      break;
    }
    case ShellKind::Zsh: {
      const std::string user_dir = env_text("ZDOTDIR").value_or(zdotdir_fallback(user_home));
      const fs::path zdotdir = shell_dir / "zdotdir";
      std::error_code ec;
      fs::create_directories(zdotdir, ec);
      if (ec) return Error(ec.message()).context("create " + path_lossy(zdotdir));
      VQ_TRY(platform::write_atomic(zdotdir / ".zshenv", sh_source_if_exists(user_dir, ".zshenv")));
      // Back to the user's own folder first, so their .zshrc and later startup files are
      // theirs; then the recording on top.
      VQ_TRY(platform::write_atomic(
          zdotdir / ".zshrc", "ZDOTDIR=" + platform::shell_literal(user_dir) + "\n" +
                                  sh_source_if_exists(user_dir, ".zshrc") + "source " + script_q +
                                  "\n" + std::string(kPromptLine)));
      command.set_env.emplace_back("ZDOTDIR", path_text(zdotdir));
      command.args = {"-i"};
      break;
    }
    case ShellKind::PowerShell:
      command.args = {"-NoLogo", "-NoExit", "-Command",
                      ". " + platform::powershell_literal(path_text(script))};
      break;
  }
  return command;
}

}  // namespace

std::string sh_source_if_exists(std::string_view dir, std::string_view file) {
  const std::string path = platform::shell_literal(std::string(dir) + "/" + std::string(file));
  return "[ -f " + path + " ] && source " + path + "\n";
}

std::string zdotdir_fallback(const fs::path& user_home) {
  return path_text(user_home);
}

Result<int> cmd_shell(const session::DataHome& home, const ShellOptions& options) {
  VQ_ASSIGN(std::string id, resolve_session(home, options.session));
  VQ_ASSIGN(session::SessionRecord record,
            session::SessionRecord::load(session::paths::state_file(home, id)));
  if (record.phase == SessionPhase::Uploaded || record.phase == SessionPhase::Cleaned ||
      record.phase == SessionPhase::Aborted)
    return Exit::make(exit_code::kNotFound, "session " + id + " has ended");
  if (!record.workspace) return Error("session has no workspace yet");

  std::optional<std::string> named = nonempty(options.shell);
  if (!named) named = observers::shell::login_shell();
  std::string program = named.value_or(observers::shell::default_powershell());
  std::optional<ShellKind> kind = observers::shell::shell_kind_of(path_from_text(program));
  if (!kind) {
    kind = ShellKind::PowerShell;
    program = observers::shell::default_powershell();
  }
  const fs::path shell_dir = session::paths::session_dir(home, id) / "shell";
  const fs::path script =
      shell_dir / path_from_text(std::string(observers::shell::script_file_name(*kind)));
  if (!platform::kind_at(script)) {
    VQ_TRY(platform::write_atomic(
        script, observers::shell::script_file_text(
                    *kind, observers::shell::render_script(*kind, record.exe, id,
                                                           hook_home(home, options)))));
  }
  VQ_ASSIGN(platform::Spawn command, prepare(*kind, program, shell_dir, script, home.user_home));
  command.cwd = *record.workspace;
  command.set_env.emplace_back("VANTORQUE_SESSION", id);
  ui::write_text(platform::Stream::Out, "Recorded shell for session " + id + " in " +
                                            path_text(*record.workspace) +
                                            ". Type `exit` to leave.\n");
  auto code = platform::run_foreground(command);
  if (!code.ok()) return std::move(code).error().context("start " + program);
  return *code;
}

Result<int> cmd_shell_init(const session::DataHome& home, const ShellInitOptions& options) {
  std::optional<ShellKind> kind;
  if (options.shell) kind = observers::shell::shell_kind_of(path_from_text(*options.shell));
  if (!kind) {
    return Exit::make(exit_code::kUsage,
                      "usage: vantorque shell-init <bash|zsh|pwsh> [--session ID] [--home DIR]");
  }
  std::optional<std::string> id = nonempty(options.session);
  if (!id) id = session::paths::current_session(home);
  // The id goes into a script the shell runs: only the session-id form is taken.
  if (!id || !session::paths::is_session_id(*id))
    return Exit::make(exit_code::kNotFound, "no session to record");
  ui::write_text(
      platform::Stream::Out,
      observers::shell::render_script(*kind, current_exe_path(), *id, hook_home(home, options)));
  return exit_code::kOk;
}

Result<int> cmd_browser(const session::DataHome& home, const BrowserOptions& options) {
  VQ_ASSIGN(std::string id, resolve_session(home, options.session));
  const std::optional<std::string>& url = options.url;
  VQ_ASSIGN(
      recorder::ControlResult answer,
      recorder::control::request(home, id, recorder::ControlOp::browser(url), kBrowserTimeout));
  ui::write_text(platform::Stream::Out, answer.message + "\n");
  return answer.ok ? exit_code::kOk : exit_code::kError;
}

}  // namespace vq::cli::cmds
