// Workspace git costs, run by hand:
//   vq-git-bench [DIR]
// Builds a workspace repository of 10,000 files (50 MiB in all, text and binary, in 100
// directories), then on fresh copies of it times the final submit commit beside
// `git add -A && git commit` run by the git program (plainly, and with its allocator told to keep
// its memory), and the pack writer (every object of the commit, as a push to a fork without the
// branch sends them) in MiB of file content per second. DIR defaults to a temporary directory,
// removed at the end.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "git/final_commit.hpp"
#include "git/pack.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 10000;
constexpr std::size_t kTotalBytes = 50u * 1024 * 1024;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string run_git(const fs::path& cwd, std::vector<std::string> args,
                    const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
  vq::platform::RunCommand cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = cwd;
  cmd.set_env = {{"GIT_CONFIG_NOSYSTEM", "1"},    {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_AUTHOR_NAME", "Bench"},    {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
                 {"GIT_COMMITTER_NAME", "Bench"}, {"GIT_COMMITTER_EMAIL", "bench@example.invalid"}};
  cmd.set_env.insert(cmd.set_env.end(), extra_env.begin(), extra_env.end());
  auto r = vq::platform::run(cmd);
  if (!r.ok()) die("git: " + r.error().to_string());
  if (!r->success()) die("git failed: " + r->err);
  return r->out;
}

// Files of varied size (about 5 KiB on average), a quarter of them binary.
void make_template(const fs::path& dir) {
  fs::create_directories(dir);
  run_git(dir, {"init", "--quiet", "--initial-branch=main"});
  const std::size_t average = kTotalBytes / kFiles;
  unsigned seed = 12345;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = dir / ("d" + std::to_string(i % 100)) /
                          ("f" + std::to_string(i) + (i % 4 == 0 ? ".bin" : ".txt"));
    fs::create_directories(file.parent_path());
    const std::size_t size = average / 2 + (i * 7919u) % average;
    std::string data(size, '\0');
    for (std::size_t k = 0; k < size; ++k) {
      seed = seed * 1103515245u + 12345u;
      data[k] =
          i % 4 == 0 ? static_cast<char>(seed >> 16) : static_cast<char>('a' + (seed >> 16) % 26);
      if (i % 4 != 0 && k % 72 == 71) data[k] = '\n';
    }
    std::ofstream(file, std::ios::binary) << data;
  }
}

// The bytes of the workspace's files (the blobs the pack carries; trees and the commit add
// little).
std::uint64_t content_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) total += it->file_size();
  }
  return total;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vq-git-bench";
  const bool owned = argc <= 1;
  const fs::path tmpl = root / "template";
  const fs::path ws = root / "ws";
  if (!fs::exists(tmpl / ".git")) {
    auto t0 = Clock::now();
    make_template(tmpl);
    std::printf("workspace of %d files, %zu MiB built in %.2f s\n", kFiles, kTotalBytes >> 20,
                seconds_since(t0));
  }

  for (int round = 0; round < 3; ++round) {
    copy_tree(tmpl, ws);
    auto t0 = Clock::now();
    auto c = vq::git::commit_final_workspace(ws, "Final workspace (vantorque submit)", {});
    const double ours = seconds_since(t0);
    if (!c.ok()) die("final commit: " + c.error().to_string());

    auto id = vq::git::parse_object_id(c->commit);
    if (!id.ok()) die("commit id");
    t0 = Clock::now();
    auto pack = vq::git::pack_task(ws, *id, std::nullopt, "refs/heads/main", {"report-status"});
    const double pack_s = seconds_since(t0);
    if (!pack.ok()) die("pack: " + pack.error().to_string());
    const double object_bytes = static_cast<double>(content_bytes(tmpl));

    copy_tree(tmpl, ws);
    t0 = Clock::now();
    run_git(ws, {"add", "-A"});
    run_git(ws, {"commit", "--quiet", "-m", "x"});
    const double theirs = seconds_since(t0);
    // git frees and takes back memory from the system for every object it compresses; where
    // that is slow (a loaded machine), the allocator told to keep its memory shows git's own
    // cost.
    copy_tree(tmpl, ws);
    t0 = Clock::now();
    const std::vector<std::pair<std::string, std::string>> keep_memory = {
        {"MALLOC_TOP_PAD_", "268435456"}, {"MALLOC_TRIM_THRESHOLD_", "268435456"}};
    run_git(ws, {"add", "-A"}, keep_memory);
    run_git(ws, {"commit", "--quiet", "-m", "x"}, keep_memory);
    const double theirs_kept = seconds_since(t0);

    std::printf(
        "round %d: final commit %.3f s, git add -A && git commit %.3f s (%.3f s with "
        "the allocator keeping its memory); pack of %zu objects (%zu MiB body) %.3f s, %.1f MiB/s "
        "of content\n",
        round + 1, ours, theirs, theirs_kept, pack->objects, pack->body.size() >> 20, pack_s,
        object_bytes / (1024.0 * 1024.0) / pack_s);
  }
  if (owned) fs::remove_all(root);
  return 0;
}
