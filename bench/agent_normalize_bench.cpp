// Normalising a 100 MiB Claude Code transcript and a 100 MiB Codex rollout, line by line as the
// pipeline does (read the line with the shared JSON reader, wrap it in an envelope, normalise it
// with one state), beside reading the same lines with the shared JSON reader alone, the floor.
//
//   vq-agent-normalize-bench [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/json_reader.hpp"
#include "observers/agents/claude_code/normalizer.hpp"
#include "observers/agents/codex/normalizer.hpp"

namespace {

using namespace vq;
using Clock = std::chrono::steady_clock;

std::string pad(std::size_t i, std::size_t n) {
  std::string text = "Please look at module " + std::to_string(i) + " and ";
  while (text.size() < n) text += "explain what the function does with its inputs. ";
  return text;
}

// A transcript of turns: prompt, assistant text with a tool call and usage, tool result.
std::vector<std::string> transcript(std::size_t bytes) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (std::size_t i = 0; total < bytes; ++i) {
    const std::string n = std::to_string(i);
    const std::string ts = "\"timestamp\":\"2025-06-01T10:00:00.123Z\"";
    lines.push_back(R"({"type":"user","sessionId":"s1","uuid":"u)" + n + R"(a",)" + ts +
                    R"(,"entrypoint":"cli","message":{"role":"user","content":")" + pad(i, 300) +
                    R"("}})");
    lines.push_back(
        R"({"type":"assistant","sessionId":"s1","uuid":"u)" + n + R"(b",)" + ts +
        R"(,"requestId":"r)" + n + R"(","message":{"id":"m)" + n +
        R"(","model":"model-x","content":[{"type":"text","text":")" + pad(i, 600) +
        R"("},{"type":"tool_use","id":"t)" + n +
        R"(","name":"Bash","input":{"command":"pytest -q tests/test_)" + n +
        R"(.py"}}],"usage":{"input_tokens":1200,"cache_creation_input_tokens":40,"cache_read_input_tokens":9000,"output_tokens":310}}})");
    lines.push_back(
        R"({"type":"user","sessionId":"s1","uuid":"u)" + n + R"(c",)" + ts +
        R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" + n +
        R"(","content":"....\n12 passed in 0.31s"}]}})");
    for (std::size_t k = lines.size() - 3; k < lines.size(); ++k) total += lines[k].size() + 1;
  }
  return lines;
}

// A rollout of turns: turn context, user message twice, function call and output, reply, usage.
std::vector<std::string> rollout(std::size_t bytes) {
  std::vector<std::string> lines;
  lines.push_back(
      R"({"timestamp":"2025-06-01T10:00:00.000Z","type":"session_meta","payload":{"id":"S1","cwd":"/w","originator":"codex_cli","cli_version":"0.50.0"}})");
  std::size_t total = lines.back().size() + 1;
  for (std::size_t i = 0; total < bytes; ++i) {
    const std::string n = std::to_string(i);
    const std::string ts = R"({"timestamp":"2025-06-01T10:00:00.123Z",)";
    const std::string text = pad(i, 300);
    std::size_t first = lines.size();
    lines.push_back(
        ts + R"("type":"turn_context","payload":{"turn_id":"turn)" + n +
        R"(","model":"gpt-x","approval_policy":"on-request","sandbox_policy":{"type":"workspace-write"}}})");
    lines.push_back(ts + R"("type":"event_msg","payload":{"type":"user_message","message":")" +
                    text + R"("}})");
    lines.push_back(
        ts +
        R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
        text + R"("}]}})");
    lines.push_back(
        ts +
        R"("type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c)" +
        n + R"(","arguments":"{\"command\":[\"bash\",\"-lc\",\"pytest -q\"]}"}})");
    lines.push_back(
        ts + R"("type":"response_item","payload":{"type":"function_call_output","call_id":"c)" + n +
        R"(","output":"{\"output\":\"12 passed\",\"metadata\":{\"exit_code\":0}}"}})");
    lines.push_back(ts + R"("type":"event_msg","payload":{"type":"agent_message","message":")" +
                    pad(i, 600) + R"("}})");
    lines.push_back(
        ts +
        R"("type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":1200,"cached_input_tokens":900,"output_tokens":310}}}})");
    for (std::size_t k = first; k < lines.size(); ++k) total += lines[k].size() + 1;
  }
  return lines;
}

struct Figures {
  double seconds = 0;
  std::size_t events = 0;
};

Figures read_only(const std::vector<std::string>& lines) {
  const auto start = Clock::now();
  Figures f;
  for (const std::string& line : lines) {
    auto value = json::parse(line);
    if (!value) std::abort();
    f.events += value->size();
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

Figures normalise(const std::vector<std::string>& lines, const observers::Normalizer& n,
                  const char* source) {
  observers::NormalizerState state;
  const auto start = Clock::now();
  Figures f;
  std::uint64_t seq = 0;
  for (const std::string& line : lines) {
    auto value = json::parse(line);
    if (!value) std::abort();
    schema::Envelope e;
    e.seq = ++seq;
    e.session = "ses_bench";
    e.source = source;
    e.surface = schema::Surface::Transcript;
    e.received_at = time::Instant{1'750'000'000, 0};
    e.meta = {{"file", "/home/u/.codex/sessions/2025/06/01/rollout-S1.jsonl"}, {"offset", seq}};
    e.payload = std::move(*value);
    f.events += n.normalize(e, state).size();
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

void report(const char* what, const std::vector<std::string>& lines, const Figures& f,
            bool events) {
  double bytes = 0;
  for (const auto& l : lines) bytes += static_cast<double>(l.size() + 1);
  const double mib = bytes / (1024.0 * 1024.0);
  std::printf("%-34s %8.1f MiB %9zu lines %7.2f s %8.1f MiB/s", what, mib, lines.size(), f.seconds,
              mib / f.seconds);
  if (events) std::printf(" %9zu events", f.events);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::vector<std::string> t = transcript(mib << 20);
  report("transcript: JSON reader alone", t, read_only(t), false);
  report("transcript: read + normalise", t,
         normalise(t, observers::ClaudeCodeNormalizer{}, "claude-code"), true);
  const std::vector<std::string> r = rollout(mib << 20);
  report("rollout: JSON reader alone", r, read_only(r), false);
  report("rollout: read + normalise", r, normalise(r, observers::CodexNormalizer{}, "codex"), true);
}
