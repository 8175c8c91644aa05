// Session summary and bundle cost, run by hand:
//   vq-summary-bench [DIR] [SHAPE]
// First the time of one whole summary (every event taken once by an accumulator, then one
// build, as the pipeline makes it) over 10,000 and 100,000 events of several shapes:
// a typical mixed session, and editor data built to defeat naive searches (every edit on a new
// file, one focused file edited over and over while the candidate scrolls it, the same with a
// save before every change, one focused file with thousands of reviews whose lines are never
// shown while the candidate scrolls it everywhere else, the same with lines that the views
// meet, very deep paths, timestamps out of order, patch texts full of headers). At 10,000
// events the plain transcription of the editor rules (the tests' reference model) runs beside
// it for scale. Beside each, the running summary as the pipeline keeps it: the cost of one call
// after each of the session's last 1,000 events, which should not grow with the session's
// length, and of a whole build from the same running state.
// Then the time and peak memory of writing bundles for journals of 10, 100 and 500 MiB, and of
// opening a pipeline on a journal of 1,000,000 records beside opening the journal alone, each
// in a fresh program so its peak memory is its own. DIR defaults to a temporary directory; with
// SHAPE only that summary shape runs ("bundle": only the bundles, "open": only the opens).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "derive/editor_reference.hpp"
#include "derive/summary.hpp"
#include "pipeline/bundle.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/summary_fixture.hpp"

namespace fs = std::filesystem;
namespace ev = vq::schema::events;
using vq::schema::Event;
using vq::schema::LineRange;
using vq::time::Instant;
using Clock = std::chrono::steady_clock;

namespace {

// Joins texts; GCC 12 misreads `"literal" + std::string` at -O3 (-Wrestrict).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

Event make(std::int64_t ms, vq::schema::EventKind kind, const char* source = "vscode") {
  Event e;
  e.ts = Instant{1704103200 + ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  e.observed_at = e.ts;
  e.source = source;
  e.client = cat(std::string(source), "/1.0");
  e.kind = std::move(kind);
  return e;
}

Event edit(std::int64_t ms, const std::string& path, const std::string& id) {
  return make(ms,
              ev::AiToolCall{id, "Edit", nlohmann::json{{"file_path", path}},
                             vq::schema::ToolCategory::Work},
              "claude-code");
}

using Shape = std::function<std::vector<Event>(std::size_t)>;

// Prompts, responses, tool calls and results, watcher changes and editor traffic over a
// workspace of 300 files, in time order.
std::vector<Event> typical(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<Event> out;
  std::int64_t t = 0;
  auto file = [&] { return cat("/home/c/proj/src/mod", std::to_string(rng() % 300), ".rs"); };
  out.push_back(make(0, ev::SessionStart{"p", "1.0", "linux"}, "system"));
  while (out.size() < n) {
    t += 200 + static_cast<std::int64_t>(rng() % 3000);
    std::string id = cat("t", std::to_string(out.size()));
    switch (rng() % 12) {
      case 0:
        out.push_back(make(t, ev::AiPrompt{"do it", false}, "claude-code"));
        break;
      case 1:
        out.push_back(make(t, ev::AiResponse{"done"}, "claude-code"));
        break;
      case 2:
        out.push_back(edit(t, cat("src/mod", std::to_string(rng() % 300), ".rs"), id));
        out.push_back(make(t + 50, ev::AiToolResult{id, std::nullopt, true}, "claude-code"));
        break;
      case 3:
        out.push_back(make(t,
                           ev::AiToolCall{id, "Bash", nlohmann::json{{"command", "make test"}},
                                          vq::schema::ToolCategory::Work},
                           "claude-code"));
        break;
      case 4:
        out.push_back(make(t, ev::FsChange{file(), vq::schema::FsOp::Modify, {}, {}}, "watcher"));
        break;
      case 5:
      case 6:
        out.push_back(make(t, ev::EditorFocus{file(), rng() % 5 == 0}));
        break;
      case 7:
      case 8: {
        std::uint32_t first = static_cast<std::uint32_t>(rng() % 400);
        out.push_back(make(t, ev::EditorVisible{file(), {{first, first + 40}}}));
        break;
      }
      case 9:
        out.push_back(make(t, ev::EditorSave{file()}));
        break;
      case 10: {
        std::uint32_t first = static_cast<std::uint32_t>(rng() % 400);
        out.push_back(make(t, ev::EditorFileChange{file(), {{first, first + 3}}, {}}));
        break;
      }
      default:
        out.push_back(make(t, ev::AiUsage{std::nullopt, 1000, 200, 500}, "gateway"));
    }
  }
  out.resize(n);
  return out;
}

// Every agent edit names a new file and every focus a new file: a linear search over reviews
// or known paths per event would make this quadratic.
std::vector<Event> distinct_files(std::size_t n) {
  std::vector<Event> out;
  out.push_back(make(0, ev::EditorFocus{"/w/start.rs", false}));
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::int64_t t = static_cast<std::int64_t>(i) * 1000;
    std::string name = cat("dir", std::to_string(i % 97), "/file", std::to_string(i), ".rs");
    out.push_back(edit(t + 1, name, cat("t", std::to_string(i))));
    out.push_back(make(t + 2, ev::EditorFileChange{cat("/w/", name), {{1, 5}}, {}}));
    out.push_back(make(t + 3, ev::EditorFocus{cat("/w/other", std::to_string(i), ".rs"), false}));
    out.push_back(
        make(t + 4, ev::FsChange{cat("/w/", name), vq::schema::FsOp::Modify, {}, {}}, "watcher"));
  }
  out.resize(n);
  return out;
}

// One file, focused, edited by the agent again and again (each edit a new review), each edit
// followed by its change and the candidate scrolling through the file; now and then a save.
std::vector<Event> one_file_storm(std::size_t n) {
  std::vector<Event> out;
  out.push_back(make(0, ev::EditorFocus{"/home/c/proj/src/main.rs", false}));
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::int64_t t = static_cast<std::int64_t>(i) * 400;
    std::uint32_t line = static_cast<std::uint32_t>((i * 37) % 3000);
    out.push_back(edit(t + 1, "src/main.rs", cat("t", std::to_string(i))));
    out.push_back(
        make(t + 2, ev::EditorFileChange{"/home/c/proj/src/main.rs", {{line, line + 2}}, {}}));
    out.push_back(
        make(t + 3, ev::EditorVisible{"/home/c/proj/src/main.rs",
                                      {{(line + 100) % 3000, (line + 100) % 3000 + 50}}}));
    if (i % 50 == 0) out.push_back(make(t + 4, ev::EditorSave{"/home/c/proj/src/main.rs"}));
  }
  out.resize(n);
  return out;
}

// The focused file edited, saved and then changed, again and again: every change is blocked by
// the save for every review of the file, so a search through all of them finds nothing.
std::vector<Event> save_blocked(std::size_t n) {
  std::vector<Event> out;
  out.push_back(make(0, ev::EditorFocus{"/home/c/proj/src/main.rs", false}));
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::int64_t t = static_cast<std::int64_t>(i) * 400;
    out.push_back(edit(t + 1, "src/main.rs", cat("t", std::to_string(i))));
    out.push_back(make(t + 2, ev::EditorSave{"/home/c/proj/src/main.rs"}));
    out.push_back(make(t + 3, ev::EditorFileChange{"/home/c/proj/src/main.rs", {{1, 2}}, {}}));
  }
  out.resize(n);
  return out;
}

// One focused file edited again and again, every edit a review of its own with changed lines
// far down the file, while the candidate looks at scattered lines everywhere above them: every
// review keeps waiting for its lines to be shown.
std::vector<Event> many_reviews(std::size_t n) {
  std::vector<Event> out;
  const std::string file = "/home/c/proj/src/big.rs";
  out.push_back(make(0, ev::EditorFocus{file, false}));
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::int64_t t = static_cast<std::int64_t>(i) * 300;
    auto line = static_cast<std::uint32_t>(200000 + i);
    out.push_back(edit(t + 1, "src/big.rs", cat("t", std::to_string(i))));
    out.push_back(make(t + 2, ev::EditorFileChange{file, {{line, line}}, {}}));
    for (std::uint32_t k = 0; k < 3; ++k) {
      auto shown = static_cast<std::uint32_t>((i * 3 + k) * 7919 % 100000);
      out.push_back(make(t + 3 + k, ev::EditorVisible{file, {{shown, shown}}}));
    }
  }
  out.resize(n);
  return out;
}

// The same, but every review's changed lines (500 of them) lie where the candidate looks, so
// sooner or later a shown line meets them and the review keeps a seen list that later views
// cut: the case where lists must be kept.
std::vector<Event> many_reviews_met(std::size_t n) {
  std::vector<Event> out;
  const std::string file = "/home/c/proj/src/big.rs";
  out.push_back(make(0, ev::EditorFocus{file, false}));
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::int64_t t = static_cast<std::int64_t>(i) * 300;
    auto line = static_cast<std::uint32_t>(i * 7919 % 100000);
    out.push_back(edit(t + 1, "src/big.rs", cat("t", std::to_string(i))));
    out.push_back(make(t + 2, ev::EditorFileChange{file, {{line, line + 500}}, {}}));
    for (std::uint32_t k = 0; k < 3; ++k) {
      auto shown = static_cast<std::uint32_t>((i * 3 + k) * 7919 % 100000);
      out.push_back(make(t + 3 + k, ev::EditorVisible{file, {{shown, shown}}}));
    }
  }
  out.resize(n);
  return out;
}

// Paths of 400 components, edited, changed, focused and shown.
std::vector<Event> deep_paths(std::size_t n) {
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += cat("d", std::to_string(i % 10), "/");
  std::vector<Event> out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::int64_t t = static_cast<std::int64_t>(i) * 1000;
    std::string path = cat(deep, "f", std::to_string(i % 500), ".rs");
    out.push_back(make(t, ev::EditorFocus{cat("/", path), false}));
    out.push_back(edit(t + 1, path, cat("t", std::to_string(i))));
    out.push_back(make(t + 2, ev::EditorVisible{cat("/", path), {{1, 40}}}));
    out.push_back(make(t + 3, ev::EditorFileChange{path, {{2, 3}}, {}}));
  }
  out.resize(n);
  return out;
}

// Editor and agent events whose timestamps jump back and forth by up to an hour.
std::vector<Event> out_of_order(std::size_t n) {
  std::mt19937_64 rng(11);
  std::vector<Event> out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::int64_t t = static_cast<std::int64_t>(rng() % 3600000);
    std::string path = cat("src/f", std::to_string(rng() % 20), ".rs");
    std::uint32_t line = static_cast<std::uint32_t>(rng() % 1000);
    switch (rng() % 5) {
      case 0:
        out.push_back(make(t, ev::EditorFocus{cat("/w/", path), rng() % 2 == 0}));
        break;
      case 1:
        out.push_back(edit(t, path, cat("t", std::to_string(i))));
        break;
      case 2:
        out.push_back(make(t, ev::EditorVisible{path, {{line, line + 30}}}));
        break;
      case 3:
        out.push_back(make(t, ev::EditorFileChange{path, {{line, line + 1}}, {}}));
        break;
      default:
        out.push_back(make(t, ev::EditorWindow{rng() % 2 == 0}));
    }
  }
  return out;
}

// Shell tool calls whose inputs carry patches of 200 headers each.
std::vector<Event> patch_heavy(std::size_t n) {
  std::vector<Event> out;
  out.push_back(make(0, ev::EditorFocus{"/w/a.rs", false}));
  std::string patch = "*** Begin Patch\n";
  for (int i = 0; i < 200; ++i)
    patch += cat("*** Update File: src/p", std::to_string(i), ".rs\n@@\n-a\n+b\n");
  patch += "*** End Patch\n";
  for (std::size_t i = 0; out.size() < n; ++i) {
    out.push_back(make(static_cast<std::int64_t>(i) * 1000,
                       ev::AiToolCall{cat("t", std::to_string(i)), "shell",
                                      nlohmann::json{{"command", {"apply_patch", patch}}},
                                      vq::schema::ToolCategory::Work},
                       "codex"));
  }
  return out;
}

// The running summary over all but the last 1,000 events, then after each of those the cost of
// one call: the kept record brought up to date (what the pipeline gives), and beside it the
// whole record built from the running state (what it gave before).
void bench_running(const std::vector<Event>& events, const vq::derive::SummaryOptions& options) {
  const std::size_t tail = std::min<std::size_t>(1000, events.size());
  vq::derive::SummaryAccumulator running;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i + tail < events.size(); ++i) running.observe(events[i]);
  (void)running.snapshot(options);
  const double warm = seconds_since(t0);
  // Medians beside the means: on a loaded machine one descheduling moves a mean of a
  // thousand calls by tens of microseconds.
  std::vector<double> calls, wholes;
  for (std::size_t i = events.size() - tail; i < events.size(); ++i) {
    auto t1 = Clock::now();
    running.observe(events[i]);
    auto s = running.snapshot(options);
    calls.push_back(seconds_since(t1));
    s.reset();
    if (i % 10 == 0) {
      auto t2 = Clock::now();
      (void)running.build(options);
      wholes.push_back(seconds_since(t2));
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double d : v) sum += d;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size()) * 1e6;
  };
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2] * 1e6;
  };
  // The slowest call beside them: a mean well above the median is mostly one call that grew
  // the kept record's lists (new memory, page faults on this machine).
  const double slowest = calls.empty() ? 0.0 : *std::max_element(calls.begin(), calls.end()) * 1e6;
  std::printf(
      "  running: call after each new event %8.1f us median, %8.1f us mean, %8.1f us max "
      "[whole build %8.1f us median, %8.1f us mean] (first %zu events in %.1f ms)",
      median(calls), mean(calls), slowest, median(wholes), mean(wholes), events.size() - tail,
      warm * 1000);
}

void bench_summary(const char* name, const Shape& shape) {
  for (std::size_t n : {std::size_t{10000}, std::size_t{100000}}) {
    std::vector<Event> events = shape(n);
    vq::derive::SummaryOptions options;
    options.workspace_root = "/home/c/proj";
    // Best of three runs.
    double best = 1e9;
    vq::derive::SessionSummary s;
    for (int run = 0; run < 3; ++run) {
      auto t0 = Clock::now();
      s = vq::pipeline::testing::summary_of(options, events);
      best = std::min(best, seconds_since(t0));
    }
    std::printf("summarize %-15s %7zu events: %8.1f ms (%zu reviews, %zu files touched)", name, n,
                best * 1000, s.editor ? s.editor->agent_edits.size() : 0, s.files_touched.size());
    // The plain rules merge every shown range into every review's list: minutes for the
    // many-reviews shapes, which are there to show that the model does not.
    if (n == 10000 && !std::string_view(name).starts_with("many-reviews")) {
      auto t0 = Clock::now();
      vq::derive::reference::EditorModel plain;
      for (const auto& e : events) plain.observe(e);
      auto built = plain.build(std::nullopt, "/home/c/proj");
      std::printf("  [plain editor rules alone: %8.1f ms]", seconds_since(t0) * 1000);
      (void)built;
    }
    std::printf("\n");
    bench_running(events, options);
    std::printf("\n");
  }
}

// ---- bundle

// The high-water mark of this program's own memory (ru_maxrss would carry the forking parent's
// over the exec).
double peak_mib() {
  double peak = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024.0;
  }
  return peak;
}

void make_inputs(const fs::path& dir, std::size_t journal_mib) {
  fs::create_directories(dir);
  std::ofstream out(dir / "journal.ndjson", std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(3);
  std::string line;
  std::size_t written = 0;
  for (std::size_t seq = 1; written < journal_mib * 1024 * 1024; ++seq) {
    line = "{\"seq\":" + std::to_string(seq) + ",\"prev\":\"" + std::string(64, 'a') +
           "\",\"hash\":\"" + std::string(64, 'b') + "\",\"envelope\":{\"payload\":\"";
    for (int i = 0; i < 800; ++i) line.push_back(static_cast<char>('a' + rng() % 26));
    line += "\"}}\n";
    out << line;
    written += line.size();
  }
}

int bundle_child(const fs::path& dir) {
  const std::uint64_t journal_bytes = fs::file_size(dir / "journal.ndjson");
  // One derived event per KiB of journal, as a busy session has.
  std::vector<Event> events = typical(static_cast<std::size_t>(journal_bytes / 1024));
  auto summary = vq::pipeline::testing::summary_of({}, events);
  auto t0 = Clock::now();
  // The events handed over once, in order, as the finish derives them.
  const vq::pipeline::bundle::EventSource source =
      [&events](const vq::pipeline::bundle::EventSink& sink) -> vq::Result<void> {
    for (const Event& event : events) VQ_TRY(sink(event));
    return vq::ok();
  };
  auto ref = vq::pipeline::bundle::write_streamed_bundle(
      dir / "bundle.tar.gz", dir / "journal.ndjson", source, summary, nullptr, std::nullopt);
  double s = seconds_since(t0);
  if (!ref) {
    std::fprintf(stderr, "bundle: %s\n", ref.error().to_string().c_str());
    return 1;
  }
  std::printf(
      "bundle   journal %7.1f MiB, %7zu events: %6.2f s, bundle %7.1f MiB, peak RSS %7.1f MiB\n",
      journal_bytes / 1048576.0, events.size(), s, ref->bytes / 1048576.0, peak_mib());
  std::fflush(stdout);
  return 0;
}

// ---- opening a pipeline

// Hook envelopes of about 250 bytes from a source no normaliser knows: the replay's own cost,
// without derived events to keep.
void make_journal(const fs::path& dir, std::size_t records) {
  fs::remove_all(dir);
  auto j = vq::pipeline::Journal::open(
      dir, vq::pipeline::JournalSync{~std::uint64_t{0}, std::chrono::hours(1)});
  if (!j.ok()) std::exit(1);
  vq::schema::Envelope e;
  e.session = "ses_bench";
  e.source = "bench";
  e.payload = vq::json::Value::object();
  e.payload["hook_event_name"] = "PostToolUse";
  e.payload["pad"] = std::string(60, 'x');
  for (std::size_t i = 0; i < records; ++i) {
    e.received_at = Instant{1700000000 + static_cast<std::int64_t>(i), 0};
    e.payload["n"] = i;
    if (!j->append(e).ok()) std::exit(1);
  }
  if (!j->sync().ok()) std::exit(1);
}

int open_child(const std::string& what, const fs::path& dir) {
  auto t0 = Clock::now();
  std::uint64_t seq = 0;
  if (what == "journal") {
    auto j = vq::pipeline::Journal::open(dir, vq::pipeline::JournalSync{});
    if (!j.ok()) return 1;
    seq = j->head().first;
  } else {
    vq::pipeline::PipelineConfig config;
    config.dir = dir;
    config.session = "ses_bench";
    auto p = vq::pipeline::Pipeline::open(std::move(config));
    if (!p.ok()) return 1;
    seq = p->head().first;
  }
  const double s = seconds_since(t0);
  std::printf("open     %-8s %8llu records (%6.1f MiB): %6.2f s, peak RSS %7.1f MiB\n",
              what.c_str(), static_cast<unsigned long long>(seq),
              fs::file_size(dir / "journal.ndjson") / 1048576.0, s, peak_mib());
  std::fflush(stdout);
  return 0;
}

void run_child(char* self, const char* flag, const std::string& arg) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    std::string a = arg;
    char* args[] = {self, const_cast<char*>(flag), a.data(), nullptr};
    execv("/proc/self/exe", args);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bundle-child") return bundle_child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--open-journal") return open_child("journal", argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--open-pipeline") {
    return open_child("pipeline", argv[2]);
  }
  const std::string only = argc > 2 ? argv[2] : "";
  const std::pair<const char*, Shape> shapes[] = {
      {"typical", typical},
      {"distinct-files", distinct_files},
      {"one-file-storm", one_file_storm},
      {"save-blocked", save_blocked},
      {"many-reviews", many_reviews},
      {"many-reviews-met", many_reviews_met},
      {"deep-paths", deep_paths},
      {"out-of-order", out_of_order},
      {"patch-heavy", patch_heavy},
  };
  for (const auto& [name, shape] : shapes) {
    if (only.empty() || only == name) bench_summary(name, shape);
  }
  if (!only.empty() && only != "bundle" && only != "open") return 0;

  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vq-summary-bench";
  if (only.empty() || only == "open") {
    const fs::path dir = root / "open";
    make_journal(dir, 1000000);
    run_child(argv[0], "--open-journal", dir.string());
    run_child(argv[0], "--open-pipeline", dir.string());
    fs::remove_all(dir);
  }
  if (only == "open") return 0;
  for (std::size_t mib : {std::size_t{10}, std::size_t{100}, std::size_t{500}}) {
    fs::path dir = root / cat("j", std::to_string(mib));
    make_inputs(dir, mib);
    std::fflush(stdout);
    // A fresh program, so the peak memory is the bundle's alone.
    pid_t pid = fork();
    if (pid == 0) {
      std::string d = dir.string();
      char* args[] = {argv[0], const_cast<char*>("--bundle-child"), d.data(), nullptr};
      execv("/proc/self/exe", args);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove_all(dir);
  }
  if (argc <= 1) fs::remove_all(root);
  return 0;
}
