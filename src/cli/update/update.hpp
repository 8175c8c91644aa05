// `vantorque update [--check] [--json]`: asks the release server for the newest version and
// updates a standalone installation in place, or says how the package manager updates it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/options.hpp"
#include "cli/ui/ui.hpp"
#include "cli/update/install.hpp"
#include "cli/update/install_method.hpp"
#include "platform/env.hpp"

namespace vq::cli::update {

// "winget", "npm", "standalone".
std::string_view method_name(InstallMethod method);
// The package manager's update command; none for a standalone installation.
std::optional<std::string_view> method_command(InstallMethod method);

// What the human output reports.
struct UpdateOutcome {
  enum class Kind { UpToDate, Available, InstalledWith, Updated };
  Kind kind = Kind::UpToDate;
  std::string method;   // InstalledWith: the method's name
  std::string command;  // InstalledWith: its update command
  std::string exe;      // Updated: the executable as displayed

  static UpdateOutcome of(Kind kind, std::string method = {}, std::string command = {},
                          std::string exe = {}) {
    UpdateOutcome out;
    out.kind = kind;
    out.method = std::move(method);
    out.command = std::move(command);
    out.exe = std::move(exe);
    return out;
  }
};

// "{banner}  {platform}, latest {latest}" and a line feed.
ui::Styled header_line(const Ui& ui, std::string_view current, std::string_view latest,
                       std::string_view platform);
// The outcome's line (two for InstalledWith), each ending in a line feed.
ui::Styled outcome_line(const Ui& ui, std::string_view current, std::string_view latest,
                        const UpdateOutcome& outcome);

// The six-line message of a failed check: the error and how to update by hand.
std::string manual_update_message(const Error& error, std::string_view base);

// Exit 1 with the error and all its causes on one line.
Error fail_exit(const Error& error);

// What the command reads from outside its arguments; the defaults are the real ones.
struct UpdateEnv {
  platform::EnvLookup env = platform::process_env();
  platform::Terminal* terminal = &platform::real_terminal();
  std::optional<std::filesystem::path> exe;  // unset: the running executable
  InstallOptions install;                    // its terminal is replaced by `terminal`
};

Result<int> run_update(const session::DataHome& home, const UpdateOptions& options,
                       const UpdateEnv& uenv);

}  // namespace vq::cli::update
