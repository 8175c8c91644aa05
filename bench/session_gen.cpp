// A recorded session of any length, for measuring by hand what the recorder, `inspect` and
// `replay` hold as a session grows:
//   vq-session-gen make HOME N      a session of N journal records under HOME (id ses_bench),
//                                   written through the pipeline, and its bundle.tar.gz
//   vq-session-gen open HOME        opens the session's pipeline as a resuming recorder does and
//                                   takes its summary
//   vq-session-gen append HOME S    opens it, then records about 200 envelopes a second for S s
//   vq-session-gen finish HOME OUT  opens it and writes its bundle to OUT, as a finish does
//                                   without recording anything more, and prints the peak memory
// The records mix what a session holds: agent hooks and their transcript lines (reports of the
// same prompt, merged, some far apart), editor, browser and model-gateway records, file changes
// and heartbeats. With VQ_GEN_FAR_TWINS set, a third of the prompt texts reach the transcript
// only 9,700 records after their hooks (inside the merger's key window) and a third 250,000
// records after (past it, so that each is an event of its own).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "pipeline/pipeline.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/session_record.hpp"

namespace {

namespace fs = std::filesystem;
using vq::json::Value;
using vq::schema::Envelope;
using vq::schema::Surface;

constexpr const char* kId = "ses_bench";

struct Gen {
  fs::path ws;
  std::mt19937_64 rng{7};
  std::string transcript;
  bool long_prompts = std::getenv("VQ_GEN_LONG_PROMPTS") != nullptr;
  bool far_twins = std::getenv("VQ_GEN_FAR_TWINS") != nullptr;

  explicit Gen(fs::path workspace) : ws(std::move(workspace)) {
    std::string project;
    for (char c : ws.string()) project += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    transcript = "/h/.claude/projects/" + project + "/s1.jsonl";
  }

  Envelope base(const char* source, Surface surface, std::int64_t i) {
    Envelope e;
    e.session = kId;
    e.source = source;
    e.surface = surface;
    e.received_at = vq::time::Instant{1700000000 + i / 10, static_cast<std::uint32_t>(i % 10) * 100000000u};
    return e;
  }

  Envelope claude(Surface surface, Value payload, std::int64_t i) {
    Envelope e = base("claude-code", surface, i);
    e.payload = std::move(payload);
    if (surface == Surface::Transcript) e.meta["file"] = transcript;
    e.meta["CLAUDE_CODE_ENTRYPOINT"] = "cli";
    return e;
  }

  Envelope start() {
    return claude(Surface::Hook,
                  Value{{"session_id", "s1"}, {"hook_event_name", "SessionStart"}, {"cwd", ws.string()}},
                  0);
  }

  // The i-th envelope.
  Envelope next(std::int64_t i) {
    const std::string file = (ws / ("src/file" + std::to_string(i % 50) + ".ts")).string();
    switch (i % 10) {
      case 0:
      case 1: {
        // A prompt through the hook, and the transcript's line for it soon or much later.
        std::string text = "please change file " + std::to_string(i % 97);
        // Lags in whole rounds of the 97 texts, so that each text's sightings keep their pairs.
        const std::int64_t third = i % 97 % 3;
        const std::int64_t lag = !far_twins ? 0 : third == 1 ? 9700 : third == 2 ? 250000 : 0;
        if (i % 10 == 1 && i < lag) text = "a transcript line of its own " + std::to_string(i);
        if (i % 10 == 0) {
          return claude(Surface::Hook,
                        Value{{"session_id", "s1"}, {"hook_event_name", "UserPromptSubmit"}, {"prompt", text}},
                        i);
        }
        return claude(Surface::Transcript,
                      Value{{"type", "user"}, {"sessionId", "s1"}, {"message", {{"content", text}}}}, i);
      }
      case 2: {
        const std::string id = "t" + std::to_string(i);
        return claude(Surface::Hook,
                      Value{{"session_id", "s1"},
                            {"hook_event_name", "PreToolUse"},
                            {"tool_use_id", id},
                            {"tool_name", "Edit"},
                            {"tool_input", {{"file_path", file}, {"old_string", "a"}, {"new_string", "b"}}}},
                      i);
      }
      case 3: {
        const std::string id = "t" + std::to_string(i - 1);
        return claude(Surface::Hook,
                      Value{{"session_id", "s1"},
                            {"hook_event_name", "PostToolUse"},
                            {"tool_use_id", id},
                            {"tool_response", {{"ok", true}}}},
                      i);
      }
      case 4: {
        if (long_prompts) {
          Envelope e = base("system", Surface::System, i);
          e.payload = {{"kind", "ai.prompt"},
                       {"data", {{"text", std::to_string(i) + std::string(2000, 'p')}, {"injected", false}}}};
          return e;
        }
        Envelope e = base("vscode", Surface::Extension, i);
        e.payload = {{"event", "focus"}, {"path", "src/file" + std::to_string(i % 50) + ".ts"},
                     {"visible", {{1, 40}, {60, 80}}}, {"window", "w1"}, {"client", "Code"}};
        return e;
      }
      case 5: {
        Envelope e = base("browser", Surface::Cdp, i);
        e.payload = {{"type", "copy"}, {"chars", i % 300}, {"origin", "https://docs.test"}, {"tab", "t1"}};
        return e;
      }
      case 6: {
        Envelope e = base("llm-gateway", Surface::Gateway, i);
        e.payload = {{"type", "cf_aig_log"},
                     {"log", {{"provider", "anthropic"}, {"path", "/v1/messages"}, {"status_code", 200},
                              {"id", "g" + std::to_string(i)}}},
                     {"request", {{"system", "You are a coding agent."},
                                  {"messages", {{{"role", "user"}, {"content", "turn " + std::to_string(i)}}}}}},
                     {"response", {{"id", "m" + std::to_string(i)},
                                   {"content", {{{"type", "text"}, {"text", "done"}}}},
                                   {"usage", {{"input_tokens", 100}, {"output_tokens", 20}}}}}};
        return e;
      }
      case 7:
      case 8: {
        Envelope e = base("workspace", Surface::Watcher, i);
        e.payload = {{"type", "fs_change"}, {"path", "src/file" + std::to_string(i % 50) + ".ts"},
                     {"op", "modify"}, {"size", 1200}};
        return e;
      }
      default: {
        Envelope e = base("system", Surface::System, i);
        e.payload = {{"kind", "session.heartbeat"}, {"data", {{"last_seq", i}, {"chain_head", ""}}}};
        return e;
      }
    }
  }
};

vq::pipeline::PipelineConfig config(const fs::path& home) {
  vq::pipeline::PipelineConfig c;
  c.dir = home / "sessions" / kId;
  c.session = kId;
  c.workspace_root = home / "ws";
  c.sync = vq::pipeline::JournalSync{64, std::chrono::milliseconds(200)};
  return c;
}

int make(const fs::path& home, std::int64_t n) {
  fs::create_directories(home / "ws");
  fs::create_directories(home / "sessions" / kId);
  vq::schema::Manifest m;
  m.schema = 1;
  m.session = kId;
  vq::session::SessionRecord r = vq::session::SessionRecord::create(kId, m, "vantorque");
  if (!vq::testkit::walk_phases(r, vq::session::SessionPhase::Recording)) return 1;
  r.workspace = home / "ws";
  vq::session::DataHome dh{home, home};
  if (!r.save(vq::session::paths::state_file(dh, kId)).ok()) return 1;

  vq::pipeline::PipelineConfig c = config(home);
  c.sync = vq::pipeline::JournalSync{~std::uint64_t{0}, std::chrono::hours(1)};
  auto p = vq::pipeline::Pipeline::open(std::move(c));
  if (!p.ok()) return 1;
  Gen gen(home / "ws");
  if (!p->ingest(gen.start()).ok()) return 1;
  for (std::int64_t i = 1; static_cast<std::int64_t>(p->head().first) < n; ++i) {
    if (!p->ingest(gen.next(i)).ok()) return 1;
  }
  auto done = p->finish(home / "bundle.tar.gz", nullptr, std::nullopt);
  if (!done.ok()) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    return 1;
  }
  std::printf("%llu records, %llu events\n", static_cast<unsigned long long>(p->head().first),
              static_cast<unsigned long long>(p->derive().merger().next_seq - 1));
  return 0;
}

int open(const fs::path& home) {
  auto p = vq::pipeline::Pipeline::open(config(home));
  if (!p.ok()) return 1;
  auto s = p->summary();
  std::printf("%llu records, prompts %u\n", static_cast<unsigned long long>(p->head().first),
              s->prompts);
  return 0;
}

int append(const fs::path& home, int secs) {
  auto p = vq::pipeline::Pipeline::open(config(home));
  if (!p.ok()) return 1;
  Gen gen(home / "ws");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  std::int64_t i = static_cast<std::int64_t>(p->head().first) + 1;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 40; ++k) {
      if (!p->ingest(gen.next(i++)).ok()) return 1;
    }
    if (!p->sync().ok()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

// The high-water mark of this program's memory.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int finish(const fs::path& home, const fs::path& out) {
  auto p = vq::pipeline::Pipeline::open(config(home));
  if (!p.ok()) return 1;
  auto done = p->finish(out, nullptr, std::nullopt);
  if (!done.ok()) {
    std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
    return 1;
  }
  std::printf("%llu records, peak RSS %.1f MiB\n", static_cast<unsigned long long>(p->head().first),
              peak_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[1] : "";
  if (what == "make" && argc == 4) return make(argv[2], std::atoll(argv[3]));
  if (what == "open" && argc == 3) return open(argv[2]);
  if (what == "append" && argc == 4) return append(argv[2], std::atoi(argv[3]));
  if (what == "finish" && argc == 4) return finish(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: vq-session-gen make HOME N | open HOME | append HOME SECS | finish HOME OUT\n");
  return 2;
}
