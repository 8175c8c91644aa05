#include "cli/update/update.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/version.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/ui/streams.hpp"
#include "ipc/transport.hpp"
#include "session/lib.hpp"

namespace vq::cli::update {
namespace fs = std::filesystem;

namespace {

constexpr ui::Style kBoldGreen{ui::Style::Color::Green, -1, true};
constexpr ui::Style kBoldAccent{ui::Style::Color::None, 216, true};

std::vector<std::string> recording_sessions(const session::DataHome& home) {
  std::vector<std::string> ids;
  for (const std::string& id : session::paths::list_sessions(home)) {
    if (ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home, id)}))
      ids.push_back(id);
  }
  return ids;
}

void print(const UpdateEnv& uenv, const ui::Styled& text) {
  ui::write_text(platform::Stream::Out, text, *uenv.terminal);
}

}  // namespace

std::string_view method_name(InstallMethod method) {
  switch (method) {
    case InstallMethod::Winget:
      return "winget";
    case InstallMethod::Npm:
      return "npm";
    case InstallMethod::Standalone:
      return "standalone";
  }
  return "standalone";
}

std::optional<std::string_view> method_command(InstallMethod method) {
  switch (method) {
    case InstallMethod::Winget:
      return "winget upgrade --id Vantorque.Vantorque";
    case InstallMethod::Npm:
      return "npx vantorque@latest <command>";
    case InstallMethod::Standalone:
      return std::nullopt;
  }
  return std::nullopt;
}

ui::Styled header_line(const Ui& ui, std::string_view current, std::string_view latest,
                       std::string_view platform) {
  return ui::banner(ui, current) + "  " +
         ui::paint(ui::styles::dim, std::string(platform) + ", latest " + std::string(latest)) +
         "\n";
}

ui::Styled outcome_line(const Ui& ui, std::string_view current, std::string_view latest,
                        const UpdateOutcome& outcome) {
  const ui::Styled bullet = ui::glyph(ui, ui::GlyphKind::Star);
  const ui::Styled arrow = ui::glyph(ui, ui::GlyphKind::Arrow);
  const ui::Styled newest = ui::paint(kBoldAccent, std::string(latest));
  switch (outcome.kind) {
    case UpdateOutcome::Kind::UpToDate:
      return ui::glyph(ui, ui::GlyphKind::Ok) + " " + ui::paint(kBoldGreen, "Up to date.") + "\n";
    case UpdateOutcome::Kind::Available:
      return bullet + " An update is available: " + std::string(current) + " " + arrow + " " +
             newest + ". Run " + ui::paint(ui::styles::code, "vantorque update") + ".\n";
    case UpdateOutcome::Kind::InstalledWith:
      return bullet + " " + std::string(current) + " " + arrow + " " + newest +
             ". Installed with " + outcome.method + ". To update, run:\n  " +
             ui::paint(ui::styles::code, outcome.command) + "\n";
    case UpdateOutcome::Kind::Updated:
      return ui::glyph(ui, ui::GlyphKind::Ok) + " " +
             ui::paint(kBoldGreen, "Updated " + outcome.exe + " to " + std::string(latest) + ".") +
             " " + ui::paint(ui::styles::dim, "(was " + std::string(current) + ")") + "\n";
  }
  return {};
}

std::string manual_update_message(const Error& error, std::string_view base) {
  // The base may carry a login; the commands shown are for the user to paste, never with it.
  const std::string b = ctx::url_for_message(base);
  return "vantorque: could not check for updates: " + error.to_string() +
         "\nTo update by hand, rerun the installer you used:"
         "\n  macOS / Linux:  curl -fsSL " +
         b +
         "/install.sh | sh"
         "\n  Windows:        irm " +
         b +
         "/install.ps1 | iex"
         "\n  Ubuntu (apt):   sudo apt-get update && sudo apt-get install --only-upgrade vantorque"
         "\n  npm:            npx vantorque@latest <command>";
}

Error fail_exit(const Error& error) {
  return Exit::make(exit_code::kError, error.to_string());
}

Result<int> run_update(const session::DataHome& home, const UpdateOptions& options,
                       const UpdateEnv& uenv) {
  const bool json = options.json;
  const fs::path exe = uenv.exe ? *uenv.exe : cmds::current_exe_path();
  // The copy an earlier update left behind; a bare name has no folder to look in.
  if (!exe.parent_path().empty()) {
    std::error_code ec;
    fs::remove(exe.parent_path() / path_from_text(old_copy_name()), ec);
  }
  const InstallMethod method = detect_install_method(exe, home);
  const std::string base = release_base(uenv.env);
  const std::string_view current = kVersion;

  Result<std::string> latest = [&]() -> Result<std::string> {
    VQ_ASSIGN(const std::string bytes, fetch(base + "/latest.txt", nullptr, uenv.install.fetch));
    return parse_latest(bytes, base);
  }();
  if (!latest.ok()) {
    if (json) {
      cmds::print_json({{"checked", false},
                        {"current", std::string(current)},
                        {"error", latest.error().to_string()},
                        {"latest", nullptr},
                        {"method", std::string(method_name(method))}},
                       *uenv.terminal);
    }
    return Exit::make(exit_code::kError, manual_update_message(latest.error(), base));
  }
  const bool available = update_available(*latest, current);
  const std::optional<std::string_view> command = method_command(method);

  if (json) {
    cmds::print_json({{"checked", true},
                      {"command", command ? nlohmann::json(std::string(*command)) : nullptr},
                      {"current", std::string(current)},
                      {"latest", *latest},
                      {"method", std::string(method_name(method))},
                      {"update_available", available}},
                     *uenv.terminal);
    return exit_code::kOk;
  }

  const Ui ui = Ui::detect(*uenv.terminal);
  const std::string platform = session::lib::platform();
  auto print_outcome = [&](const UpdateOutcome& outcome) {
    print(uenv, header_line(ui, current, *latest, platform) +
                    outcome_line(ui, current, *latest, outcome));
  };
  if (!available) {
    print_outcome(UpdateOutcome::of(UpdateOutcome::Kind::UpToDate));
    return exit_code::kOk;
  }
  if (options.check) {
    print_outcome(UpdateOutcome::of(UpdateOutcome::Kind::Available));
    return exit_code::kOk;
  }
  if (command) {
    print_outcome(UpdateOutcome::of(UpdateOutcome::Kind::InstalledWith,
                                    std::string(method_name(method)), std::string(*command)));
    return exit_code::kOk;
  }

  const std::vector<std::string> recording = recording_sessions(home);
  if (!recording.empty()) {
    std::string ids;
    for (const std::string& id : recording) ids += (ids.empty() ? "" : ", ") + id;
    return Exit::make(exit_code::kError,
                      "sessions still recording: " + ids + ". Update after they are submitted.");
  }
  print(uenv, header_line(ui, current, *latest, platform));
  InstallOptions install = uenv.install;
  install.terminal = uenv.terminal;
  if (auto done = download_release(exe, base, *latest, this_platform_asset(), install); !done.ok())
    return fail_exit(done.error());
  print(uenv,
        outcome_line(ui, current, *latest,
                     UpdateOutcome::of(UpdateOutcome::Kind::Updated, {}, {}, path_bytes(exe))));
  return exit_code::kOk;
}

Result<int> cmd_update(const session::DataHome& home, const UpdateOptions& options) {
  return run_update(home, options, UpdateEnv{});
}

}  // namespace vq::cli::update
