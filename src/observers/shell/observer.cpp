#include "observers/shell/observer.hpp"

#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "observers/hook/hook_command.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/shell/integration.hpp"
#include "session/paths.hpp"

namespace vq::observers {

Detection ShellObserver::detect(const ObserverContext&) const {
  Detection detection;
  detection.found = true;
  detection.ready = true;
  const std::optional<std::string> login = shell::login_shell(env_);
  const std::string shell = login ? *login : shell::default_powershell(env_);
  if (!shell::shell_kind_of(path_from_text(shell))) {
    std::string quoted;
    json::write_string(shell, quoted);
    detection.notes.push_back("login shell " + quoted +
                              " has no integration; `vantorque shell` starts zsh, bash or "
                              "PowerShell");
  }
  return detection;
}

Result<void> ShellObserver::install(const ObserverContext& ctx, InstallTxn& txn) const {
  // The scripts' hook command must reach the same home from whatever directory the shell is in.
  std::optional<std::string> home = util::home_env_override(env_);
  if (home) home = path_bytes(session::DataHome::with_root(path_from_text(*home)).root);
  for (shell::ShellKind kind :
       {shell::ShellKind::Zsh, shell::ShellKind::Bash, shell::ShellKind::PowerShell}) {
    const auto path =
        ctx.session_dir / "shell" / path_from_text(std::string(shell::script_file_name(kind)));
    const std::string text =
        shell::script_file_text(kind, shell::render_script(kind, ctx.exe, ctx.session, home));
    if (auto written = txn.write_file(path, text); !written) return written;
  }
  return {};
}

ObserverRun ShellObserver::start(std::shared_ptr<const Observer>, ObserverContext,
                                 EnvelopeSender) const {
  return finished_run();
}

}  // namespace vq::observers
