// The fake AI coding tool; what it does is described in fake_agent.hpp.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text/path_text.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "platform/std_streams.hpp"
#include "platform/system.hpp"
#include "support/fake_agent.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int version() {
  const char* mode_env = std::getenv("VQ_FAKE_AGENT_VERSION");
  const std::string mode = mode_env ? mode_env : "1.0.0";
  if (mode == "empty") return 0;
  if (mode == "blank-first") {
    std::fputs("\n2.0.0 (fake)\n", stdout);
  } else if (mode == "crlf") {
    std::fputs("3.0.0 (fake)\r\nmore\r\n", stdout);
  } else if (mode == "hang") {
    std::fputs("4.0.0 (fake)\n", stdout);
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  } else if (mode == "huge") {
    std::string line(1 << 20, 'v');
    std::fwrite(line.data(), 1, line.size(), stdout);
  } else {
    std::printf("%s (fake)\n", mode.c_str());
  }
  return 0;
}

// Runs `command` the way the tool `name` runs its hooks, with `payload` on its standard input,
// and passes its output on; gives its exit status. POSIX systems: `sh -c`. Windows: Cursor's
// tools hand it to PowerShell, the others to `cmd /S /C "..."`, which reads the line as written.
int run_hook(const std::string& name, const std::string& command, const std::string& payload) {
  vq::platform::RunCommand run;
  if (vq::platform::kShellFamily == vq::platform::ShellFamily::kPosix) {
    run.program = "/bin/sh";
    run.args = {"-c", command};
  } else if (name == "cursor" || name == "cursor-agent") {
    run.program = "powershell";
    run.args = {"-NoProfile", "-NonInteractive", "-Command", command};
  } else {
    run.program = "cmd";
    run.raw_args = "/S /C \"" + command + "\"";
  }
  run.input = payload;
  auto ran = vq::platform::run(run);
  if (!ran.ok()) return 127;
  std::fwrite(ran->out.data(), 1, ran->out.size(), stdout);
  std::fwrite(ran->err.data(), 1, ran->err.size(), stderr);
  return ran->exit_code >= 0 ? ran->exit_code : 128;
}

int fire(const std::string& name, const std::string& hooks_file, const std::string& event,
         std::string payload) {
  // The tools name the event inside the payload they hand their hooks.
  json event_payload = json::parse(payload, nullptr, false);
  if (event_payload.is_object() && !event_payload.contains("hook_event_name")) {
    event_payload["hook_event_name"] = event;
    payload = event_payload.dump();
  }
  std::ifstream in(vq::path_from_text(hooks_file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr, "fake agent: %s is not a JSON object\n", hooks_file.c_str());
    return 2;
  }
  std::vector<std::string> commands;
  const json& entries = doc["hooks"][event];
  if (entries.is_array()) {
    for (const json& entry : entries) {
      if (entry.contains("hooks") && entry["hooks"].is_array()) {  // nested shape
        for (const json& hook : entry["hooks"])
          if (hook.value("type", "") == "command" && hook.contains("command"))
            commands.push_back(hook["command"].get<std::string>());
      } else if (entry.contains("command") && entry["command"].is_string()) {  // flat shape
        commands.push_back(entry["command"].get<std::string>());
      }
    }
  }
  int result = 0;
  for (const std::string& command : commands) {
    const int status = run_hook(name, command, payload);
    if (status != 0 && result == 0) result = status;
  }
  return result;
}

std::string today() {
  const auto local = vq::platform::local_time(std::time(nullptr));
  if (!local) return "1970/01/01";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d/%02u/%02u", local->year, local->month, local->day);
  return buf;
}

// The user's home as the tools take it: USERPROFILE where it is set, else HOME.
fs::path home() {
  const vq::platform::EnvLookup& env = vq::platform::process_env();
  if (auto profile = env("USERPROFILE")) return vq::path_from_text(*profile);
  if (auto h = env("HOME")) return vq::path_from_text(*h);
  return fs::path("/");
}

// Standing in for the program's own hook command (and its native host): appends {"args": [...],
// "input": "..."} (the arguments after the program and all of standard input) as one line to
// VQ_FAKE_AGENT_HOOK_LOG.
std::string all_of_standard_input() {
  std::string input;
  char buf[65536];
  for (;;) {
    auto n = vq::platform::read_standard_input(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    input.append(buf, *n);
  }
  return input;
}

int record_hook(const std::vector<std::string>& args) {
  const std::string input = all_of_standard_input();
  const auto log = vq::platform::process_env()("VQ_FAKE_AGENT_HOOK_LOG");
  if (!log) return 3;
  vq::testkit::append_line(vq::path_from_text(*log), json{{"args", args}, {"input", input}}.dump());
  return 0;
}

// Starts the native host that the host manifest `manifest` names, as a browser starts it for the
// extension of `origin`, with standard input passed on and its output passed back; gives its exit
// status. POSIX systems: the named program itself; Windows: `cmd.exe /d /c` with the path in
// quotes and the origin, with delayed expansion on for `delayed` (as a user's setting turns it on
// for every cmd.exe).
int start_host(const std::string& manifest, const std::string& origin, bool delayed) {
  std::ifstream in(vq::path_from_text(manifest), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string()) {
    std::fprintf(stderr, "fake agent: %s names no host\n", manifest.c_str());
    return 2;
  }
  const std::string path = doc["path"].get<std::string>();
  vq::platform::RunCommand run;
  if (vq::platform::kShellFamily == vq::platform::ShellFamily::kPosix) {
    run.program = path;
    run.args = {origin};
  } else {
    run.program = "cmd.exe";
    run.raw_args =
        std::string(delayed ? "/d /v:on /c" : "/d /c") + " \"\"" + path + "\" " + origin + "\"";
  }
  run.input = all_of_standard_input();
  auto ran = vq::platform::run(run);
  if (!ran.ok()) return 127;
  (void)vq::platform::write_standard(vq::platform::Stream::Out, ran->out);
  (void)vq::platform::write_standard(vq::platform::Stream::Err, ran->err);
  return ran->exit_code >= 0 ? ran->exit_code : 128;
}

}  // namespace

// Holds FILE open for reading and writing, shared with no one (as a database or an editor's
// lock does), writes READY once it does, and keeps it until it is killed. Windows alone.
int hold(const std::string& file, const std::string& ready) {
#ifdef _WIN32
  HANDLE held = ::CreateFileW(vq::path_from_text(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  std::ofstream(vq::path_from_text(ready)) << "held\n";
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#else
  (void)file;
  (void)ready;
  std::fprintf(stderr, "fake agent: hold is for Windows\n");
  return 2;
#endif
}

int main(int argc, char** argv) {
  std::string name = fs::path(argv[0]).filename().string();
  const std::string_view suffix = vq::platform::kExecutableSuffix;
  if (!suffix.empty() && name.size() > suffix.size()) {
    std::string end = name.substr(name.size() - suffix.size());
    for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (end == suffix) name.resize(name.size() - suffix.size());
  }
  const std::vector<std::string> args = vq::platform::program_arguments(argc, argv);
  if (args.size() == 1 && args[0] == "--version") return version();
  if (!args.empty() && (args[0] == "hook" || args[0] == "native-host")) return record_hook(args);
  if (args.size() == 4 && args[0] == "fire") {
    // Claude Code tells its hooks which front end runs them.
    if (name == "claude") (void)vq::platform::set_env("CLAUDE_CODE_ENTRYPOINT", "cli");
    return fire(name, args[1], args[2], args[3]);
  }
  if ((args.size() == 3 || (args.size() == 4 && args[3] == "--delayed-expansion")) &&
      args[0] == "start-host") {
    return start_host(args[1], args[2], args.size() == 4);
  }
  const bool partial = args.size() == 4 && args[3] == "--partial";
  if ((args.size() == 3 || partial) && args[0] == "transcript") {
    vq::testkit::append_line(
        vq::testkit::transcript_file(home(), vq::path_lossy(fs::current_path()), args[1]), args[2],
        partial);
    return 0;
  }
  if ((args.size() == 3 || partial) && args[0] == "rollout") {
    const auto codex_home = vq::platform::process_env()("CODEX_HOME");
    vq::testkit::append_line(
        vq::testkit::rollout_file(codex_home ? vq::path_from_text(*codex_home) : home() / ".codex",
                                  today(), args[1]),
        args[2], partial);
    return 0;
  }
  if (args.size() == 3 && args[0] == "hold") return hold(args[1], args[2]);
  if (args.size() == 2 && args[0] == "short-name") {
    auto short_form = vq::platform::short_path_name(vq::path_from_text(args[1]));
    if (!short_form) return 1;
    std::printf("%s\n", vq::path_lossy(*short_form).c_str());
    return 0;
  }
  std::fprintf(stderr, "%s (fake agent): unknown arguments\n", name.c_str());
  return 2;
}
