// Memory that must not follow a journal's length: `vantorque replay` of bundles that unpack to
// far more than they weigh, and `vantorque inspect` of long sessions; nor the size of what
// hooks send at once: the recorder of a session that many large hooks reach together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "binary.hpp"
#include "ipc/client.hpp"
#include "local_home.hpp"
#include "pipeline/journal.hpp"
#include "recorder/status/status.hpp"
#include "recorders.hpp"
#include "schema/chain.hpp"
#include "schema/journal_record.hpp"
#include "schema/manifest/manifest.hpp"
#include "session/delivery.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace {

namespace fs = std::filesystem;

// A gzip-compressed tar holding one entry `name` of `size` bytes that `fill` writes in pieces.
void write_bomb(const fs::path& path, const std::string& name, std::uint64_t size,
                const std::function<void(std::string&)>& fill) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string buf(1 << 16, '\0');
  auto put = [&](std::string_view data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      std::fwrite(buf.data(), 1, buf.size() - z.avail_out, out);
    } while (z.avail_out == 0);
  };
  std::string header(512, '\0');
  std::memcpy(header.data(), name.data(), name.size());
  std::snprintf(header.data() + 100, 8, "%07o", 0600);
  std::snprintf(header.data() + 108, 8, "%07o", 0);
  std::snprintf(header.data() + 116, 8, "%07o", 0);
  std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(header.data() + 136, 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(header.data() + 257, "ustar  ", 8);
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  put(header, Z_NO_FLUSH);
  std::string piece;
  for (std::uint64_t left = size; left > 0;) {
    piece.clear();
    fill(piece);
    if (piece.size() > left) piece.resize(left);
    put(piece, Z_NO_FLUSH);
    left -= piece.size();
  }
  put(std::string((512 - size % 512) % 512 + 1024, '\0'), Z_FINISH);
  deflateEnd(&z);
  std::fclose(out);
}

struct Outcome {
  int code = -1;
  double peak_mib = 0;
  std::string output;
};

// Runs the program with its output in `log`; its exit code and its peak resident memory. The
// child counts the memory the test had when it started it, so the test keeps little itself.
Outcome measured(const std::vector<std::string>& words, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> w = words;
  std::vector<char*> argv;
  for (auto& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = -1;
  Outcome r;
  if (::posix_spawn(&pid, w[0].c_str(), &actions, nullptr, argv.data(), envp) != 0) return r;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::ifstream in(log);
  r.output.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

constexpr std::uint64_t kTwoGiB = std::uint64_t{2} << 30;
// Far below what holding such a journal takes, far above what reading it needs.
constexpr double kBoundMiB = 256;

TEST(ReplayMemoryE2e, AJournalOfOneRecordRepeatedTo2GiBStaysSmall) {
  testkit::TempDir tmp{"vq-e2e-replay"};
  const fs::path bundle = tmp.path() / "bomb.tar.gz";
  schema::Envelope e;
  e.source = "system";
  e.surface = schema::Surface::System;
  e.received_at = time::Instant{1700000000, 0};
  e.payload = {{"kind", "session.heartbeat"}, {"data", {{"last_seq", 0}, {"chain_head", ""}}}};
  const std::string line =
      schema::JournalRecord::create(std::string(schema::chain::kGenesis), 1, e).line() + "\n";
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  block.resize(block.size() - block.size() % line.size());
  write_bomb(bundle, "journal.ndjson", kTwoGiB - kTwoGiB % line.size(),
             [&](std::string& piece) { piece = block; });
  ASSERT_LT(fs::file_size(bundle), std::uint64_t{64} << 20);

  const Outcome r =
      measured({vantorque_binary().string(), "replay", bundle.string()}, tmp.path() / "out.txt");
  EXPECT_EQ(r.code, 0) << r.output;
  const std::uint64_t lines = kTwoGiB / line.size();
  EXPECT_NE(r.output.find(std::to_string(lines) + " records -> 1 events"), std::string::npos)
      << r.output;
  // The repeats are no finding; only what the bundle lacks (it holds nothing else) is.
  EXPECT_NE(r.output.find("clients: \n"
                          "integrity Critical: summary_missing (the bundle has no summary.json, "
                          "which every bundle is written with)\n"
                          "integrity Critical: journal_incomplete (the journal has no "
                          "session.end record)\n"),
            std::string::npos)
      << r.output;
  EXPECT_LT(r.peak_mib, kBoundMiB);
}

TEST(ReplayMemoryE2e, AJournalOf2GiBOfZerosIsRefusedWithoutHoldingIt) {
  testkit::TempDir tmp{"vq-e2e-replay"};
  const fs::path bundle = tmp.path() / "zeros.tar.gz";
  const std::string zeros(1 << 20, '\0');
  write_bomb(bundle, "journal.ndjson", kTwoGiB, [&](std::string& piece) { piece = zeros; });
  const Outcome r =
      measured({vantorque_binary().string(), "replay", bundle.string()}, tmp.path() / "out.txt");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("journal.ndjson, journal line 1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("longer than 64 MiB"), std::string::npos) << r.output;
  EXPECT_LT(r.peak_mib, kBoundMiB);
}

TEST(ReplayMemoryE2e, ASummaryOver64MiBIsRefused) {
  testkit::TempDir tmp{"vq-e2e-replay"};
  const fs::path bundle = tmp.path() / "summary.tar.gz";
  const std::string spaces(1 << 20, ' ');
  write_bomb(bundle, "summary.json", kTwoGiB, [&](std::string& piece) { piece = spaces; });
  const Outcome r =
      measured({vantorque_binary().string(), "replay", bundle.string()}, tmp.path() / "out.txt");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("bundle entry summary.json is larger than 64 MiB"), std::string::npos)
      << r.output;
  EXPECT_LT(r.peak_mib, kBoundMiB);
}

// A finished session `id` under `dir` whose journal `fill` writes. Written by a child of its
// own: a child the test starts begins with the test's memory as its own, so the test stays
// small.
void write_session(const fs::path& dir, const std::string& id,
                   const std::function<bool(pipeline::Journal&)>& fill) {
  const session::DataHome home{dir, dir};
  const fs::path session_dir = session::paths::session_dir(home, id);
  fs::create_directories(session_dir);
  schema::Manifest m;
  m.schema = 1;
  m.session = id;
  session::SessionRecord record = session::SessionRecord::create(id, m, vantorque_binary());
  ASSERT_TRUE(testkit::walk_phases(record, session::SessionPhase::Cleaned));
  ASSERT_TRUE(record.save(session::paths::state_file(home, id)).ok());
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    auto journal = pipeline::Journal::open(
        session_dir, pipeline::JournalSync{~std::uint64_t{0}, std::chrono::hours(1)});
    if (!journal.ok() || !fill(*journal)) ::_exit(1);
    ::_exit(journal->sync().ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// `vantorque inspect` of session `id` under `dir`, measured.
Outcome inspected(const fs::path& dir, const std::string& id) {
  return measured({vantorque_binary().string(), "inspect", "--home", dir.string(), "--session", id},
                  dir / "out.txt");
}

TEST(InspectMemoryE2e, ALongSessionIsListedWithoutKeepingItsEvents) {
  // 60,000 prompts of 2,000 characters: 120 MB of text that holding the events would keep.
  testkit::TempDir tmp{"vq-e2e-inspect"};
  const std::string id = "ses_long";
  ASSERT_NO_FATAL_FAILURE(write_session(tmp.path(), id, [&](pipeline::Journal& journal) {
    schema::Envelope e;
    e.session = id;
    e.source = "system";
    e.surface = schema::Surface::System;
    for (int i = 0; i < 60000; ++i) {
      e.received_at = time::Instant{1700000000 + i, 0};
      e.payload = {
          {"kind", "ai.prompt"},
          {"data", {{"text", std::to_string(i) + std::string(2000, 'p')}, {"injected", false}}}};
      if (!journal.append(e).ok()) return false;
    }
    return true;
  }));
  const Outcome r = inspected(tmp.path(), id);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.output.find("59999pppp"), std::string::npos);
  EXPECT_LT(r.peak_mib, 64);
}

TEST(InspectMemoryE2e, ALongSessionOfToolCallsKeepsBoundedMergeAndToolState) {
  // 200,000 tool calls of an agent, each reported before and after it ran: 400,000 merge keys
  // and tool use ids that remembering them all would keep.
  testkit::TempDir tmp{"vq-e2e-inspect-tools"};
  const std::string id = "ses_tools";
  constexpr int kCalls = 200000;
  ASSERT_NO_FATAL_FAILURE(write_session(tmp.path(), id, [&](pipeline::Journal& journal) {
    schema::Envelope e;
    e.session = id;
    e.source = "claude-code";
    e.surface = schema::Surface::Hook;
    for (int i = 0; i < kCalls; ++i) {
      const std::string call = "toolu_01abcdefghijklmnopqr" + std::to_string(i);
      e.received_at = time::Instant{1700000000 + i, 0};
      e.payload = {{"session_id", "s1"},
                   {"hook_event_name", "PreToolUse"},
                   {"tool_use_id", call},
                   {"tool_name", "Edit"},
                   {"tool_input", {{"file_path", "src/a.ts"}}}};
      if (!journal.append(e).ok()) return false;
      e.payload = {{"session_id", "s1"},
                   {"hook_event_name", "PostToolUse"},
                   {"tool_use_id", call},
                   {"tool_response", {{"ok", true}}}};
      if (!journal.append(e).ok()) return false;
    }
    return true;
  }));
  const Outcome r = inspected(tmp.path(), id);
  EXPECT_EQ(r.code, 0);
  EXPECT_GE(std::count(r.output.begin(), r.output.end(), '\n'), 2 * kCalls);
  EXPECT_LT(r.peak_mib, 40);
}

class HookBurstMemoryE2e : public LocalHomeE2e {};

// Senders far more patient than a hook (minutes for their answer where a hook waits 250 ms): what
// the recorder holds must not follow what its senders are willing to wait for. Each spools its
// line when it is not answered, as a hook does.
TEST_F(HookBurstMemoryE2e, ThirtyTwoLinesOf30MiBAtOnceAreEachJournalledOnceInBoundedMemory) {
  using namespace std::chrono_literals;
  const fs::path manifest = dir_.path() / "m.toml";
  std::ofstream(manifest) << "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\n"
                             "profile = \"local\"\ntime_limit = \"90m\"\nbrief = \"Burst.\"\n"
                             "[workspace]\ndir = \"task\"\n[workspace.source.none]\n";
  Ran started = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string id = current();
  const fs::path session_dir = session::paths::session_dir(home(), id);
  auto status = recorder::read_daemon_status(session_dir);
  ASSERT_TRUE(status.has_value());
  const pid_t recorder = static_cast<pid_t>(status->pid);
  ASSERT_GT(recorder, 0);
  const auto route = session::delivery_route(home(), id);
  ASSERT_TRUE(route.has_value());

  constexpr int kSenders = 32;
  std::vector<int> live(kSenders, 0), kept(kSenders, 0);
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        char delivery[17];
        std::snprintf(delivery, sizeof delivery, "%016x", 0x5eed0000 + i);
        std::string line = R"({"v":1,"session":")" + id +
                           R"(","source":"shell","surface":"shell",)"
                           R"("received_at":"2026-01-01T00:00:00Z","meta":{"vq_delivery":")" +
                           delivery + R"("},"payload":{"nonce":"burst-)" + std::to_string(i) +
                           R"(","pad":")";
        line.append(30u << 20, 'x');
        line += R"(","type":"command"}})";
        const Result<void> answered = ipc::deliver_line(route->endpoint, line, 120s);
        live[i] = answered.ok();
        kept[i] = session::deliver_line(*route, line, answered);
      });
    }
    for (auto& t : senders) t.join();
  }
  for (int i = 0; i < kSenders; ++i) EXPECT_TRUE(kept[i]) << "sender " << i << " lost its line";

  // What was not taken live was spooled, and the recorder drains the spool: every line reaches
  // the journal, once.
  const fs::path journal = session_dir / "journal.ndjson";
  std::vector<int> seen(kSenders, 0);
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  for (;;) {
    std::fill(seen.begin(), seen.end(), 0);
    std::ifstream in(journal, std::ios::binary);
    for (std::string line; std::getline(in, line) && !in.eof();) {
      const std::size_t at = line.find("\"nonce\":\"burst-");
      if (at == std::string::npos) continue;
      const int k = std::atoi(line.c_str() + at + 15);
      if (k >= 0 && k < kSenders) ++seen[k];
    }
    if (std::count(seen.begin(), seen.end(), 0) == 0 ||
        std::chrono::steady_clock::now() > give_up) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(seen[i], 1) << "sender " << i;
  EXPECT_GT(std::count(live.begin(), live.end(), 1), 0) << "none was taken live";

  const double peak = status_mib(recorder, "VmHWM");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 1024) << "peak resident MiB";
  // What the burst took is given back once it is over.
  double rss = status_mib(recorder, "VmRSS");
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       rss >= 200 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    rss = status_mib(recorder, "VmRSS");
  }
  EXPECT_LT(rss, 200) << "resident MiB after the burst (peak " << peak << ")";
}

}  // namespace
}  // namespace vq::e2e
