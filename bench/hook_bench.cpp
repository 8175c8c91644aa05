// Wall time of the hook process, start to exit, as an agent sees it: spawn, read the event,
// deliver, exit. Measured for the live road (a recorder socket that takes the line) and the
// spool road (no recorder), beside spawning /bin/true, the floor any process pays.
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

#include "ipc/transport.hpp"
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

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
  std::printf("%-24s runs %4zu  median %7.3f ms  p90 %7.3f  p99 %7.3f  max %7.3f\n", name,
              ms.size(), at(0.5), at(0.9), at(0.99), ms.back());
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
  auto measure = [&](const std::vector<std::string>& cmd) {
    std::vector<double> ms;
    for (int i = 0; i < 10; ++i) run_once(cmd, input);  // warm the page cache
    for (int i = 0; i < runs; ++i) ms.push_back(run_once(cmd, input));
    return ms;
  };

  report("/bin/true", measure({"/bin/true"}));

  // Live road: a server that takes every line, drained on its own thread like the recorder.
  {
    auto home = vq::session::DataHome::with_root(root);
    auto server =
        vq::ipc::serve(vq::ipc::Endpoint{vq::session::paths::control_endpoint(home, "ses_live")});
    if (!server) {
      std::fprintf(stderr, "serve: %s\n", server.error().to_string().c_str());
      return 1;
    }
    std::size_t got = 0;
    std::thread drain([&] {
      while (server->lines().recv()) ++got;
    });
    report("hook, pipe listening", measure(hook("ses_live")));
    server->stop();
    drain.join();
    std::printf("%-24s %zu lines received live\n", "", got);
  }

  // Spool road: nobody listens; every run appends to the spool file.
  report("hook, spool (no server)", measure(hook("ses_spool")));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
