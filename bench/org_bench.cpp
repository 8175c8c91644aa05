// The organisation list commands end to end (spawn, read config, one GET on loopback, print the
// table of 50 rows) against the fake backend's organisation API, each beside `curl` fetching
// its route with the same key, which any client pays; run in turn, round after round, medians
// reported, each command's ratio to the floor of its own route.
// Then the invite list reader's rate over a 100,000-row list in the header form and the free
// form.
//
//   vq-org-bench [rounds] [path/to/vantorque]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "org/invite_list.hpp"
#include "support/backend_double.hpp"
#include "support/org_backend.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double run_once(const std::vector<std::string>& argv_s, const std::vector<std::string>& env_s) {
  std::vector<char*> argv, envp;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv_s[0].c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_reader(const char* what, const std::string& text, std::size_t rows) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto people = vq::org::parse_invite_list(text);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!people.ok() || people->size() != rows) {
      std::fprintf(stderr, "reader failed: %s\n",
                   people.ok() ? "count" : people.error().message.c_str());
      std::exit(1);
    }
    best = std::min(best, s);
  }
  std::printf("invite reader, %s: %zu rows (%.1f MiB) in %.1f ms: %.0f rows/s, %.1f MiB/s\n", what,
              rows, text.size() / 1048576.0, best * 1000, rows / best,
              text.size() / 1048576.0 / best);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::string exe = argc > 2 ? argv[2] : std::string(VQ_BINARY_DIR) + "/vantorque";

  vq::testkit::BackendDouble backend;
  vq::testkit::OrgBackend org(backend);
  // Every list 50 rows long, the seeded rows over again under ids of their own.
  constexpr int kRows = 50;
  for (const char* name : {"assessments", "jobs", "candidates", "sessions", "review", "members"}) {
    const nlohmann::json seeded = org.collection(name);
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < kRows; ++i) {
      nlohmann::json row = seeded[i % seeded.size()];
      const std::string n = std::to_string(i);
      for (const char* id : {"id", "session"})
        if (row.contains(id)) row[id] = row[id].get<std::string>() + "_" + n;
      if (row.contains("email")) row["email"] = "person" + n + "@example.com";
      if (row.contains("mine")) row["mine"] = true;  // the default queue shows only one's own
      rows.push_back(std::move(row));
    }
    org.set_collection(name, std::move(rows));
  }

  char home_template[] = "/tmp/vq-org-bench-XXXXXX";
  const fs::path home = mkdtemp(home_template);
  const std::string key(vq::testkit::OrgBackend::kKey);
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "VANTORQUE_HOME=" + (home / ".vantorque").string(),
                                        "VANTORQUE_API=" + backend.base_url(),
                                        "VANTORQUE_TOKEN=" + key,
                                        "VANTORQUE_KEYRING=file",
                                        "PATH=/usr/bin:/bin"};
  // Each command beside curl fetching its route, which is its floor.
  struct Command {
    std::string label;
    std::vector<std::string> argv;
    std::string route;
  };
  const std::vector<Command> commands = {
      {"assessments list", {exe, "assessments", "list"}, "/public/v1/assessments"},
      {"jobs list", {exe, "jobs", "list"}, "/public/v1/jobs"},
      {"jobs list --json", {exe, "jobs", "list", "--json"}, "/public/v1/jobs"},
      {"candidates list", {exe, "candidates", "list"}, "/public/v1/candidates"},
      {"sessions list", {exe, "sessions", "list"}, "/public/v1/sessions"},
      {"review list", {exe, "review", "list"}, "/public/v1/review/queue"},
      {"members list", {exe, "members", "list"}, "/public/v1/members"},
  };
  auto curl = [&](const std::string& route) {
    return std::vector<std::string>{
        "curl", "-sf", "-o", "/dev/null", "-H", "Authorization: Bearer " + key, backend.url(route)};
  };
  std::map<std::string, std::vector<double>> times, floors;
  for (const auto& c : commands) {  // warm caches
    run_once(c.argv, env);
    run_once(curl(c.route), env);
  }
  for (int r = 0; r < rounds; ++r) {
    for (const auto& c : commands) {
      times[c.label].push_back(run_once(c.argv, env));
      // A route's floor is taken once a round however many commands share it.
      if (floors[c.route].size() <= static_cast<std::size_t>(r))
        floors[c.route].push_back(run_once(curl(c.route), env));
    }
  }
  std::string ratios;
  double worst = 0;
  for (const auto& c : commands) {
    const double m = median(times[c.label]), floor = median(floors[c.route]);
    std::printf("vantorque %-20s median %7.2f ms  curl GET %-24s %7.2f ms  %.2fx\n",
                c.label.c_str(), m, c.route.c_str(), floor, m / floor);
    char figure[96];
    std::snprintf(figure, sizeof figure, " %s %.2fx,", c.label.c_str(), m / floor);
    ratios += figure;
    worst = std::max(worst, m / floor);
  }
  fs::remove_all(home);

  std::string header = "email,first name,last name,external_id\n", free;
  const std::size_t rows = 100000;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    header += "person" + n + "@example.com,First" + n + ",Last" + n + ",ext-" + n + "\n";
    free += "\"Person " + n + "\" <person" + n + "@example.com>\n";
  }
  bench_reader("header CSV", header, rows);
  bench_reader("Name <email> lines", free, rows);
  // The floor is curl fetching the same route.
  std::printf("list commands / curl on their route:%s the worst %.2fx\n", ratios.c_str(), worst);
  return 0;
}
