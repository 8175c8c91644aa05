// `vantorque cleanup` and `vantorque uninstall`: take back what sessions installed on this
// computer, and with uninstall the program's local data too.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"
#include "cli/update/install_method.hpp"
#include "platform/files.hpp"
#include "session/paths.hpp"

namespace vq::cli::cmds {

// `cleanup` and `uninstall` (cmd_cleanup and cmd_uninstall) with every file step of their own
// taken through `files`.
Result<int> cleanup(const session::DataHome& home, const CleanupOptions& options,
                    platform::FileOps& files);
Result<int> uninstall(const session::DataHome& home, const UninstallOptions& options,
                      platform::FileOps& files);

// The ids, in the given order, whose recorder answers on its pipe.
std::vector<std::string> live_sessions(const session::DataHome& home,
                                       const std::vector<std::string>& ids);

// Appends "{id}: {problem}" for each problem, in order.
void prefix_problems(std::string_view id, const std::vector<std::string>& problems,
                     std::vector<std::string>& collected);

// What else the user does to remove the program itself, by how it was installed.
std::string removal_hint(update::InstallMethod method, const std::filesystem::path& exe);

// Removes from the data home what the program keeps there (sessions, spool, run, config.toml,
// current, delivery.log; in dev the work folders of `dev observe`, in bin the program's own
// executable `exe` and its update leftovers), then each folder and the data home itself when
// nothing else is left in it: a data home pointed at a folder that also holds the user's own
// files keeps those files. Returns the names of what was kept ("dev/x" for what stays inside
// dev or bin), sorted; empty when the folder went (or was not there). The folders of the
// sessions in `keep` (in sessions) and their spool files (in spool) stay, and so do the files
// of spool named in `keep_spool`; with them those folders and the data home stay. A link or
// junction in it goes itself, never what it leads to.
Result<std::vector<std::string>> remove_data_home(
    const std::filesystem::path& root, const std::filesystem::path& exe,
    const std::set<std::string>& keep = {}, const std::set<std::string>& keep_spool = {},
    platform::FileOps& files = platform::real_file_ops());

}  // namespace vq::cli::cmds
