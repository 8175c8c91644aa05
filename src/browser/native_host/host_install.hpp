// Installing the native-messaging host for the session's browser: a wrapper that starts this
// program as `native-host`, the host manifest the browser looks up by the host's name, and on
// Windows the registry value that points the browser at the manifest. Everything goes through
// the session's install transaction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "browser/devtools/launch.hpp"
#include "observers/install/install_txn.hpp"

namespace vq::browser::native_host {

// The host's name (its manifest's `name` and file name) and the recorder extension's id.
inline constexpr std::string_view kHostName = "com.vantorque.recorder";
inline constexpr std::string_view kExtensionId = "lbkpgfnmocjdhieapkngcbmlfjdhoiea";

// Runs `reg` (Windows only); a seam so its argument lists can be checked anywhere.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end: its exit code, or the bare system error when it cannot start.
  virtual Result<std::uint32_t> run(std::string_view program,
                                    const std::vector<std::string>& args) = 0;
};
// Runs programs with platform::run.
ProcessRunner& real_runner();

// "exit code: 1"; a code with its highest bit set in hexadecimal ("exit code: 0xc0000005").
std::string exit_status_text(std::uint32_t code);

// The wrapper's path and text for the system and the kind; writes nothing.
std::pair<std::filesystem::path, std::string> write_wrapper(TargetOs os, BrowserKind kind,
                                                            const std::filesystem::path& home,
                                                            const std::filesystem::path& exe);

// {allowed_origins, description, name, path, type}; "path contains invalid UTF-8 characters".
Result<json::Value> manifest_json(const std::filesystem::path& wrapper,
                                  const std::vector<std::string>& extension_ids);

// Where the kind looks for host manifests under `home`; none on Windows.
std::optional<std::filesystem::path> manifest_dir(TargetOs os, BrowserKind kind,
                                                  const std::filesystem::path& home);

// `HKCU\<base>\NativeMessagingHosts\<host name>`.
std::string registry_key(BrowserKind kind);

// Installs the wrapper and the manifest, and on Windows runs `reg add` and records the custom
// step {key, op "reg_delete"} for observer "browser". `extra_manifest_dirs` get the manifest
// too (the recorded profile's own folder, which the browser reads when it runs on a profile
// directory of its own). The files stay at the undo while the pointer names another session
// than `session`.
Result<void> install(observers::InstallTxn& txn, TargetOs os, BrowserKind kind,
                     const std::filesystem::path& home, const std::filesystem::path& exe,
                     std::string_view session,
                     const std::vector<std::filesystem::path>& extra_manifest_dirs = {},
                     ProcessRunner& runner = real_runner());

// Why the browser, which on Windows starts the native host through cmd.exe, could not start it
// by the path that the manifest installed under `home` names; none when it can, when there is no
// such manifest, and on the other systems.
std::optional<std::string> host_start_problem(TargetOs os, const std::filesystem::path& home);

// Removes the wrappers and user-level host manifests that installs on `os` (macOS or Linux) may
// have left under `home` for any browser kind, each only while it holds a text that starts this
// program's native host, and the folders left empty; the recorded profile's own folder is the
// session's. Call it only when no live session uses them. Returns how many files went.
std::size_t remove_leftovers(TargetOs os, const std::filesystem::path& home);

// The undo of the registry step {key, op "reg_delete", pointer, session}: reg_delete of the key,
// unless the pointer names another session that is still live, which the value now serves (the
// same value is written by every session).
Result<void> reg_undo(const json::Value& data, ProcessRunner& runner = real_runner());

// `reg delete <key> /f`. A key that is already gone counts as deleted.
Result<void> reg_delete(std::string_view key, ProcessRunner& runner = real_runner());

}  // namespace vq::browser::native_host
