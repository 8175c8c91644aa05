// The workspace watcher's initial scan, run by hand:
//   vq-workspace-scan-bench [DIR]
// Builds a workspace of 50,000 files (500 directories of 100, sizes 0 to 8 KiB, every 500th
// file 2 MiB so some are compared without a digest) plus a node_modules tree of 20,000 files
// the scan must not enter, then times three scans (the page cache warm after the first) and one
// change collection over a burst of 1,000 rewritten files. DIR defaults to a temporary
// directory, removed at the end.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "observers/workspace/index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace ws = vq::observers::workspace;

namespace {

constexpr int kDirs = 500;
constexpr int kPerDir = 100;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void write(const fs::path& path, std::size_t size, unsigned& seed) {
  std::string body(size, '\0');
  for (char& c : body) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
}

void make_workspace(const fs::path& root) {
  unsigned seed = 4242;
  for (int d = 0; d < kDirs; ++d) {
    const fs::path dir = root / ("pkg" + std::to_string(d / 20)) / ("mod" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kPerDir; ++f) {
      const int n = d * kPerDir + f;
      const std::size_t size = n % 500 == 0 ? 2u << 20 : (seed >> 8) % 8192;
      write(dir / ("file" + std::to_string(f) + ".txt"), size, seed);
    }
  }
  for (int d = 0; d < 200; ++d) {
    const fs::path dir = root / "node_modules" / ("dep" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) write(dir / ("index" + std::to_string(f) + ".js"), 64, seed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vq-scan-bench";
  const bool owned = argc <= 1;
  const fs::path root = base / "ws";
  if (!fs::exists(root)) {
    auto t0 = Clock::now();
    make_workspace(root);
    std::printf("workspace of %d files (and 20,000 in node_modules) built in %.2f s\n",
                kDirs * kPerDir, seconds_since(t0));
  }

  ws::WorkspaceIndex index;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    index = ws::scan(root, {});
    const double s = seconds_since(t0);
    std::printf("scan %d: %zu files indexed in %.3f s (%.1f us per file)\n", round + 1,
                index.files.size(), s, s * 1e6 / static_cast<double>(index.files.size()));
  }

  unsigned seed = 99;
  ws::PendingSet pending;
  for (int i = 0; i < 1000; ++i) {
    const fs::path path = root / "pkg3" / ("mod" + std::to_string(60 + i / kPerDir)) /
                          ("file" + std::to_string(i % kPerDir) + ".txt");
    write(path, 100, seed);
    pending.insert(path);
  }
  auto t0 = Clock::now();
  const auto records = ws::collect_changes(index, pending);
  std::printf("collect_changes of a 1,000-file burst: %zu records in %.3f s\n", records.size(),
              seconds_since(t0));
  if (owned) fs::remove_all(base);
  return 0;
}
