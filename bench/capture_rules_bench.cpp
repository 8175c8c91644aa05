// The browser capture rules, run by hand:
//   vq-capture-rules-bench
// Matching and extracting a 2 MiB streamed reply through the network rules of the built-in
// adapters (a content-block stream and a JSON-patch delta stream), and replaying a 10,000-
// operation delta stream, each beside reading the same JSON bytes with the project's reader
// alone (the floor). Best of several runs.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "browser/capture/records.hpp"
#include "browser/rules/rules.hpp"
#include "browser/rules/stream.hpp"

namespace browser = vq::browser;
namespace json = vq::json;
using Clock = std::chrono::steady_clock;

namespace {

double best_ms(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// An SSE body of `size` bytes from `event(i)` payloads, and the same payloads as one JSON
// array (the bytes the floor reads).
struct Stream {
  std::string sse;
  std::string array;
  std::size_t events = 0;
};

Stream build(std::size_t size, const std::function<std::string(std::size_t)>& event) {
  Stream s;
  s.array = "[";
  while (s.sse.size() < size) {
    const std::string payload = event(s.events);
    s.sse += "data: " + payload + "\n\n";
    if (s.events > 0) s.array += ',';
    s.array += payload;
    ++s.events;
  }
  s.array += ']';
  return s;
}

void floor_per_payload(const Stream& s) {
  std::size_t pos = 0;
  while ((pos = s.sse.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = s.sse.find('\n', pos);
    auto v = json::parse(std::string_view(s.sse).substr(pos + 6, end - pos - 6));
    if (!v.ok()) std::abort();
    pos = end;
  }
}

void report_stream(const char* name, const browser::AdapterSet& adapters,
                   const browser::CaptureRules& rules, const std::string& url, const Stream& s) {
  browser::NetExchange ex{"POST", url, std::string(R"({"prompt":"hi"})"),
                          std::string("text/event-stream"), s.sse, 200};
  std::size_t hits = 0;
  // As a network record finds them: the URL parsed, its extraction document, every rule.
  const double rules_ms = best_ms(5, [&] {
    const std::optional<browser::ParsedUrl> parsed = browser::origin::parse_url(ex.url);
    if (!parsed) std::abort();
    json::Value document = browser::adapter::extraction_document(ex, *parsed);
    hits = browser::adapter::collect_rule_hits(adapters, ex, document, *parsed).size();
  });
  std::size_t records = 0;
  const double record_ms =
      best_ms(5, [&] { records = browser::ingest::net_record(rules, ex, "r", std::nullopt, std::nullopt, 0.0).size(); });
  const double wants_ms = best_ms(5, [&] {
    for (int i = 0; i < 1000; ++i) browser::adapter::any_rule_wants(adapters, "POST", url);
  });
  const double floor_each = best_ms(5, [&] { floor_per_payload(s); });
  const double floor_array = best_ms(5, [&] {
    if (!json::parse(s.array).ok()) std::abort();
  });
  std::printf("%s: %.2f MiB, %zu events, %zu hit(s)\n", name, s.sse.size() / 1048576.0, s.events,
              hits);
  std::printf("  network rules (document, chunks, match, extract): %8.2f ms\n", rules_ms);
  std::printf("  net record with its adapter records (%zu):         %8.2f ms\n", records, record_ms);
  std::printf("  floor: each payload read as JSON:                  %8.2f ms\n", floor_each);
  std::printf("  floor: the payloads read as one JSON array:        %8.2f ms\n", floor_array);
  std::printf("  any_rule_wants, per call:                          %8.3f us\n", wants_ms);
}

}  // namespace

int main() {
  const browser::AdapterSet builtins = browser::adapter::parse_builtins();
  browser::CaptureRules rules;
  rules.allowlist =
      browser::Allowlist::parse({"claude.ai", "chatgpt.com"}, browser::OffAllowlist::Host).value();
  rules.adapters = builtins;
  const std::size_t size = 2 * 1024 * 1024 - 4096;

  const Stream blocks = build(size, [](std::size_t i) {
    if (i == 0) return std::string(R"({"type":"message_start","message":{"model":"m-1"}})");
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
           std::to_string(i) + R"( of the answer "}})";
  });
  report_stream("content-block stream (claude-ai)", builtins, rules,
                "https://claude.ai/api/organizations/o/chat_conversations/c/completion", blocks);

  const Stream deltas = build(size, [](std::size_t i) {
    if (i == 0) {
      return std::string(R"({"p":"","o":"add","v":{"message":{"content":{"parts":[""]},)"
                         R"("metadata":{"model_slug":"m-2"}},"conversation_id":"c"}})");
    }
    if (i == 1) return std::string(R"({"p":"/message/content/parts/0","o":"append","v":"Hi"})");
    return R"({"v":" piece )" + std::to_string(i) + R"("})";
  });
  report_stream("JSON-patch delta stream (chatgpt)", builtins, rules,
                "https://chatgpt.com/backend-api/f/conversation", deltas);

  // 10,000 operations of the site's usual mix: appends in the short form, some patch lists.
  Stream replay;
  replay.array = "[";
  for (std::size_t i = 0; i < 10000; ++i) {
    std::string payload;
    if (i == 0) {
      payload = R"({"p":"","o":"add","v":{"message":{"content":{"parts":[""]}}}})";
    } else if (i % 10 == 0) {
      payload = R"({"o":"patch","v":[{"p":"/message/content/parts/0","o":"append","v":"x"},)"
                R"({"p":"/message/status","o":"replace","v":"in_progress"}]})";
    } else if (i % 10 == 1) {
      payload = R"({"p":"/message/content/parts/0","o":"append","v":"token"})";
    } else {
      payload = R"({"v":" token)" + std::to_string(i) + R"("})";
    }
    if (i > 0) replay.array += ',';
    replay.array += payload;
  }
  replay.array += ']';
  const json::Value chunks = json::parse(replay.array).value();
  const auto& list = chunks.get_ref<const json::Value::array_t&>();
  std::size_t text_size = 0;
  const double replay_ms = best_ms(9, [&] {
    const json::Value doc = browser::adapter::apply_patch_delta(list);
    text_size = doc["message"]["content"]["parts"][0].get_ref<const std::string&>().size();
  });
  const double floor_ms = best_ms(9, [&] {
    if (!json::parse(replay.array).ok()) std::abort();
  });
  std::printf("delta replay: 10,000 operations (%.0f KiB of JSON), final text %zu bytes\n",
              replay.array.size() / 1024.0, text_size);
  std::printf("  apply_patch_delta over the parsed chunks:          %8.2f ms\n", replay_ms);
  std::printf("  floor: the same bytes read as JSON:                %8.2f ms\n", floor_ms);
  return 0;
}
