// The recorder's intake under load. Concurrent senders deliver envelopes of a given size and
// every one is followed to its end; each run reports the sustained rate, the latency (median,
// p99, max) and the peak resident memory of this process.
//
//   live       senders deliver through the hook's own delivery step (pipe, else spool) to a
//              running recorder (the real daemon loop, in this process); the rate runs from the
//              first send to the last durable journal record, and the latency from a send's start
//              to the flush that made its record durable (and, beside it, how long the sender
//              itself waited);
//   spool      the same delivery with no recorder: every line goes to the spool file. The floor
//              of what a sender pays;
//   processes  like live, but each sender runs `vantorque hook shell {payload}` one after the
//              other, so the latency is what an agent's hook sees, process start included;
//   silent     like live, after 128 connections that never write have taken every place of the
//              recorder's pipe: senders spool until the recorder closes them (5 s after each
//              was accepted), then go live;
//   stop       a pipe server whose consumer takes nothing while the senders flood it with
//              lines until its backlog is full; then the server stops. Counts the lines whose
//              delivery was acknowledged and that never arrived (the goal: none).
//
//   vq-recorder-bench [live|spool|processes|silent|stop] [senders] [line bytes] [envelopes]
//     defaults: live 8 1024 20000; spool 8 1024 20000; processes 8 1024 4000;
//     silent 128 1024 200000; stop 64 20480
//   `live 64` and `live 128` are the roads of many senders at once: 128 is the recorder's limit
//   of open connections, and more than one look of its poller takes in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "observers/hook/hook_envelope.hpp"
#include "platform/local_pipe.hpp"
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

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Stats {
  double median = 0, p99 = 0, max = 0;
};

Stats stats_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  auto at = [&](double q) {
    return values[std::min(values.size() - 1, std::size_t(q * values.size()))];
  };
  return {at(0.5), at(0.99), values.back()};
}

void print_stats(const char* what, const Stats& s) {
  std::printf("%-26s median %9.2f ms  p99 %9.2f ms  max %9.2f ms\n", what, s.median, s.p99, s.max);
}

// A hook envelope whose line is about `bytes` long.
schema::Envelope sized_envelope(std::size_t n, std::size_t bytes) {
  const std::size_t overhead = 110;
  json::Value payload = {{"type", "command"},
                         {"nonce", n},
                         {"pad", std::string(bytes > overhead ? bytes - overhead : 1, 'x')}};
  return observers::hook_envelope("shell", std::move(payload), json::Value::object());
}

struct Home {
  fs::path tmp;
  session::DataHome home;
  std::string id = "ses_bench1";
};

Home make_home() {
  char tmpl[] = "/tmp/vq-recorder-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const fs::path tmp = tmpl;
  return Home{tmp, session::DataHome{tmp / "user", tmp / "home"}};
}

// Senders deliver `total` envelopes of `bytes` through the delivery step, with or without a
// recorder.
int run_delivery(bool live, bool processes, std::size_t senders, std::size_t bytes,
                 std::size_t total, std::size_t silent = 0) {
  Home h = make_home();
  const session::DataHome& home = h.home;
  const std::string& id = h.id;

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
  const fs::path log = h.tmp / "daemon.log";
  std::fflush(stderr);
  const int saved_err = dup(2);
  FILE* log_file = std::fopen(log.c_str(), "w");
  dup2(fileno(log_file), 2);

  Result<void> daemon_result;
  std::thread daemon;
  const auto route = session::delivery_route(home, id);
  if (live) {
    daemon = std::thread([&] { daemon_result = recorder::daemon_main(home, id, services); });
    while (!ipc::is_listening(route->endpoint))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<platform::PipeStream> quiet;
  for (std::size_t i = 0; i < silent; ++i) {
    auto conn = platform::PipeStream::connect(route->endpoint.path,
                                              Clock::now() + std::chrono::seconds(10));
    if (conn) quiet.push_back(std::move(*conn));
  }

  std::vector<Clock::time_point> started(total);
  std::vector<double> waited(total);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> spooled{0};
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t s = 0; s < senders; ++s) {
    workers.emplace_back([&] {
      for (;;) {
        const std::size_t n = next.fetch_add(1);
        if (n >= total) return;
        // The line is built before the clock starts and dropped after the send, so the peak
        // memory is the recorder's, not a store of lines to send.
        std::string line;
        if (processes) {
          json::Value payload = {{"type", "command"},
                                 {"nonce", n},
                                 {"pad", std::string(bytes > 110 ? bytes - 110 : 1, 'x')}};
          line = payload.dump();
        } else {
          // With its delivery id, as the hook sends it: a line whose answer came too late and
          // was spooled as well is journalled once.
          schema::Envelope envelope = sized_envelope(n, bytes);
          session::stamp_delivery_id(envelope);
          schema::write_json(envelope, line);
        }
        started[n] = Clock::now();
        const bool ok =
            processes ? run_hook(line, id, home.root) : session::deliver_line(*route, line);
        waited[n] = ms(Clock::now() - started[n]);
        if (!ok) ++spooled;
      }
    });
  }
  for (auto& w : workers) w.join();
  const Clock::time_point sent = Clock::now();

  std::printf("%s, %zu senders (%s), %zu envelopes of %zu bytes\n",
              live ? "live road" : "spool road (no recorder)", senders,
              processes ? "hook processes" : "threads", total, bytes);
  if (silent > 0) {
    std::size_t closed = 0;
    for (platform::PipeStream& conn : quiet) {
      char byte;
      auto n = conn.read(&byte, 1, Clock::now() + std::chrono::milliseconds(1));
      closed += n ? *n == 0 : platform::io_error_code(n.error()) != ETIMEDOUT;
    }
    std::printf("after %zu connections that sent nothing (%zu closed by the recorder by now)\n",
                quiet.size(), closed);
  }
  if (!live) {
    std::error_code ec;
    const auto size = fs::file_size(route->spool_file, ec);
    const double secs = std::chrono::duration<double>(sent - t0).count();
    std::printf("spooled %zu lines (%.1f MiB)\n", spooled.load(), ec ? 0.0 : size / 1048576.0);
    std::printf("sustained            %10.0f envelopes/s (%.2f s)\n", total / secs, secs);
    print_stats("sender waited", stats_of(waited));
    std::printf("peak resident memory %8.1f MiB\n", peak_rss_kib() / 1024.0);
    std::fflush(stderr);
    dup2(saved_err, 2);
    std::error_code rec;
    fs::remove_all(h.tmp, rec);
    return 0;
  }

  // Wait until the journal holds every envelope that went live and all of it is flushed.
  const fs::path journal = session::paths::session_dir(home, id) / "journal.ndjson";
  const std::size_t want = total - spooled.load();
  for (;;) {
    std::error_code ec;
    const auto size = fs::file_size(journal, ec);
    if (!ec && files.durable_bytes() == size) {
      std::ifstream in(journal);
      const auto count = static_cast<std::size_t>(
          std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
      if (count >= want + 1) break;  // session.start and the envelopes
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long peak = peak_rss_kib();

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
  const double secs = std::chrono::duration<double>(last_durable - t0).count();
  std::printf("spooled (not live) %zu; journalled %zu records, %zu journal flushes\n",
              spooled.load(), latency.size(), flushes.size());
  std::printf(
      "sustained            %10.0f envelopes/s (first send to last durable, %.2f s; "
      "sending took %.2f s)\n",
      latency.size() / secs, secs, std::chrono::duration<double>(sent - t0).count());
  print_stats("send start -> durable", stats_of(latency));
  print_stats("sender waited", stats_of(waited));
  std::printf("peak resident memory %8.1f MiB (recorder and senders)\n", peak / 1024.0);
  if (!daemon_result) std::printf("daemon: %s\n", daemon_result.error().to_string().c_str());
  std::error_code ec;
  fs::remove_all(h.tmp, ec);
  return 0;
}

// A full backlog, then a stop: which sends that succeeded never arrived?
int run_stop(std::size_t senders, std::size_t bytes) {
  Home h = make_home();
  const ipc::Endpoint endpoint{session::paths::control_endpoint(h.home, h.id)};
  auto server = ipc::serve(endpoint);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().to_string().c_str());
    return 1;
  }
  const std::string pad(bytes > 24 ? bytes - 24 : 1, 'q');
  std::mutex mu;
  std::set<std::string> told_delivered;  // "{sender}:{index}" of each send that succeeded
  std::atomic<std::size_t> attempts{0}, refused{0};
  std::atomic<bool> quit{false};
  std::vector<std::thread> workers;
  for (std::size_t s = 0; s < senders; ++s) {
    workers.emplace_back([&, s] {
      for (std::size_t i = 0; !quit.load(); ++i) {
        std::string key = std::to_string(s) + ":" + std::to_string(i);
        ++attempts;
        if (ipc::deliver_line(endpoint, key + ":" + pad, std::chrono::milliseconds(250))) {
          std::lock_guard lock(mu);
          told_delivered.insert(std::move(key));
        } else {
          ++refused;
        }
      }
    });
  }
  // The backlog is full once sends start to time out; a server that keeps up is stopped after
  // a few seconds of flooding all the same.
  const Clock::time_point t0 = Clock::now();
  while (refused.load() < senders && Clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Senders finish the send they are in (it fails from the stop on, and they would spool).
  quit.store(true);
  const Clock::time_point stop_at = Clock::now();
  server->stop();
  const double stop_ms = ms(Clock::now() - stop_at);
  for (auto& w : workers) w.join();

  std::size_t arrived = 0, lost = 0, unknown = 0;
  std::set<std::string> got;
  auto& lines = server->lines();
  while (auto line = lines.try_recv()) {
    ++arrived;
    got.insert(line->substr(0, line->find(':', line->find(':') + 1)));
  }
  for (const std::string& line : told_delivered) {
    if (!got.count(line)) ++lost;
  }
  for (const std::string& line : got) {
    if (!told_delivered.count(line)) ++unknown;
  }
  std::printf("stop under a full backlog, %zu senders, lines of %zu bytes\n", senders, bytes);
  std::printf("flooded %.2f s: %zu sends, %zu told delivered, %zu refused (spooled)\n",
              std::chrono::duration<double>(stop_at - t0).count(), attempts.load(),
              told_delivered.size(), refused.load());
  std::printf("stop took %.0f ms; %zu lines arrived\n", stop_ms, arrived);
  std::printf("acknowledged lines lost at stop: %zu (arrived without a successful send: %zu)\n",
              lost, unknown);
  std::printf("peak resident memory %8.1f MiB\n", peak_rss_kib() / 1024.0);
  std::error_code ec;
  fs::remove_all(h.tmp, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "live";
  const std::size_t senders =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (mode == "stop" ? 64 : 8);
  const std::size_t bytes =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (mode == "stop" ? 20480 : 1024);
  if (mode == "stop") return run_stop(senders, bytes);
  const bool processes = mode == "processes";
  const bool silent = mode == "silent";
  const std::size_t total = argc > 4    ? std::strtoull(argv[4], nullptr, 10)
                            : processes ? 4000
                            : silent    ? 200000
                                        : 20000;
  if (silent) return run_delivery(true, false, argc > 2 ? senders : 128, bytes, total, 128);
  if (mode != "live" && mode != "spool" && !processes) {
    std::fprintf(stderr,
                 "usage: vq-recorder-bench [live|spool|processes|silent|stop] [senders] [bytes] "
                 "[envelopes]\n");
    return 2;
  }
  return run_delivery(mode != "spool", processes, senders, bytes, total);
}
