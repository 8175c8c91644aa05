// Command classification and the transcript tail, run by hand:
//   vq-classify-bench [DIR]
// First every classifier (test command, check kind, outcome) over a corpus of 100,000 command
// lines of mixed shapes (plain commands, test runs, checks, compound lines, here-documents), and
// the counts and failed names of 100,000 runner output lines. Then the tail's throughput on a
// 100 MiB transcript in DIR (default: a temporary directory): one read pass that parses every
// line and builds its envelope, beside `wc -l` over the same file.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "observers/normalizers/classify.hpp"
#include "observers/tail/tail.hpp"

namespace fs = std::filesystem;
namespace util = vq::observers::util;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<std::string> corpus(std::size_t n) {
  const std::vector<std::string> shapes = {
      "ls -la",
      "pytest -q tests/test_api.py",
      "FOO=1 sudo /usr/bin/pytest -q",
      "npm run lint:fix",
      "pnpm --filter web build",
      "cd app && npm test -- --watch=false",
      "cargo +nightly clippy --all-targets -- -D warnings",
      "python3 -m mypy src",
      "git status && git diff --stat | tee /tmp/diff.log",
      "cat <<EOF > notes.md\n# notes\npytest is not run here\nEOF",
      "npx --yes jest --coverage 2>&1 | tee jest.log",
      "make -C build -j8 all && ./build/app --help",
      "for f in *.py; do black \"$f\"; done",
      "uv run pytest -x || echo failed",
      "go vet ./... && go test ./...",
  };
  std::vector<std::string> out;
  out.reserve(n);
  std::mt19937 rng(42);
  for (std::size_t i = 0; i < n; ++i) out.push_back(shapes[rng() % shapes.size()]);
  return out;
}

std::vector<std::string> outputs(std::size_t n) {
  const std::vector<std::string> shapes = {
      "===== 5 passed, 2 failed in 0.31s =====",
      "FAILED tests/test_api.py::test_login - AssertionError: 401 != 200",
      "Tests:       1 failed, 3 passed, 4 total",
      "--- FAIL: TestParse (0.00s)",
      "  \u2715 renders the header (12 ms)",
      "test result: ok. 12 passed; 0 failed; 0 ignored",
      "collecting ... collected 120 items",
  };
  std::vector<std::string> out;
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < n; ++i) out.push_back(shapes[rng() % shapes.size()]);
  return out;
}

void bench_classification() {
  const auto lines = corpus(100'000);
  std::size_t tests = 0, checks = 0, decided = 0;
  auto t0 = Clock::now();
  for (const auto& line : lines) tests += util::is_test_command(line);
  const double t_test = seconds_since(t0);
  t0 = Clock::now();
  for (const auto& line : lines) checks += util::check_kind_of(line).has_value();
  const double t_check = seconds_since(t0);
  t0 = Clock::now();
  for (const auto& line : lines) decided += util::test_outcome(line, true).has_value();
  const double t_outcome = seconds_since(t0);
  std::printf("classification of %zu command lines (%zu tests, %zu checks, %zu decided):\n",
              lines.size(), tests, checks, decided);
  std::printf("  is_test_command %.3f s (%.2f us/line)\n", t_test, t_test * 1e6 / lines.size());
  std::printf("  check_kind_of   %.3f s (%.2f us/line)\n", t_check, t_check * 1e6 / lines.size());
  std::printf("  test_outcome    %.3f s (%.2f us/line)\n", t_outcome,
              t_outcome * 1e6 / lines.size());

  const auto outs = outputs(100'000);
  std::string joined;
  for (const auto& o : outs) joined += o + "\n";
  t0 = Clock::now();
  auto counts = util::parse_test_counts(joined);
  const double t_counts = seconds_since(t0);
  t0 = Clock::now();
  auto names = util::parse_failed_test_names(joined);
  const double t_names = seconds_since(t0);
  std::printf(
      "runner output of %zu lines (%.1f MiB): counts %.3f s (passed %u), names %.3f s (%zu)\n",
      outs.size(), joined.size() / 1048576.0, t_counts, counts.passed.value_or(0), t_names,
      names.size());
}

void bench_tail(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path file = dir / "transcript.jsonl";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937 rng(1);
    std::size_t written = 0;
    std::size_t n = 0;
    while (written < 100u * 1024 * 1024) {
      std::string text(200 + rng() % 1800, 'x');
      nlohmann::json line = {{"type", n % 2 ? "assistant" : "user"},
                             {"uuid", "u-" + std::to_string(n)},
                             {"cwd", "/work/project"},
                             {"timestamp", "2026-01-01T00:00:00.000Z"},
                             {"message", {{"role", "user"}, {"content", text}}}};
      std::string s = line.dump() + "\n";
      out << s;
      written += s.size();
      ++n;
    }
  }
  const auto size = fs::file_size(file);

  vq::observers::tail::TailSource source;
  source.name = "claude-code";
  source.candidates = [file] { return std::vector<fs::path>{file}; };
  source.watch_dirs = [] { return std::vector<fs::path>{}; };
  source.decide_scope = [](const vq::json::Value&) -> std::optional<bool> { return true; };
  auto [tx, rx] = vq::sync::make_channel<vq::schema::Envelope>();
  // A consumer drops the envelopes as they come, as the recorder's loop would take them.
  std::size_t lines = 0;
  std::thread consumer([&lines, rx = std::move(rx)]() mutable {
    while (rx.recv()) ++lines;
  });
  auto t0 = Clock::now();
  {
    auto tail = vq::observers::tail::Tail::open(source, vq::time::Instant{0, 0}, std::nullopt);
    tail.poll_all(tx);
    tx.reset();
  }
  consumer.join();
  const double t_tail = seconds_since(t0);

  t0 = Clock::now();
  const std::string cmd = "wc -l '" + file.string() + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::printf("wc -l failed\n");
  const double t_wc = seconds_since(t0);
  std::printf("tail of a %.1f MiB transcript: %zu envelopes in %.3f s (%.1f MiB/s); wc -l %.3f s\n",
              size / 1048576.0, lines, t_tail, size / 1048576.0 / t_tail, t_wc);
  fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vq-classify-bench";
  bench_classification();
  bench_tail(dir);
  return 0;
}
