// Writing and hashing envelopes and verifying a chain of journal records, in memory.
// Run by hand: bench/vq-chain-bench [records] [payload-bytes] [out-file]
// With an out-file it also writes the journal lines there, so the same bytes can be timed with
// `sha256sum out-file` for comparison.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema/chain.hpp"
#include "schema/envelope.hpp"
#include "schema/journal_record.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

vq::schema::Envelope sample(std::size_t i, std::size_t payload_bytes) {
  vq::schema::Envelope e;
  e.v = 1;
  e.source = "claude-code";
  e.surface = vq::schema::Surface::Hook;
  e.received_at = vq::time::Instant{1'760'000'000 + static_cast<std::int64_t>(i),
                                    static_cast<std::uint32_t>((i * 7919) % 1'000'000'000)};
  e.meta["CLAUDE_CODE_ENTRYPOINT"] = "cli";
  e.payload = nlohmann::json::object();
  e.payload["hook_event_name"] = "PostToolUse";
  e.payload["tool_name"] = "Edit";
  e.payload["n"] = i;
  e.payload["ratio"] = static_cast<double>(i) / 3.0;
  e.payload["text"] = std::string(payload_bytes, 'x') + "\t\"quoted\"\n";
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  std::size_t payload = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const char* out_path = argc > 3 ? argv[3] : nullptr;

  std::vector<vq::schema::Envelope> envelopes;
  envelopes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) envelopes.push_back(sample(i, payload));

  auto t0 = Clock::now();
  std::size_t bytes = 0;
  std::string buf;
  for (const auto& e : envelopes) {
    buf.clear();
    e.write_json(buf);
    bytes += buf.size();
  }
  double write_ms = ms_since(t0);

  t0 = Clock::now();
  std::vector<vq::schema::JournalRecord> records;
  records.reserve(count);
  std::string head(vq::schema::chain::kGenesis);
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back(vq::schema::JournalRecord::create(head, i + 1, envelopes[i]));
    head = records.back().hash;
  }
  double chain_ms = ms_since(t0);

  t0 = Clock::now();
  auto verified = vq::schema::chain::verify_records(vq::schema::chain::kGenesis, 1, records);
  double verify_ms = ms_since(t0);
  if (!verified || *verified != head) {
    std::fprintf(stderr, "verification failed\n");
    return 1;
  }

  std::size_t line_bytes = 0;
  if (out_path) {
    std::ofstream out(out_path, std::ios::binary);
    for (const auto& r : records) {
      std::string line = r.line();
      line_bytes += line.size();
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
  }

  std::printf("records %zu, envelope bytes %zu (%.1f MB)\n", count, bytes, bytes / 1e6);
  std::printf("write envelopes:        %8.1f ms  (%.0f MB/s)\n", write_ms,
              bytes / 1e6 / (write_ms / 1e3));
  std::printf("build chain (write+hash): %6.1f ms\n", chain_ms);
  std::printf("verify chain:           %8.1f ms\n", verify_ms);
  if (out_path) std::printf("journal lines written: %zu bytes to %s\n", line_bytes, out_path);
  return 0;
}
