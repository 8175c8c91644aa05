#include "browser/native_host/host_install.hpp"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "browser/native_host/owned_file.hpp"
#include "browser/native_host/pointer.hpp"
#include "observers/files.hpp"
#include "platform/file_info.hpp"
#include "platform/process.hpp"
#include "platform/shell_quote.hpp"
#include "platform/text.hpp"

namespace vq::browser::native_host {
namespace {

namespace fs = std::filesystem;

class RealRunner final : public ProcessRunner {
 public:
  Result<std::uint32_t> run(std::string_view program,
                            const std::vector<std::string>& args) override {
    platform::RunCommand command;
    command.program = platform::system_tool(program);
    command.args = args;
    VQ_ASSIGN(platform::RunResult result, platform::run(command));
    return static_cast<std::uint32_t>(result.exit_code);
  }
};

// The folder, under the user's home, of each kind on macOS and Linux.
std::string_view unix_dir(TargetOs os, BrowserKind kind) {
  const bool mac = os == TargetOs::MacOs;
  switch (kind) {
    case BrowserKind::Chromium:
      return mac ? "Library/Application Support/Chromium" : ".config/chromium";
    case BrowserKind::ChromiumSnap:
      return mac ? "Library/Application Support/Chromium" : "snap/chromium/common/chromium";
    case BrowserKind::Edge:
      return mac ? "Library/Application Support/Microsoft Edge" : ".config/microsoft-edge";
    case BrowserKind::Brave:
      return mac ? "Library/Application Support/BraveSoftware/Brave-Browser"
                 : ".config/BraveSoftware/Brave-Browser";
    case BrowserKind::Chrome:
    case BrowserKind::Unknown:
      break;
  }
  return mac ? "Library/Application Support/Google/Chrome" : ".config/google-chrome";
}

std::string_view registry_base(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::Chromium:
    case BrowserKind::ChromiumSnap:
      return "Software\\Chromium";
    case BrowserKind::Edge:
      return "Software\\Microsoft\\Edge";
    case BrowserKind::Brave:
      return "Software\\BraveSoftware\\Brave-Browser";
    case BrowserKind::Chrome:
    case BrowserKind::Unknown:
      break;
  }
  return "Software\\Google\\Chrome";
}

std::string manifest_text(const json::Value& manifest) {
  return json::to_pretty(manifest);
}

}  // namespace

ProcessRunner& real_runner() {
  static RealRunner runner;
  return runner;
}

std::string exit_status_text(std::uint32_t code) {
  char buf[32];
  if ((code & 0x80000000u) != 0) {
    std::snprintf(buf, sizeof buf, "0x%x", code);
  } else {
    std::snprintf(buf, sizeof buf, "%u", code);
  }
  return "exit code: " + std::string(buf);
}

namespace {

std::string batch_lines(const std::string& program) {
  std::string quoted;
  for (char c : program) {
    // cmd expands "%" wherever it stands in a batch file, quotes or not; "%%" is one "%".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  // The user's setting may turn on delayed expansion for every cmd.exe, which would read a "!"
  // in the program's path: the wrapper turns it off for its own lines.
  return "@echo off\r\nsetlocal DisableDelayedExpansion\r\n\"" + quoted + "\" native-host %*\r\n";
}

// cmd reads a batch file in the OEM code page, so the program's path is written in it; a path
// with a character that code page lacks is written in its short form where the file system
// keeps one (ASCII), else cmd is told first to read the following lines as UTF-8.
std::string batch_wrapper(const fs::path& exe) {
  if (auto bytes = platform::batch_file_text(batch_lines(path_lossy(exe)))) return *bytes;
  if (auto short_name = platform::short_path_name(exe)) {
    if (auto bytes = platform::batch_file_text(batch_lines(path_lossy(*short_name)))) {
      return *bytes;
    }
  }
  return "@echo off\r\nchcp 65001 >nul\r\n" +
         batch_lines(path_lossy(exe)).substr(std::string_view("@echo off\r\n").size());
}

}  // namespace

std::pair<fs::path, std::string> write_wrapper(TargetOs os, BrowserKind kind, const fs::path& home,
                                               const fs::path& exe) {
  const std::string shown = path_lossy(exe);
  if (os == TargetOs::Windows) {
    return {home / ".vantorque" / "vantorque-native-host.bat", batch_wrapper(exe)};
  }
  const fs::path dir = kind == BrowserKind::ChromiumSnap
                           ? home / "snap" / "chromium" / "common" / "vantorque"
                           : home / ".vantorque";
  return {dir / "vantorque-native-host",
          "#!/bin/sh\nexec " + platform::shell_literal(shown) + " native-host \"$@\"\n"};
}

Result<json::Value> manifest_json(const fs::path& wrapper,
                                  const std::vector<std::string>& extension_ids) {
  const std::optional<std::string> wrapper_text = path_text(wrapper);
  if (!wrapper_text) return Error("path contains invalid UTF-8 characters");
  json::Value origins = json::Value::array();
  for (const std::string& id : extension_ids) origins.push_back("chrome-extension://" + id + "/");
  json::Value manifest = json::Value::object();
  manifest["allowed_origins"] = std::move(origins);
  manifest["description"] = "Vantorque session recorder";
  manifest["name"] = std::string(kHostName);
  manifest["path"] = *wrapper_text;
  manifest["type"] = "stdio";
  return manifest;
}

std::optional<fs::path> manifest_dir(TargetOs os, BrowserKind kind, const fs::path& home) {
  if (os == TargetOs::Windows) return std::nullopt;
  return home / path_from_text(unix_dir(os, kind)) / "NativeMessagingHosts";
}

std::string registry_key(BrowserKind kind) {
  return "HKCU\\" + std::string(registry_base(kind)) + "\\NativeMessagingHosts\\" +
         std::string(kHostName);
}

Result<void> install(observers::InstallTxn& txn, TargetOs os, BrowserKind kind,
                     const fs::path& home, const fs::path& exe, std::string_view session,
                     const std::vector<fs::path>& extra_manifest_dirs, ProcessRunner& runner) {
  auto [wrapper, text] = write_wrapper(os, kind, home, exe);
  if (wrapper.has_parent_path()) VQ_TRY(txn.create_dir_all(wrapper.parent_path()));
  owned_file::WriteOptions shared{os != TargetOs::Windows, active_session_path(home),
                                  std::string(session)};
  VQ_TRY(owned_file::write(txn, wrapper, text, shared));
  shared.executable = false;
  // On Windows the browser starts the wrapper through cmd.exe, which is to read its path as it
  // is: by its short form where that spares it a "%" or "!".
  const fs::path named = os == TargetOs::Windows ? platform::cmd_path_form(wrapper) : wrapper;
  VQ_ASSIGN(json::Value manifest, manifest_json(named, {std::string(kExtensionId)}));
  const std::string manifest_bytes = manifest_text(manifest);
  const fs::path file_name = path_from_text(std::string(kHostName) + ".json");

  std::vector<fs::path> dirs;
  if (auto dir = manifest_dir(os, kind, home)) dirs.push_back(*dir);
  dirs.insert(dirs.end(), extra_manifest_dirs.begin(), extra_manifest_dirs.end());
  for (const fs::path& dir : dirs) {
    VQ_TRY(txn.create_dir_all(dir));
    VQ_TRY(owned_file::write(txn, dir / file_name, manifest_bytes, shared));
  }
  if (os != TargetOs::Windows) return ok();

  const fs::path manifest_path = wrapper.parent_path() / file_name;
  VQ_TRY(owned_file::write(txn, manifest_path, manifest_bytes, shared));
  const std::string key = registry_key(kind);
  auto code =
      runner.run("reg", {"add", key, "/ve", "/t", "REG_SZ", "/d", path_lossy(manifest_path), "/f"});
  if (!code.ok()) return std::move(code).error().context("run reg.exe");
  if (*code != 0) return Error("reg add " + key + " failed: " + exit_status_text(*code));
  json::Value data = json::Value::object();
  data["key"] = key;
  data["op"] = "reg_delete";
  // Like the files, the value serves whichever session the pointer names: see reg_undo.
  data["pointer"] = path_lossy(active_session_path(home));
  data["session"] = std::string(session);
  return txn.push(observers::CustomStep{"browser", std::move(data)});
}

std::optional<std::string> host_start_problem(TargetOs os, const fs::path& home) {
  if (os != TargetOs::Windows) return std::nullopt;
  const fs::path manifest =
      write_wrapper(os, BrowserKind::Chrome, home, fs::path()).first.parent_path() /
      path_from_text(std::string(kHostName) + ".json");
  auto text = observers::util::read_text_if_exists(manifest);
  if (!text.ok() || !*text) return std::nullopt;
  auto doc = json::parse(**text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto path = doc->find("path");
  if (path == doc->end() || !path->is_string()) return std::nullopt;
  // The browser puts the path in one pair of quotes, as a program's name stands on a line.
  const std::string named = path->get<std::string>();
  Result<void> readable = platform::cmd_delayed_check(named);
  if (readable.ok()) {
    if (auto quoted = platform::cmd_program_quote(named); !quoted.ok()) {
      readable = std::move(quoted).error();
    }
  }
  if (readable.ok()) return std::nullopt;
  return "the recorder extension cannot be recorded (the browser starts its native host through "
         "cmd.exe): " +
         readable.error().message();
}

std::size_t remove_leftovers(TargetOs os, const fs::path& home) {
  if (os == TargetOs::Windows) return 0;
  constexpr BrowserKind kKinds[] = {BrowserKind::Chrome, BrowserKind::Chromium,
                                    BrowserKind::ChromiumSnap, BrowserKind::Edge,
                                    BrowserKind::Brave};
  std::set<fs::path> paths;
  const fs::path file_name = path_from_text(std::string(kHostName) + ".json");
  for (BrowserKind kind : kKinds) {
    paths.insert(write_wrapper(os, kind, home, fs::path()).first);
    if (auto dir = manifest_dir(os, kind, home)) paths.insert(*dir / file_name);
  }
  std::size_t removed = 0;
  for (const fs::path& path : paths) {
    auto text = observers::util::read_text_if_exists(path);
    // Every wrapper and manifest an install writes names the native host it starts.
    if (!text.ok() || !*text || (*text)->find("native-host") == std::string::npos) continue;
    if (owned_file::remove_unused(path, home).ok()) ++removed;
  }
  return removed;
}

Result<void> reg_undo(const json::Value& data, ProcessRunner& runner) {
  const auto key = data.find("key");
  const auto pointer = data.find("pointer");
  if (pointer != data.end() && pointer->is_string()) {
    const auto session = data.find("session");
    auto active = read_active_session_at(path_from_text(pointer->get<std::string>()));
    if (active && is_live(*active) &&
        (session == data.end() || !session->is_string() || active->session != *session)) {
      return ok();
    }
  }
  return reg_delete(key != data.end() && key->is_string() ? key->get<std::string>() : std::string(),
                    runner);
}

Result<void> reg_delete(std::string_view key, ProcessRunner& runner) {
  auto code = runner.run("reg", {"delete", std::string(key), "/f"});
  if (!code.ok()) return std::move(code).error().context("run reg.exe");
  if (*code == 0) return ok();
  // `reg` exits 1 for a key that does not exist as well as for a refusal: only a key that
  // `reg query` no longer finds counts as deleted, so the step does not fail for ever.
  if (auto query = runner.run("reg", {"query", std::string(key)}); query.ok() && *query == 1) {
    return ok();
  }
  return Error("reg delete " + std::string(key) + " failed: " + exit_status_text(*code));
}

}  // namespace vq::browser::native_host
