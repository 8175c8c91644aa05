// The recorder's intake under load: concurrent hook senders deliver 1 KiB envelopes to a running
// recorder (the real daemon loop, in this process) and every envelope is followed until the
// journal holding it is flushed to disk. Reports the sustained rate (envelopes per second, from
// the first send to the last durable record), the latency from a hook's start to its durable
// journal line (median, p99, max) and the resident memory after the run.
//
// Two kinds of sender:
//   threads    each sender delivers through the hook's own delivery step (pipe, else spool),
//              so the figure is the recorder's, not process start-up's;
//   processes  each sender runs `vantorque hook shell {payload}` one after the other, so the
//              latency is what an agent's hook sees, process start included.
//
//   vq-recorder-bench [threads|processes] [envelopes] [senders]
//     defaults: threads 100000 8; processes 4000 8
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observers/hook_envelope.hpp"
#include "recorder/daemon.hpp"
#include "schema/journal_record.hpp"
#include "session/delivery.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/file_ops.hpp"
#include "support/session_record.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vq;

// The real journal file operations, with the time and the byte count of every flush of the
// journal file kept, so each record's durable moment can be found afterwards.
class TimedFiles : public testkit::ForwardingFileOps {
 public:
  struct Flush {
    Clock::time_point at;
    std::uint64_t bytes;  // journal bytes written before the flush
  };

  explicit TimedFiles(platform::FileOps& real) : ForwardingFileOps(real), real_(real) {}

  Result<platform::File> open(const fs::path& path, platform::OpenMode mode) override {
    auto file = real_.open(path, mode);
    if (file && path.filename() == "journal.ndjson" && mode == platform::OpenMode::kAppendCreate) {
      std::lock_guard lock(mu_);
      journal_fd_ = file->fd();
      auto size = real_.file_size(path);
      written_ = size ? *size : 0;
    }
    return file;
  }
  Result<std::size_t> write(platform::File& file, std::string_view bytes) override {
    auto n = real_.write(file, bytes);
    if (n && file.fd() == journal_fd_) {
      std::lock_guard lock(mu_);
      written_ += *n;
    }
    return n;
  }
  Result<void> sync(platform::File& file) override {
    std::uint64_t before;
    {
      std::lock_guard lock(mu_);
      before = written_;
    }
    auto synced = real_.sync(file);
    if (synced && file.fd() == journal_fd_) {
      std::lock_guard lock(mu_);
      flushes_.push_back({Clock::now(), before});
    }
    return synced;
  }
  Result<void> truncate(platform::File& file, std::uint64_t size) override {
    auto cut = real_.truncate(file, size);
    if (cut && file.fd() == journal_fd_) {
      std::lock_guard lock(mu_);
      written_ = size;
    }
    return cut;
  }

  std::vector<Flush> flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  std::uint64_t durable_bytes() const {
    std::lock_guard lock(mu_);
    return flushes_.empty() ? 0 : flushes_.back().bytes;
  }

 private:
  platform::FileOps& real_;
  mutable std::mutex mu_;
  int journal_fd_ = -1;
  std::uint64_t written_ = 0;
  std::vector<Flush> flushes_;
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

fs::path vantorque_binary() {
#ifdef VQ_BINARY_DIR
  return fs::path(VQ_BINARY_DIR) / "vantorque";
#else
  return "vantorque";
#endif
}

// One `vantorque hook shell {payload}` run to its end.
bool run_hook(const std::string& payload, const std::string& id, const fs::path& root) {
  std::vector<std::string> words = {vantorque_binary().string(),
                                    "hook",
                                    "shell",
                                    payload,
                                    "--session",
                                    id,
                                    "--home",
                                    root.string()};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool processes = argc > 1 && std::strcmp(argv[1], "processes") == 0;
  const std::size_t total =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (processes ? 4000 : 100000);
  const std::size_t senders = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8;

  char tmpl[] = "/tmp/vq-recorder-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path tmp = tmpl;
  const session::DataHome home{tmp / "user", tmp / "home"};
  const std::string id = "ses_bench1";

  schema::Manifest manifest;
  manifest.schema = 1;
  manifest.session = id;
  session::SessionRecord record = session::SessionRecord::create(id, manifest, vantorque_binary());
  (void)testkit::walk_phases(record, session::SessionPhase::Recording);
  if (auto saved = record.save(session::paths::state_file(home, id)); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().to_string().c_str());
    return 1;
  }

  TimedFiles files(platform::real_file_ops());
  recorder::Services services = recorder::Services::real();
  services.journal_env.files = &files;

  // The daemon's log goes to a file, as it does when `start` launches it.
  const fs::path log = tmp / "daemon.log";
  std::fflush(stderr);
  const int saved_err = dup(2);
  FILE* log_file = std::fopen(log.c_str(), "w");
  dup2(fileno(log_file), 2);

  const long rss_before = rss_kib();
  Result<void> daemon_result;
  std::thread daemon([&] { daemon_result = recorder::daemon_main(home, id, services); });

  const auto route = session::delivery_route(home, id);
  while (!ipc::is_listening(route->endpoint))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<Clock::time_point> started(total);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  const std::string pad(1024 - 64, 'x');  // about 1 KiB of payload per envelope
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t s = 0; s < senders; ++s) {
    workers.emplace_back([&] {
      for (;;) {
        const std::size_t n = next.fetch_add(1);
        if (n >= total) return;
        json::Value payload = {{"type", "command"}, {"nonce", n}, {"pad", pad}};
        started[n] = Clock::now();
        bool ok;
        if (processes) {
          ok = run_hook(payload.dump(), id, home.root);
        } else {
          ok = session::deliver_envelope(
              *route, observers::hook_envelope("shell", std::move(payload), json::Value::object()));
        }
        if (!ok) ++failed;
      }
    });
  }
  for (auto& w : workers) w.join();
  const Clock::time_point sent = Clock::now();

  // Wait until the journal holds every envelope and all of it is flushed.
  const fs::path journal = session::paths::session_dir(home, id) / "journal.ndjson";
  std::size_t lines = 0;
  for (;;) {
    std::error_code ec;
    const auto size = fs::file_size(journal, ec);
    if (!ec && files.durable_bytes() == size) {
      std::ifstream in(journal);
      lines = static_cast<std::size_t>(
          std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
      if (lines >= total + 1) break;  // session.start and the envelopes
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long rss_after = rss_kib();

  ::kill(::getpid(), SIGINT);
  daemon.join();
  std::fflush(stderr);
  dup2(saved_err, 2);

  // Each record is durable at the first flush that covered its line's end.
  const std::vector<TimedFiles::Flush> flushes = files.flushes();
  std::vector<double> latency;
  latency.reserve(total);
  Clock::time_point last_durable = t0;
  std::ifstream in(journal);
  std::uint64_t offset = 0;
  for (std::string line; std::getline(in, line);) {
    offset += line.size() + 1;
    auto rec = schema::JournalRecord::from_json_text(line);
    if (!rec || rec->envelope.source != "shell") continue;
    const std::size_t n = rec->envelope.payload["nonce"].get<std::size_t>();
    auto covering =
        std::lower_bound(flushes.begin(), flushes.end(), offset,
                         [](const TimedFiles::Flush& f, std::uint64_t at) { return f.bytes < at; });
    if (covering == flushes.end()) continue;
    latency.push_back(ms(covering->at - started[n]));
    last_durable = std::max(last_durable, covering->at);
  }
  std::sort(latency.begin(), latency.end());
  auto at = [&](double q) {
    return latency.empty() ? 0.0
                           : latency[std::min(latency.size() - 1, std::size_t(q * latency.size()))];
  };
  const double secs = std::chrono::duration<double>(last_durable - t0).count();

  std::printf("senders %zu (%s), envelopes %zu (1 KiB payloads), failed deliveries %zu\n", senders,
              processes ? "hook processes" : "threads", total, failed.load());
  std::printf("journalled %zu records, %zu journal flushes\n", latency.size(), flushes.size());
  std::printf(
      "sustained intake   %10.0f envelopes/s (first send to last durable, %.2f s; "
      "sending took %.2f s)\n",
      latency.size() / secs, secs, std::chrono::duration<double>(sent - t0).count());
  std::printf("hook start->durable median %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", at(0.5),
              at(0.99), latency.empty() ? 0.0 : latency.back());
  std::printf(
      "resident memory     %8.1f MiB after the run (%.1f MiB before the recorder started)\n",
      rss_after / 1024.0, rss_before / 1024.0);
  if (!daemon_result) std::printf("daemon: %s\n", daemon_result.error().to_string().c_str());
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
