// `vantorque replay` of bundles with 10,000 and 100,000 envelopes, time and peak memory of the
// process, beside `tar xzf` of the same bundle. The bundles are recorded through the pipeline
// with a mix of sources (editor, browser, model gateway, workspace, system heartbeats).
//
// Usage: vq-replay-bench [DIR]   (DIR defaults to a temporary directory, removed at the end)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pipeline/pipeline.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vq::json::Value;

vq::schema::Envelope envelope(int i) {
  vq::schema::Envelope e;
  e.session = "ses_bench";
  e.received_at =
      vq::time::Instant{1700000000 + i / 10, static_cast<std::uint32_t>(i % 10) * 100000000u};
  switch (i % 5) {
    case 0:
      e.source = "vscode";
      e.surface = vq::schema::Surface::Extension;
      e.payload = {{"event", "focus"},
                   {"path", "src/file" + std::to_string(i % 50) + ".ts"},
                   {"visible", {{1, 40}, {60, 80}}},
                   {"window", "w1"},
                   {"client", "Code"}};
      break;
    case 1:
      e.source = "browser";
      e.surface = vq::schema::Surface::Cdp;
      e.payload = {
          {"type", "copy"}, {"chars", i % 300}, {"origin", "https://docs.test"}, {"tab", "t1"}};
      break;
    case 2: {
      e.source = "llm-gateway";
      e.surface = vq::schema::Surface::Gateway;
      Value messages = Value::array();
      for (int m = 0; m < 6; ++m)
        messages.push_back(
            {{"role", m % 2 ? "assistant" : "user"},
             {"content", "message " + std::to_string(m) + " of turn " + std::to_string(i)}});
      e.payload = {{"type", "cf_aig_log"},
                   {"log",
                    {{"provider", "anthropic"},
                     {"path", "/v1/messages"},
                     {"status_code", 200},
                     {"id", "g" + std::to_string(i)}}},
                   {"request",
                    {{"system", "You are a coding agent."},
                     {"metadata", {{"user_id", "u_session_s1"}}},
                     {"messages", messages}}},
                   {"response",
                    {{"id", "m" + std::to_string(i)},
                     {"content", {{{"type", "text"}, {"text", "done"}}}},
                     {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}}}};
      break;
    }
    case 3:
      e.source = "workspace";
      e.surface = vq::schema::Surface::Watcher;
      e.payload = {{"type", "fs_change"},
                   {"path", "src/file" + std::to_string(i % 50) + ".ts"},
                   {"op", "modify"},
                   {"size", 1200}};
      break;
    default:
      e.source = "system";
      e.surface = vq::schema::Surface::System;
      e.payload = {{"kind", "session.heartbeat"}, {"data", {{"last_seq", i}, {"chain_head", ""}}}};
      break;
  }
  return e;
}

bool make_bundle(const fs::path& dir, int count, const fs::path& bundle) {
  vq::pipeline::PipelineConfig c;
  c.dir = dir;
  c.session = "ses_bench";
  c.workspace_root = dir / "ws";
  c.sync = vq::pipeline::JournalSync{~std::uint64_t{0}, std::chrono::hours(1)};
  auto p = vq::pipeline::Pipeline::open(std::move(c));
  if (!p.ok()) return false;
  for (int i = 0; i < count; ++i) {
    if (!p->ingest(envelope(i)).ok()) return false;
  }
  return p->finish(bundle, nullptr, std::nullopt).ok();
}

// Runs the command with standard output on /dev/null; prints wall time and the child's peak RSS.
void measure(const char* label, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::printf("%-22s could not start %s\n", label, args[0]);
    return;
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&actions);
  std::printf("%-22s %7.2f s, peak RSS %7.1f MiB, exit %d\n", label, s, ru.ru_maxrss / 1024.0,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  fs::path root;
  if (own) {
    std::string tmpl = (fs::temp_directory_path() / "vq-replay-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  } else {
    root = argv[1];
  }
  const std::string exe = std::string(VQ_BINARY_DIR) + "/vantorque";
  for (int count : {10000, 100000}) {
    const fs::path dir = root / ("session-" + std::to_string(count));
    const fs::path bundle = root / ("bundle-" + std::to_string(count) + ".tar.gz");
    if (!make_bundle(dir, count, bundle)) {
      std::fprintf(stderr, "could not record %d envelopes\n", count);
      return 1;
    }
    const double mib = static_cast<double>(fs::file_size(bundle)) / (1024.0 * 1024.0);
    const double journal =
        static_cast<double>(fs::file_size(dir / "journal.ndjson")) / (1024.0 * 1024.0);
    std::printf("%d envelopes: bundle %.1f MiB, journal %.1f MiB\n", count, mib, journal);
    measure("  vantorque replay", {exe, "replay", bundle.string(), "--json"});
    const fs::path out = root / ("untar-" + std::to_string(count));
    fs::create_directories(out);
    measure("  tar xzf", {"/bin/tar", "xzf", bundle.string(), "-C", out.string()});
    fs::remove_all(out);
    fs::remove_all(dir);
  }
  if (own) fs::remove_all(root);
  return 0;
}
