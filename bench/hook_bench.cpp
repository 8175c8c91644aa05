// Wall time of the hook process, start to exit, as an agent sees it: spawn, read the event,
// deliver, exit. Measured for the live road (the recorder of a real practice session started
// with `vantorque start` of the same executable, with its workspace, shell, agent and MCP
// observers running; it answers once the line is in its intake file) and the spool road (no
// recorder), beside three floors: spawning /bin/true, which any process pays; a minimal C
// program that reads the same event from standard input and appends it as one line (the spool
// road's floor); and one that sends it to a listening C process and waits for its answer (the
// live road's floor: what a round trip to a sleeping process costs on this machine). The five
// are run in turn, round after round, and the ratios taken round by round, so that a machine
// whose speed drifts (other builds) moves all five alike.
//
//   vq-hook-bench [runs] [path/to/vantorque]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "session/paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One spawn-to-exit, stdin from `input` (a file), stdout and stderr to /dev/null.
double run_once(const std::vector<std::string>& argv_s, const fs::path& input) {
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  auto took = Clock::now() - start;
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(took).count();
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * v.size()))];
}

void report(const char* name, const std::vector<double>& ms) {
  std::printf("%-24s runs %4zu  median %7.3f ms  p90 %7.3f  p99 %7.3f  max %7.3f\n", name,
              ms.size(), at(ms, 0.5), at(ms, 0.9), at(ms, 0.99), at(ms, 1.0));
}

// The median of a/b taken run by run, printed and returned.
double ratio(const char* name, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
  std::printf("%-40s median %5.2fx  p10 %5.2fx  p90 %5.2fx\n", name, at(r, 0.5), at(r, 0.1),
              at(r, 0.9));
  return at(r, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  std::string exe = argc > 2 ? argv[2] : std::string(VQ_BINARY_DIR) + "/vantorque";
  if (runs <= 0 || !fs::exists(exe)) {
    std::fprintf(stderr, "usage: vq-hook-bench [runs] [path/to/vantorque]\n");
    return 2;
  }
  // The session's commands run in the bench's own folder.
  exe = fs::absolute(exe).string();

  std::string tmpl = (fs::temp_directory_path() / "vq-hook-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path input = dir / "event.json";
  // A typical agent hook event of about 1 KiB, from a conversation in the session's workspace
  // (where the practice manifest puts it), so the recorder keeps it.
  const fs::path workspace = dir / "vantorque-practice";
  std::string event = R"({"session_id":"9f1c","hook_event_name":"PostToolUse","cwd":")" +
                      workspace.string() +
                      R"(","tool_name":"Bash",)"
                      R"("tool_input":{"command":"npm test"},"tool_response":{"stdout":")" +
                      std::string(900, 'x') + R"("},"user_email":"dev@example.test"})";
  std::FILE* f = std::fopen(input.c_str(), "wb");
  std::fwrite(event.data(), 1, event.size(), f);
  std::fclose(f);

  std::string root;
  auto hook = [&](const std::string& session) {
    return std::vector<std::string>{exe,     "hook",   "claude-code", "--session",
                                    session, "--home", root};
  };
  const std::vector<std::string> true_cmd{"/bin/true"};
  const std::vector<std::string> floor_cmd{std::string(VQ_APPEND_LINE),
                                           (dir / "floor.ndjson").string()};
  const std::string rt_socket = (dir / "rt.sock").string();
  const std::vector<std::string> rt_cmd{std::string(VQ_ROUND_TRIP), "send", rt_socket};

  // Live road: the recorder of a real practice session, as a candidate runs it: `vantorque
  // start` on the practice manifest in a home of its own, with a stand-in for Claude Code on
  // PATH, so the workspace watcher, the shell, the agent's transcript tail and the MCP server
  // are armed and running beside the recorder the hooks talk to.
  const fs::path user = dir / "user", data = dir / "data", bin = dir / "bin";
  fs::create_directories(user);
  fs::create_directories(bin);
  fs::create_symlink(VQ_FAKE_AGENT, bin / "claude");
  const char* path = std::getenv("PATH");
  std::vector<std::string> session_env = {
      "HOME=" + user.string(), "VANTORQUE_HOME=" + data.string(),
      "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (!var.starts_with("HOME=") && !var.starts_with("VANTORQUE_HOME=") &&
        !var.starts_with("PATH=")) {
      session_env.emplace_back(var);
    }
  }
  auto run_session_cmd = [&](std::vector<std::string> words) {
    std::vector<char*> args, envp;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    for (auto& e : session_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "session.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  if (!run_session_cmd(
          {exe, "start", std::string(VQ_SOURCE_DIR) + "/examples/practice.toml", "--yes"})) {
    std::fprintf(stderr, "the practice session did not start; see %s\n",
                 (dir / "session.log").c_str());
    return 1;
  }
  std::string live_id;
  for (const auto& entry : fs::directory_iterator(data / "sessions")) {
    live_id = entry.path().filename().string();
  }
  root = data.string();
  auto home = vq::session::DataHome::with_root(data);
  // The conversation opens in the workspace, as an agent's first hook says: the recorder then
  // knows the events that follow are the session's and journals them.
  const fs::path opening = dir / "session_start.json";
  {
    std::ofstream(opening) << R"({"session_id":"9f1c","hook_event_name":"SessionStart","cwd":")"
                           << workspace.string() << R"(","source":"startup"})";
  }
  run_once(hook(live_id), opening);

  // The live road's floor listens beside the recorder.
  pid_t rt_server = 0;
  {
    std::vector<std::string> words{std::string(VQ_ROUND_TRIP), "serve", rt_socket};
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    if (posix_spawn(&rt_server, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    for (int i = 0; i < 1000 && !fs::exists(rt_socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<double> t_true, t_floor, t_rt, t_live, t_spool;
  for (int i = -10; i < runs; ++i) {  // ten rounds warm the page cache
    double a = run_once(true_cmd, input), b = run_once(floor_cmd, input);
    double e = run_once(rt_cmd, input);
    double c = run_once(hook(live_id), input), d = run_once(hook("ses_spool"), input);
    if (i < 0) continue;
    t_true.push_back(a);
    t_floor.push_back(b);
    t_rt.push_back(e);
    t_live.push_back(c);
    t_spool.push_back(d);
  }
  kill(rt_server, SIGTERM);
  waitpid(rt_server, nullptr, 0);
  // Counted before the session ends: the finish adds its own records.
  std::size_t got = 0;
  {
    std::ifstream journal(vq::session::paths::session_dir(home, live_id) / "journal.ndjson");
    for (std::string line; std::getline(journal, line);) {
      if (line.find("\"source\":\"claude-code\"") != std::string::npos) ++got;
    }
  }
  std::error_code spool_ec;
  const bool live_spooled = fs::exists(vq::session::paths::spool_file(home, live_id), spool_ec);
  if (!run_session_cmd({exe, "abort", "--discard", "--session", live_id})) {
    std::fprintf(stderr, "the practice session did not end; see %s\n",
                 (dir / "session.log").c_str());
  }

  report("/bin/true", t_true);
  report("C: read stdin, append", t_floor);
  report("C: send, await answer", t_rt);
  report("hook, live recorder", t_live);
  report("hook, spool (no server)", t_spool);
  std::printf("%-24s %zu lines journalled by the recorder%s\n", "", got,
              live_spooled ? " (some live hooks spooled)" : "");
  const double live_ratio = ratio("hook, live recorder / true", t_live, t_true);
  const double spool_ratio = ratio("hook, spool / true", t_spool, t_true);
  ratio("C: send, await answer / true", t_rt, t_true);
  ratio("hook, live recorder / C send floor", t_live, t_rt);
  ratio("hook, spool / C append floor", t_spool, t_floor);

  std::error_code ec;
  fs::remove_all(dir, ec);
  // The floor is /bin/true: what any process costs.
  std::printf("hook / /bin/true: live %.2fx, spool %.2fx, the slower road %.2fx\n", live_ratio,
              spool_ratio, std::max(live_ratio, spool_ratio));
  return 0;
}
