// The fake AI coding tool; what it does is described in fake_agent.hpp.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

#include "support/fake_agent.hpp"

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

// Runs `sh -c command` with `payload` on its standard input; gives its exit status.
int run_hook(const std::string& command, const std::string& payload) {
  int fds[2];
  if (pipe(fds) != 0) return 127;
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < payload.size()) {
    const ssize_t n = write(fds[1], payload.data() + done, payload.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int fire(const std::string& hooks_file, const std::string& event, std::string payload) {
  // The tools name the event inside the payload they hand their hooks.
  json event_payload = json::parse(payload, nullptr, false);
  if (event_payload.is_object() && !event_payload.contains("hook_event_name")) {
    event_payload["hook_event_name"] = event;
    payload = event_payload.dump();
  }
  std::ifstream in(hooks_file, std::ios::binary);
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
    const int status = run_hook(command, payload);
    if (status != 0 && result == 0) result = status;
  }
  return result;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &local);
  return buf;
}

fs::path home() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path("/");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename().string();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") return version();
  if (args.size() == 4 && args[0] == "fire") {
    // Claude Code tells its hooks which front end runs them.
    if (name == "claude") setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
    return fire(args[1], args[2], args[3]);
  }
  const bool partial = args.size() == 4 && args[3] == "--partial";
  if ((args.size() == 3 || partial) && args[0] == "transcript") {
    vq::testkit::append_line(
        vq::testkit::transcript_file(home(), fs::current_path().string(), args[1]), args[2],
        partial);
    return 0;
  }
  if ((args.size() == 3 || partial) && args[0] == "rollout") {
    const char* codex_home = std::getenv("CODEX_HOME");
    vq::testkit::append_line(
        vq::testkit::rollout_file(codex_home ? fs::path(codex_home) : home() / ".codex", today(),
                                  args[1]),
        args[2], partial);
    return 0;
  }
  std::fprintf(stderr, "%s (fake agent): unknown arguments\n", name.c_str());
  return 2;
}
