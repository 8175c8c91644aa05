// Journal throughput and open cost, run by hand:
//   vq-journal-bench [DIR] [--open-only]
// Appends per second with 1 KiB and 64 KiB envelopes under the default flush policy (one flush
// to disk per 64 records), then the time and peak memory of opening and verifying journals of
// 100,000 and 1,000,000 records of 1 KiB envelopes. Each open runs in a fresh process so its
// peak memory is its own, in turn with `openssl dgst -sha256` over the same file (the floor:
// hashing the bytes once), round by round, so that the ratio holds on a busy machine. DIR
// defaults to a temporary directory, removed at the end.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/journal.hpp"

namespace fs = std::filesystem;
using vq::pipeline::Journal;
using vq::pipeline::JournalSync;
using Clock = std::chrono::steady_clock;

namespace {

vq::schema::Envelope envelope(int n, std::size_t size) {
  vq::schema::Envelope e;
  e.session = "ses_bench";
  e.source = "claude-code";
  e.received_at = vq::time::Instant{1700000000 + n, 123456789};
  e.payload = vq::json::Value::object();
  e.payload["hook_event_name"] = "PostToolUse";
  e.payload["n"] = n;
  // Pad so the envelope's JSON is about `size` bytes.
  std::size_t base = e.to_json().size() + 10;
  e.payload["pad"] = std::string(size > base ? size - base : 0, 'x');
  return e;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void bench_appends(const fs::path& dir, std::size_t size, int count) {
  fs::remove_all(dir);
  auto j = Journal::open(dir, JournalSync{});
  if (!j.ok()) {
    std::fprintf(stderr, "open: %s\n", j.error().to_string().c_str());
    std::exit(1);
  }
  vq::schema::Envelope e = envelope(0, size);
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto a = j->append(e);
    if (!a.ok() || a->flush_error) {
      std::fprintf(stderr, "append failed\n");
      std::exit(1);
    }
  }
  if (!j->sync().ok()) std::exit(1);
  double s = seconds_since(t0);
  double mib = static_cast<double>(fs::file_size(j->path())) / (1024.0 * 1024.0);
  std::printf("append %3zu KiB envelopes: %7d records in %6.2f s = %9.0f appends/s (%6.1f MiB/s)\n",
              size / 1024, count, s, count / s, mib / s);
}

void make_journal(const fs::path& dir, int count) {
  fs::remove_all(dir);
  // Build it without flushing every 64 records; only the open is measured.
  auto j = Journal::open(dir, JournalSync{~std::uint64_t{0}, std::chrono::hours(1)});
  if (!j.ok()) std::exit(1);
  for (int i = 0; i < count; ++i) {
    if (!j->append(envelope(i, 1024)).ok()) std::exit(1);
  }
  if (!j->sync().ok()) std::exit(1);
}

// Runs in its own process: open (read, parse, verify) and report time and peak memory.
int open_child(const fs::path& dir) {
  auto t0 = Clock::now();
  auto j = Journal::open(dir, JournalSync{});
  double s = seconds_since(t0);
  if (!j.ok()) {
    std::fprintf(stderr, "open: %s\n", j.error().to_string().c_str());
    return 1;
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  double mib = static_cast<double>(fs::file_size(j->path())) / (1024.0 * 1024.0);
  std::printf("open+verify %8llu records (%7.1f MiB): %6.2f s (%6.1f MiB/s), peak RSS %6.1f MiB\n",
              static_cast<unsigned long long>(j->head().first), mib, s, mib / s,
              ru.ru_maxrss / 1024.0);
  return 0;
}

// Wall seconds of one child process from fork to exit.
double run_child(const std::vector<std::string>& argv_s, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet && !freopen("/dev/null", "w", stdout)) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints the figures of five rounds and returns the median ratio to the floor.
double bench_open(const fs::path& dir) {
  const std::string file = (dir / Journal::kFileName).string();
  std::vector<double> opens, hashes, ratios;
  for (int round = 0; round < 5; ++round) {
    double o = run_child({"/proc/self/exe", "--open", dir.string()}, round > 0);
    double h = run_child({"openssl", "dgst", "-sha256", file}, true);
    opens.push_back(o);
    hashes.push_back(h);
    ratios.push_back(o / h);
  }
  std::printf(
      "  open+verify (whole process) median %6.2f s; openssl dgst -sha256 median %6.2f s; "
      "ratio median %5.2fx (min %5.2fx, max %5.2fx)\n",
      median(opens), median(hashes), median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  return median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open") return open_child(argv[2]);

  bool open_only = argc > 1 && std::string(argv[argc - 1]) == "--open-only";
  if (open_only) --argc;
  bool own = argc < 2;
  fs::path root;
  if (own) {
    std::string tmpl = (fs::temp_directory_path() / "vq-journal-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  } else {
    root = argv[1];
  }

  if (!open_only) {
    bench_appends(root / "append-1k", 1024, 50000);
    bench_appends(root / "append-64k", 64 * 1024, 5000);
  }
  std::vector<std::pair<int, double>> ratios;
  for (int count : {100000, 1000000}) {
    fs::path dir = root / ("open-" + std::to_string(count));
    make_journal(dir, count);
    ratios.emplace_back(count, bench_open(dir));
    fs::remove_all(dir);
  }
  if (own) fs::remove_all(root);
  // The floor is openssl dgst -sha256 over the same file.
  std::printf("open+verify / openssl dgst -sha256:");
  for (const auto& [count, ratio] : ratios) std::printf(" %d records %.2fx,", count, ratio);
  std::printf(" the worse %.2fx\n", std::max(ratios.front().second, ratios.back().second));
  return 0;
}
