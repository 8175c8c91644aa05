// The built `vantorque daemon --session ID` on an offline session written by hand: hooks fired
// at it through the real `vantorque hook`, status.json polled, ping and submit sent over the
// control channel, and what the finish leaves checked with tar and gzip. Also the time limit,
// a second recorder and a stress run of hooks through stops with SIGINT and a SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/sync/wait.hpp"
#include "binary.hpp"
#include "ipc/transport.hpp"
#include "observers/hook/hook_envelope.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/tail/tail.hpp"
#include "observers/tail/tail_sources.hpp"
#include "platform/local_pipe.hpp"
#include "platform/process.hpp"
#include "recorder/control/control.hpp"
#include "recorder/status/status.hpp"
#include "schema/chain.hpp"
#include "schema/journal_record.hpp"
#include "session/delivery.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/daemon.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vq {
namespace daemon_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::slurp;
using e2e::spawn;
using e2e::vantorque_binary;
using e2e::wait_exit;
using nlohmann::json;

class DaemonE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(vantorque_binary())) << vantorque_binary() << " is not built";
    fs::create_directories(workspace);
    write_session(record());
  }

  void TearDown() override {
    if (daemon > 0) {
      ::kill(daemon, SIGKILL);
      (void)wait_exit(daemon, 10s);
    }
  }

  session::SessionRecord record() {
    schema::Manifest m;
    m.schema = 1;
    m.session = id;
    session::SessionRecord r = session::SessionRecord::create(id, m, vantorque_binary());
    EXPECT_TRUE(testkit::walk_phases(r, session::SessionPhase::Recording));
    r.workspace = workspace;
    for (const char* oid : {"claude-code", "shell"}) {
      session::ObserverState o;
      o.id = oid;
      r.observers.push_back(o);
    }
    return r;
  }

  void write_session(const session::SessionRecord& r) {
    ASSERT_TRUE(r.save(session::paths::state_file(home, id)).ok());
  }

  session::SessionRecord load() {
    auto r = session::SessionRecord::load(session::paths::state_file(home, id));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : session::SessionRecord{};
  }

  std::vector<std::string> env() const {
    return {"HOME=" + (tmp.path() / "user").string(), "PATH=/usr/bin:/bin"};
  }

  fs::path session_dir() const { return session::paths::session_dir(home, id); }
  fs::path log_path() const { return tmp.path() / "daemon.log"; }

  testkit::DaemonRun daemon_run() const {
    return {vantorque_binary(), home, id, env(), log_path()};
  }
  void start_daemon() { testkit::start_daemon(daemon_run(), daemon); }

  // Stops the daemon with `sig` and returns its exit code.
  std::optional<int> stop_daemon(int sig) {
    ::kill(daemon, sig);
    auto code = wait_exit(daemon, 20s);
    daemon = -1;
    return code;
  }

  // One `vantorque hook shell {payload}` run to its end.
  void hook(const json& payload) {
    pid_t pid = spawn({vantorque_binary().string(), "hook", "shell", payload.dump(), "--session",
                       id, "--home", home.root.string()},
                      env());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_exit(pid, 20s), 0);
  }

  std::optional<recorder::DaemonStatus> status() const {
    auto text = slurp(session_dir() / "status.json");
    auto parsed = recorder::DaemonStatus::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // Waits until status.json shows at least `seq` journal records.
  void await_head(std::uint64_t seq) {
    const auto give_up = Clock::now() + 20s;
    for (;;) {
      auto s = status();
      if (s && s->head_seq >= seq) return;
      ASSERT_LT(Clock::now(), give_up) << "status.json never reached seq " << seq;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::vector<schema::JournalRecord> records() const {
    std::vector<schema::JournalRecord> out;
    std::istringstream in(slurp(session_dir() / "journal.ndjson"));
    for (std::string line; std::getline(in, line);) {
      auto r = schema::JournalRecord::from_json_text(line);
      EXPECT_TRUE(r.ok()) << line;
      if (r.ok()) out.push_back(std::move(*r));
    }
    return out;
  }

  void expect_chain_verifies() const {
    auto rs = records();
    auto head = schema::chain::verify_records(schema::chain::kGenesis, 1, rs);
    EXPECT_TRUE(head.ok()) << (head.ok() ? "" : head.error().to_string());
  }

  static std::string kind_of(const schema::JournalRecord& r) {
    const auto& p = r.envelope.payload;
    return r.envelope.source == "system" && p.is_object() ? p.value("kind", "") : "";
  }

  int count_kind(std::string_view kind) const {
    int n = 0;
    for (const auto& r : records()) n += kind_of(r) == kind;
    return n;
  }

  // A hook's envelope line with its delivery id, as `vantorque hook shell` sends it.
  static std::string hook_line(const json& payload) {
    schema::Envelope e = observers::hook_envelope("shell", payload, json::object());
    session::stamp_delivery_id(e);
    std::string line;
    schema::write_json(e, line);
    return line;
  }

  ipc::Endpoint endpoint() const { return {session::paths::control_endpoint(home, id)}; }

  // The most memory the recorder has held at once, in KiB.
  long daemon_peak_kib() const {
    std::istringstream in(slurp("/proc/" + std::to_string(daemon) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // How many times each shell nonce was journalled.
  std::map<std::int64_t, int> shell_nonces() const {
    std::map<std::int64_t, int> seen;
    for (const auto& r : records()) {
      if (r.envelope.source == "shell") ++seen[r.envelope.payload["nonce"].get<std::int64_t>()];
    }
    return seen;
  }

  // Whether the journal comes to hold `count` shell records within a bound. An answered line is
  // in the recorder's intake file; the journal has it soon after.
  bool shell_records_reach(std::size_t count) const {
    return wait::poll_until(wait::real_clock(), wait::real_clock().after(30s),
                            wait::Backoff::doubling(10ms, 200ms), [&] {
                              std::string text = slurp(session_dir() / "journal.ndjson");
                              text.erase(text.rfind('\n') + 1);  // not a record half appended
                              std::size_t shell = 0;
                              std::istringstream in(text);
                              for (std::string line; std::getline(in, line);) {
                                auto r = schema::JournalRecord::from_json_text(line);
                                if (r.ok() && r->envelope.source == "shell") ++shell;
                              }
                              return shell >= count;
                            });
  }

  testkit::TempDir tmp{"vq-e2e-daemon"};
  session::DataHome home{tmp.path() / "user", tmp.path() / "home"};
  std::string id = "ses_e2e1";
  fs::path workspace = tmp.path() / "ws";
  pid_t daemon = -1;
};

TEST_F(DaemonE2e, RecordsHooksAnswersPingAndFinishesOnSubmit) {
  // What arming left: a hooks file changed inside the session's install transaction.
  const fs::path settings = workspace / ".claude" / "settings.local.json";
  fs::create_directories(settings.parent_path());
  { std::ofstream(settings) << "{}\n"; }
  {
    auto txn = observers::InstallTxn::load(session_dir() / "install.json");
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->write_file(settings, "{\"hooks\":{}}\n").ok());
    ASSERT_TRUE(txn->create_dir_all(workspace / ".cursor" / "hooks").ok());
  }
  start_daemon();
  // The pipe is served just before the pid file is written.
  const auto give_up = Clock::now() + 10s;
  while (!fs::exists(session_dir() / "daemon.pid") && Clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  // The recorder's id, then its start time, which tells it from a later holder of the id.
  const auto start = platform::process_start_time(daemon);
  ASSERT_TRUE(start);
  EXPECT_EQ(slurp(session_dir() / "daemon.pid"),
            std::to_string(daemon) + " " + std::to_string(*start));
  for (int n = 0; n < 3; ++n) hook({{"type", "command"}, {"nonce", n}});
  hook({{"vantorque_canary", "c1"}});
  await_head(5);  // session.start, three hooks, the canary

  auto s = status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session, id);
  EXPECT_EQ(s->pid, static_cast<std::uint32_t>(daemon));
  EXPECT_TRUE(s->canaries.count("shell"));
  EXPECT_EQ(s->observers.at("claude-code").status, schema::HealthStatus::Ok);
  EXPECT_FALSE(s->upload.online);
  EXPECT_FALSE(s->stopping);
  EXPECT_EQ(load().phase, session::SessionPhase::Recording);
  ASSERT_TRUE(load().recording_started_at);

  auto ping = recorder::control::request(home, id, recorder::ControlOp::ping(), 20s);
  ASSERT_TRUE(ping.ok()) << ping.error().to_string();
  EXPECT_TRUE(ping->ok);
  EXPECT_EQ(ping->message, "recording");

  auto submitted = recorder::control::request(home, id, recorder::ControlOp::submit(), 600s);
  ASSERT_TRUE(submitted.ok()) << submitted.error().to_string() << "\n" << slurp(log_path());
  EXPECT_TRUE(submitted->ok) << submitted->message;
  EXPECT_EQ(submitted->message, "Session ses_e2e1 submitted.");
  EXPECT_EQ(stop_daemon(0), 0) << slurp(log_path());
  EXPECT_FALSE(fs::exists(session_dir() / "daemon.pid"));

  const fs::path bundle = session_dir() / "bundle.tar.gz";
  ASSERT_TRUE(submitted->receipt);
  EXPECT_EQ(*submitted->receipt, "local:" + crypto::sha256_hex(slurp(bundle)));
  EXPECT_EQ(std::system(("gzip -t " + bundle.string()).c_str()), 0);
  const fs::path listing = tmp.path() / "listing";
  ASSERT_EQ(std::system(("tar -tzf " + bundle.string() + " > " + listing.string()).c_str()), 0);
  EXPECT_EQ(slurp(listing), "journal.ndjson\nevents.ndjson\nsummary.json\nmanifest.toml\n");
  // The finished bundle replays clean: chain intact, summary as recorded, no integrity signal.
  const fs::path report = tmp.path() / "replay.json";
  ASSERT_EQ(std::system((vantorque_binary().string() + " replay " + bundle.string() + " --json > " +
                         report.string())
                            .c_str()),
            0);
  const json replayed = json::parse(slurp(report));
  EXPECT_EQ(replayed["matches_bundle_summary"], true);
  EXPECT_EQ(replayed["integrity"], json::array()) << replayed["integrity"].dump();
  EXPECT_EQ(replayed["records"], 6);

  session::SessionRecord after = load();
  EXPECT_EQ(after.phase, session::SessionPhase::Cleaned);
  EXPECT_EQ(after.receipt, submitted->receipt);
  // The install transaction is rolled back and left empty.
  EXPECT_EQ(slurp(settings), "{}\n");
  EXPECT_FALSE(fs::exists(workspace / ".cursor"));
  EXPECT_EQ(slurp(session_dir() / "install.json"), "{\n  \"steps\": []\n}");
  auto rs = records();
  ASSERT_EQ(rs.size(), 6u);
  EXPECT_EQ(kind_of(rs.front()), "session.start");
  EXPECT_EQ(rs[1].envelope.payload["nonce"], 0);
  EXPECT_EQ(kind_of(rs[4]), "session.canary");
  EXPECT_EQ(rs[4].envelope.payload["data"]["nonce"], "c1");
  EXPECT_EQ(kind_of(rs.back()), "session.end");
  expect_chain_verifies();
  auto final_status = status();
  ASSERT_TRUE(final_status);
  EXPECT_TRUE(final_status->stopping);
}

// Senders that open one connection per line, from 128 threads at once (the limit of open
// connections, and more connections ready at once than one look of the recorder's poller takes
// in): every line is answered and journalled once, and the recorder's memory stays bounded.
TEST_F(DaemonE2e, OneHundredAndTwentyEightSendersAtOnceAreAllAnswered) {
  start_daemon();
  constexpr int kSenders = 128, kEach = 20;
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::string line = hook_line({{"type", "command"}, {"nonce", s * kEach + i}});
        if (!ipc::deliver_line(endpoint(), line, 30000ms)) ++failed;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0) << "deliveries not answered in time";
  const long peak = daemon_peak_kib();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 << 10) << "KiB at the recorder's peak";
  EXPECT_TRUE(shell_records_reach(kSenders * kEach));
  const auto seen = shell_nonces();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
  for (const auto& [nonce, times] : seen) EXPECT_EQ(times, 1) << nonce;
  auto ping = recorder::control::request(home, id, recorder::ControlOp::ping(), 20s);
  ASSERT_TRUE(ping.ok()) << ping.error().to_string();
  EXPECT_EQ(ping->message, "recording");
}

// Connections that never write hold every place of the recorder's pipe: they are closed once
// their bound has passed, and a hook waiting behind them is served.
TEST_F(DaemonE2e, ConnectionsThatSendNothingAreClosedAndTheHookBehindThemServed) {
  start_daemon();
  std::vector<platform::PipeStream> silent;
  for (int i = 0; i < 128; ++i) {
    auto conn = platform::PipeStream::connect(endpoint().path, Clock::now() + 10s);
    ASSERT_TRUE(conn) << conn.error().to_string();
    silent.push_back(std::move(*conn));
  }
  auto delivered = ipc::deliver_line(endpoint(), hook_line({{"nonce", 7}}), 60000ms);
  EXPECT_TRUE(delivered) << delivered.error().to_string();
  for (platform::PipeStream& conn : silent) {
    char byte;
    auto n = conn.read(&byte, 1, Clock::now() + 30s);
    EXPECT_TRUE(!n || *n == 0) << "a silent connection is closed";
  }
  EXPECT_TRUE(shell_records_reach(1));
  EXPECT_EQ(shell_nonces(), (std::map<std::int64_t, int>{{7, 1}}));
}

// A sender stalls in the middle of a 38 MiB line, and more hooks of 1 MiB than the pipe has
// places for follow it and give up waiting for room. A submit sent after them is answered while
// the stalled sender is still there, and the session ends.
TEST_F(DaemonE2e, ASubmitIsAnsweredPastAStalledSenderAndAFloodOfLargeHooks) {
  start_daemon();
  auto stalled = platform::PipeStream::connect(endpoint().path, Clock::now() + 10s);
  ASSERT_TRUE(stalled) << stalled.error().to_string();
  const std::string line = hook_line({{"pad", std::string(39u << 20, 'x')}});
  ASSERT_TRUE(stalled->write_all(std::string_view(line).substr(0, 38u << 20), Clock::now() + 60s));
  const std::string large = hook_line({{"pad", std::string(1u << 20, 'y')}});
  std::vector<std::thread> hooks;
  for (int i = 0; i < 136; ++i) {
    hooks.emplace_back([&] { (void)ipc::deliver_line(endpoint(), large, 250ms); });
  }
  for (std::thread& t : hooks) t.join();
  auto answer = recorder::control::request(home, id, recorder::ControlOp::submit(), 120s);
  ASSERT_TRUE(answer.ok()) << answer.error().to_string() << "\n" << slurp(log_path());
  EXPECT_TRUE(answer->ok) << answer->message;
  EXPECT_EQ(wait_exit(daemon, 60s), 0) << slurp(log_path());
  daemon = -1;
  EXPECT_EQ(load().phase, session::SessionPhase::Cleaned);
}

TEST_F(DaemonE2e, TheTimeLimitFinishesTheSessionByItself) {
  session::SessionRecord r = record();
  r.manifest.time_limit = "2s";
  write_session(r);
  start_daemon();
  hook({{"type", "command"}, {"nonce", 1}});
  EXPECT_EQ(wait_exit(daemon, 30s), 0) << slurp(log_path());
  daemon = -1;
  session::SessionRecord after = load();
  EXPECT_EQ(after.end_reason, "time_limit");
  EXPECT_EQ(after.phase, session::SessionPhase::Cleaned);
  auto rs = records();
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().envelope.payload["data"]["reason"], "time_limit");
  const std::string log = slurp(log_path());
  EXPECT_NE(log.find(" time limit reached\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Session ses_e2e1 submitted.\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(session_dir() / "control"));
}

// Lines spooled after the time-limit finish took the spool in for the last time (a sender that
// goes on once the session's time is up) are counted when the finish the recorder began by itself
// completes: its outcome in the log names them, as a killed finish's successor would.
TEST_F(DaemonE2e, TheTimeLimitFinishCountsWhatWasSpooledAfterItsLastDrain) {
  session::SessionRecord r = record();
  r.manifest.time_limit = "2s";
  write_session(r);
  start_daemon();
  std::atomic<bool> ended{false};
  std::thread late([&] {
    for (int k = 0; !ended; ++k) {
      (void)session::spool_line(
          home, id,
          nlohmann::json{{"v", 1},
                         {"seq", 0},
                         {"session", id},
                         {"source", "shell"},
                         {"surface", "shell"},
                         {"received_at", "2099-01-01T00:00:00Z"},
                         {"payload", {{"type", "command"}, {"nonce", "late-" + std::to_string(k)}}}}
              .dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const std::optional<int> code = wait_exit(daemon, 30s);
  ended = true;
  late.join();
  EXPECT_EQ(code, 0) << slurp(log_path());
  daemon = -1;
  EXPECT_EQ(load().phase, session::SessionPhase::Cleaned);
  const std::string log = slurp(log_path());
  const std::string said =
      " observed line(s) came after the session ended and are not in the bundle";
  const std::size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  std::size_t from = at;
  while (from > 0 && std::isdigit(static_cast<unsigned char>(log[from - 1]))) --from;
  EXPECT_GT(std::strtoull(log.c_str() + from, nullptr, 10), 0u) << log;
}

TEST_F(DaemonE2e, OneRecorderPerSessionAndNoneForAnEndedOne) {
  start_daemon();
  pid_t second =
      spawn({vantorque_binary().string(), "daemon", "--session", id, "--home", home.root.string()},
            env(), tmp.path() / "second.log");
  EXPECT_EQ(wait_exit(second, 20s), 1);
  // The journal's writer lock stops it before it could serve the pipe.
  EXPECT_NE(slurp(tmp.path() / "second.log").find("open journal"), std::string::npos)
      << slurp(tmp.path() / "second.log");
  EXPECT_NE(slurp(tmp.path() / "second.log").find("journal.lock is locked"), std::string::npos);
  EXPECT_EQ(stop_daemon(SIGTERM), 0);

  session::SessionRecord r = load();
  ASSERT_TRUE(r.set_phase(session::SessionPhase::Aborted).ok());
  write_session(r);
  pid_t ended =
      spawn({vantorque_binary().string(), "daemon", "--session", id, "--home", home.root.string()},
            env(), tmp.path() / "ended.log");
  EXPECT_EQ(wait_exit(ended, 20s), 1);
  EXPECT_NE(slurp(tmp.path() / "ended.log").find("session ses_e2e1 has ended (aborted)"),
            std::string::npos)
      << slurp(tmp.path() / "ended.log");
}

// What a followed transcript holds cannot take the recorder's memory: a line of 2 GiB that never
// ends and 512 MiB of lines none of which says whose they are are skipped, and the journal says
// what was skipped.
TEST_F(DaemonE2e, HugeTranscriptsAreSkippedWithinBoundedMemory) {
  start_daemon();
  await_head(1);
  const auto config =
      observers::claude_code::project_dir(tmp.path() / "user" / ".claude" / "projects", workspace);
  const fs::path project = config.projects_root / config.project_name;
  fs::create_directories(project);
  // Both files are mostly holes, so the disk holds little of them.
  const fs::path unended = project / "unended.jsonl";
  std::ofstream(unended, std::ios::binary) << json{{"cwd", workspace.string()}}.dump() << "\n";
  fs::resize_file(unended, fs::file_size(unended) + (2ull << 30));
  const fs::path undecided = project / "undecided.jsonl";
  {
    std::ofstream out(undecided, std::ios::binary);
    std::string line = R"({"type":"summary","n":[)";
    for (int i = 0; i < 2000; ++i) line += "0,";
    line += "0]}\n";
    for (std::uint64_t written = 0; written < (64u << 20); written += line.size()) out << line;
  }
  fs::resize_file(undecided, 512u << 20);

  std::vector<std::string> said;
  const bool both = wait::poll_until(
      wait::real_clock(), wait::real_clock().after(60s), wait::Backoff::doubling(50ms, 500ms), [&] {
        said.clear();
        for (const auto& r : records()) {
          const json& p = r.envelope.payload;
          if (kind_of(r) == "session.health" && p["data"]["observer"] == "transcript") {
            said.push_back(p["data"]["detail"].get<std::string>());
          }
        }
        return said.size() >= 2;
      });
  ASSERT_TRUE(both) << "the journal never told of both skips";
  std::sort(said.begin(), said.end());
  EXPECT_TRUE(said[0].starts_with("skipped a transcript line of more than ")) << said[0];
  EXPECT_NE(said[0].find("unended.jsonl"), std::string::npos) << said[0];
  EXPECT_TRUE(said[1].starts_with("stopped following ")) << said[1];
  EXPECT_NE(said[1].find("undecided.jsonl"), std::string::npos) << said[1];
  // A few more passes over both files, then the most the recorder ever held.
  std::this_thread::sleep_for(3s);
  const long peak = daemon_peak_kib();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 << 10) << "KiB at the recorder's peak";
  fs::remove(unended);
  fs::remove(undecided);
}

// A burst of transcript lines, and the recorder killed the moment the tail's state file says it
// has read them all: the state file moves on only once the journal holds them on disk, so none is
// lost, and the restarted recorder, whose tail reads again what it had not been told of,
// journals none twice.
TEST_F(DaemonE2e, AKillRightAfterTheTailSavesItsStateLosesNoTranscriptLine) {
  start_daemon();
  await_head(1);
  const auto config =
      observers::claude_code::project_dir(tmp.path() / "user" / ".claude" / "projects", workspace);
  const fs::path project = config.projects_root / config.project_name;
  fs::create_directories(project);
  const fs::path file = project / "burst.jsonl";
  constexpr int kLines = 20000;
  {
    std::string text;
    for (int n = 0; n < kLines; ++n) {
      text += json{{"sessionId", "t1"}, {"cwd", workspace.string()}, {"n", n}}.dump() + "\n";
    }
    std::ofstream(file, std::ios::binary) << text;
  }
  const std::uint64_t size = fs::file_size(file);
  const fs::path state = session_dir() / "tail-claude-code.json";
  const bool read = wait::poll_until(wait::real_clock(), wait::real_clock().after(120s),
                                     wait::Backoff::fixed(1ms), [&] {
                                       std::error_code ec;
                                       if (!fs::exists(state, ec)) return false;
                                       auto files = observers::tail::read_state(slurp(state));
                                       if (!files) return false;
                                       auto entry = files->find(fs::canonical(file));
                                       return entry != files->end() && entry->second.offset == size;
                                     });
  ASSERT_TRUE(read) << slurp(log_path());
  ASSERT_EQ(stop_daemon(SIGKILL), -1);
  start_daemon();
  auto submitted = recorder::control::request(home, id, recorder::ControlOp::submit(), 600s);
  ASSERT_TRUE(submitted.ok()) << submitted.error().to_string();
  EXPECT_TRUE(submitted->ok) << submitted->message;
  EXPECT_EQ(stop_daemon(0), 0);

  std::vector<int> seen(kLines, 0);
  for (const auto& r : records()) {
    if (r.envelope.surface == schema::Surface::Transcript)
      ++seen[r.envelope.payload["n"].get<int>()];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kLines);
}

// A recorder that cannot write its pid file records on, but says so in its log and in its
// status: `cleanup` and `start <id>` find a recorder by that file and would not see this one.
TEST_F(DaemonE2e, ARecorderWithoutItsPidFileSaysSo) {
  fs::create_directories(session_dir() / "daemon.pid" / "planted");
  start_daemon();
  const bool said = wait::poll_until(
      wait::real_clock(), wait::real_clock().after(20s), wait::Backoff::doubling(10ms, 200ms), [&] {
        auto s = status();
        if (!s) return false;
        auto health = s->observers.find("recorder");
        return health != s->observers.end() &&
               health->second.status == schema::HealthStatus::Degraded && health->second.detail &&
               health->second.detail->find("daemon.pid") != std::string::npos;
      });
  EXPECT_TRUE(said) << slurp(session_dir() / "status.json");
  EXPECT_NE(slurp(log_path()).find("could not write daemon.pid"), std::string::npos)
      << slurp(log_path());
  hook({{"type", "command"}, {"nonce", 1}});
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
  EXPECT_EQ(shell_nonces(), (std::map<std::int64_t, int>{{1, 1}}));
}

TEST_F(DaemonE2e, ARequestForAnotherSessionOnTheSamePipeIsRefused) {
  // The pipe name keeps the first 24 characters of the id, so these two share one.
  id = "ses_sharedpipename_12345_a";
  write_session(record());
  start_daemon();
  const std::string other = "ses_sharedpipename_12345_b";
  std::string saved_id = id;
  id = other;
  write_session(record());
  id = saved_id;
  auto r = recorder::control::request(home, other, recorder::ControlOp::submit(), 20s);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->message, "the recorder on this pipe records session " + id + ", not " + other);
  // The recorder records on.
  auto ping = recorder::control::request(home, id, recorder::ControlOp::ping(), 20s);
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->message, "recording");
  EXPECT_EQ(load().phase, session::SessionPhase::Recording);
}

// Hooks with unique nonces sent without pause by several processes at once while the recorder
// is stopped with SIGINT and restarted, and once killed with SIGKILL: every nonce ends up in
// the journal exactly once, the chain verifies and the journal has one session.start.
//
// The pipe is one-way: a line the kernel still holds for a recorder that is killed cannot be
// taken back by the sender. So the senders pause around the kill (what the recorder had taken
// in must survive it), and run on through the SIGINT stops, which must lose nothing.
TEST_F(DaemonE2e, CrashAndLossNothingLostNothingTwice) {
  constexpr int kSenders = 4;
  std::atomic<bool> done{false};
  std::atomic<bool> paused{false};
  std::atomic<int> idle{0};
  std::atomic<int> delivered{0};
  std::vector<std::vector<std::string>> sent(kSenders);
  std::vector<std::thread> senders;
  start_daemon();
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      for (int i = 0; !done; ++i) {
        if (paused) {
          ++idle;
          while (paused && !done) std::this_thread::sleep_for(5ms);
          --idle;
          continue;
        }
        const std::string nonce = std::to_string(k) + "-" + std::to_string(i);
        pid_t pid = spawn({vantorque_binary().string(), "hook", "shell",
                           json{{"type", "command"}, {"nonce", nonce}}.dump(), "--session", id,
                           "--home", home.root.string()},
                          env());
        if (pid > 0 && wait_exit(pid, 20s) == 0) {
          sent[k].push_back(nonce);
          ++delivered;
        }
      }
    });
  }
  auto run_for = [](auto d) { std::this_thread::sleep_for(d); };
  // A recording phase lasts its time and until some hooks got through in it, so a slow machine
  // still sends enough hooks across the restarts to mean something.
  auto record_for = [&](auto d) {
    const int before = delivered;
    std::this_thread::sleep_for(d);
    const auto deadline = Clock::now() + 120s;
    while (delivered - before < 12 && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  };

  for (int round = 0; round < 3; ++round) {
    record_for(700ms);
    ASSERT_EQ(stop_daemon(SIGINT), 0) << slurp(log_path());
    run_for(300ms);  // hooks spool meanwhile
    start_daemon();
  }
  record_for(700ms);
  paused = true;
  while (idle < kSenders) std::this_thread::sleep_for(5ms);
  run_for(300ms);
  ASSERT_EQ(stop_daemon(SIGKILL), -1);
  paused = false;
  run_for(300ms);
  start_daemon();
  record_for(700ms);
  done = true;
  for (auto& t : senders) t.join();

  auto submitted = recorder::control::request(home, id, recorder::ControlOp::submit(), 600s);
  ASSERT_TRUE(submitted.ok()) << submitted.error().to_string();
  EXPECT_TRUE(submitted->ok) << submitted->message;
  EXPECT_EQ(stop_daemon(0), 0);

  std::map<std::string, int> seen;
  for (const auto& r : records()) {
    if (r.envelope.source == "shell") ++seen[r.envelope.payload["nonce"].get<std::string>()];
  }
  std::size_t total = 0;
  for (int k = 0; k < kSenders; ++k) {
    for (const std::string& nonce : sent[k]) {
      ++total;
      EXPECT_EQ(seen[nonce], 1) << nonce;
    }
  }
  EXPECT_EQ(seen.size(), total);
  EXPECT_GT(total, 40u);
  EXPECT_EQ(count_kind("session.start"), 1);
  EXPECT_EQ(count_kind("session.end"), 1);
  expect_chain_verifies();
}

}  // namespace
}  // namespace daemon_e2e_test
}  // namespace vq
