// Wall time of the hook process, start to exit, as an agent sees it: spawn, read the event,
// deliver, exit. Measured for the live road (a real recorder, `vantorque daemon` of the same
// executable, that journals every line before it answers) and the spool road (no recorder),
// beside two floors: spawning /bin/true, which any process pays, and a minimal C program that
// reads the same event from standard input and appends it as one line. The four are run in
// turn, round after round, and the ratios taken round by round, so that a machine whose speed
// drifts (other builds) moves all four alike.
//
//   vq-hook-bench [runs] [path/to/vantorque]
#include <fcntl.h>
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

#include <csignal>
#include <fstream>

#include "ipc/transport.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/session_record.hpp"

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

  std::string tmpl = (fs::temp_directory_path() / "vq-hook-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl, root = dir / "home";
  const fs::path input = dir / "event.json";
  // A typical agent hook event of about 1 KiB.
  std::string event = R"({"session_id":"9f1c","hook_event_name":"PostToolUse","tool_name":"Bash",)"
                      R"("tool_input":{"command":"npm test"},"tool_response":{"stdout":")" +
                      std::string(900, 'x') + R"("},"user_email":"dev@example.test"})";
  std::FILE* f = std::fopen(input.c_str(), "wb");
  std::fwrite(event.data(), 1, event.size(), f);
  std::fclose(f);

  auto hook = [&](const std::string& session) {
    return std::vector<std::string>{exe,     "hook",   "claude-code", "--session",
                                    session, "--home", root.string()};
  };
  const std::vector<std::string> true_cmd{"/bin/true"};
  const std::vector<std::string> floor_cmd{std::string(VQ_APPEND_LINE),
                                           (dir / "floor.ndjson").string()};

  // Live road: the program's own recorder on a session written here (no workspace, so no
  // observers of its own), started from the executable under test.
  auto home = vq::session::DataHome::with_root(root);
  const std::string live_id = "ses_live";
  {
    vq::schema::Manifest manifest;
    manifest.schema = 1;
    manifest.session = live_id;
    auto record = vq::session::SessionRecord::create(live_id, manifest, exe);
    (void)vq::testkit::walk_phases(record, vq::session::SessionPhase::Recording);
    if (auto saved = record.save(vq::session::paths::state_file(home, live_id)); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().to_string().c_str());
      return 1;
    }
  }
  const vq::ipc::Endpoint endpoint{vq::session::paths::control_endpoint(home, live_id)};
  pid_t daemon = 0;
  {
    std::vector<std::string> words = {exe, "daemon", "--session", live_id, "--home", root.string()};
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "daemon.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&daemon, exe.c_str(), &fa, nullptr, args.data(), environ) != 0) {
      std::perror("posix_spawn daemon");
      return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!vq::ipc::is_listening(endpoint)) {
    if (Clock::now() > give_up) {
      std::fprintf(stderr, "the recorder did not start; see %s\n", (dir / "daemon.log").c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<double> t_true, t_floor, t_live, t_spool;
  for (int i = -10; i < runs; ++i) {  // ten rounds warm the page cache
    double a = run_once(true_cmd, input), b = run_once(floor_cmd, input);
    double c = run_once(hook("ses_live"), input), d = run_once(hook("ses_spool"), input);
    if (i < 0) continue;
    t_true.push_back(a);
    t_floor.push_back(b);
    t_live.push_back(c);
    t_spool.push_back(d);
  }
  ::kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  std::size_t got = 0;
  {
    std::ifstream journal(vq::session::paths::session_dir(home, live_id) / "journal.ndjson");
    for (std::string line; std::getline(journal, line);) {
      if (line.find("\"source\":\"claude-code\"") != std::string::npos) ++got;
    }
  }
  std::error_code spool_ec;
  const bool live_spooled = fs::exists(vq::session::paths::spool_file(home, live_id), spool_ec);

  report("/bin/true", t_true);
  report("C: read stdin, append", t_floor);
  report("hook, live recorder", t_live);
  report("hook, spool (no server)", t_spool);
  std::printf("%-24s %zu lines journalled by the recorder%s\n", "", got,
              live_spooled ? " (some live hooks spooled)" : "");
  const double live_ratio = ratio("hook, live recorder / true", t_live, t_true);
  const double spool_ratio = ratio("hook, spool / true", t_spool, t_true);
  ratio("hook, live recorder / C floor", t_live, t_floor);
  ratio("hook, spool / C floor", t_spool, t_floor);

  std::error_code ec;
  fs::remove_all(dir, ec);
  // The floor is /bin/true: what any process costs.
  std::printf("hook / /bin/true: live %.2fx, spool %.2fx, the slower road %.2fx\n", live_ratio,
              spool_ratio, std::max(live_ratio, spool_ratio));
  return 0;
}
