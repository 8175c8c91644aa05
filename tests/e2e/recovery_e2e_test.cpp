// The built program through the faults a recording must survive: a restart whose self-test
// fails (a start-up drain longer than the self-test's wait, a workspace moved while the recorder
// was stopped), a restart right after a stop, a spool file that a stopped process keeps locked,
// SIGKILL of the recorder in the middle of a burst of hooks and of session MCP calls, SIGKILL in
// the middle of a large spool drain, a full disk, and a FIFO in the workspace. Each session is
// started with the real `start` on a local manifest and submitted with the real `submit`; what
// counts is the journal in the bundle: everything a sender was told was delivered, or that was
// spooled, is in it exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "ipc/transport.hpp"
#include "local_home.hpp"
#include "recorder/status/status.hpp"
#include "recorders.hpp"
#include "schema/journal_record.hpp"
#include "session/delivery.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/stopped_lock.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace recovery_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Ran;
using e2e::slurp;
using nlohmann::json;

// A local session whose shell observer is required, so a self-test that does not hear from it
// fails.
const std::string kRequiredShellManifest =
    "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"90m\"\nbrief = \"Count words.\"\n"
    "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
    "[[observer]]\nid = \"shell\"\nrequired = true\n";

// Waits up to `limit` for `done`; its last answer.
template <typename Pred>
bool eventually(Pred done, std::chrono::seconds limit = 120s) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// What a shell command writes on its standard output.
std::string slurp_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

int count_of(const std::map<std::string, int>& seen, const std::string& key) {
  auto it = seen.find(key);
  return it == seen.end() ? 0 : it->second;
}

class RecoveryE2e : public e2e::LocalHomeE2e {
 protected:
  fs::path session_dir() const { return session::paths::session_dir(home(), id_); }
  fs::path spool() const { return session::paths::spool_file(home(), id_); }

  // `start` on the manifest: a recording session with its recorder running.
  void start_session(const std::string& text = kRequiredShellManifest) {
    const fs::path manifest = dir_.path() / "m.toml";
    std::ofstream(manifest) << text;
    Ran r = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    id_ = current();
    ASSERT_FALSE(id_.empty());
    workspace_ = record().workspace.value_or(fs::path());
  }

  session::SessionRecord record() const { return LocalHomeE2e::record(id_); }

  bool listening() const {
    return ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home(), id_)});
  }

  pid_t recorder_pid() const {
    auto status = recorder::read_daemon_status(session_dir());
    return status ? static_cast<pid_t>(status->pid) : -1;
  }

  // Sends `sig` to the running recorder and waits for it to be gone.
  void stop_recorder(int sig) {
    const pid_t pid = recorder_pid();
    ASSERT_TRUE(alive(pid));
    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_TRUE(eventually([&] { return !alive(pid); }, 60s));
  }

  // `vantorque hook shell {"type":"command","nonce":...}` started: its pid.
  pid_t spawn_hook(const std::string& nonce) const {
    return e2e::spawn(
        {e2e::vantorque_binary().string(), "hook", "shell",
         json{{"type", "command"}, {"nonce", nonce}}.dump(), "--session", id_},
        {"HOME=" + user_home_.string(), "PATH=/usr/bin:/bin", "VANTORQUE_HOME=" + data_.string()});
  }
  // The same run to its end: its exit code.
  std::optional<int> hook(const std::string& nonce) {
    const pid_t pid = spawn_hook(nonce);
    if (pid <= 0) return std::nullopt;
    return e2e::wait_exit(pid, 120s);
  }

  // The records of a journal file.
  static std::vector<schema::JournalRecord> records_of(const std::string& text) {
    std::vector<schema::JournalRecord> out;
    for (const std::string& line : e2e::lines_of(text)) {
      auto r = schema::JournalRecord::from_json_text(line);
      EXPECT_TRUE(r.ok()) << line;
      if (r.ok()) out.push_back(std::move(*r));
    }
    return out;
  }

  std::vector<schema::JournalRecord> live_journal() const {
    return records_of(slurp(session_dir() / "journal.ndjson"));
  }

  // The journal inside the submitted bundle, taken out to a file.
  fs::path bundle_journal_file() const {
    const fs::path out = dir_.path() / "bundle-journal.ndjson";
    const std::string command = "tar -xzOf '" + (session_dir() / "bundle.tar.gz").string() +
                                "' journal.ndjson > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }
  std::vector<schema::JournalRecord> bundle_journal() const {
    return records_of(slurp(bundle_journal_file()));
  }

  // How often each nonce of the shell hooks is in `records`.
  static std::map<std::string, int> nonces(const std::vector<schema::JournalRecord>& records) {
    std::map<std::string, int> seen;
    for (const auto& r : records) {
      const json& p = r.envelope.payload;
      if (r.envelope.source == "shell" && p.is_object() && p.contains("nonce") &&
          p["nonce"].is_string()) {
        ++seen[p["nonce"].get<std::string>()];
      }
    }
    return seen;
  }

  static int count_kind(const std::vector<schema::JournalRecord>& records, std::string_view kind) {
    int n = 0;
    for (const auto& r : records) {
      const json& p = r.envelope.payload;
      n += r.envelope.source == "system" && p.is_object() && p.value("kind", "") == kind;
    }
    return n;
  }

  // Appends spooled lines of shell envelopes with the nonces prefix-0 .. prefix-(n-1), as
  // hooks that found no recorder leave them; the even ones carry a delivery id, as a hook gives
  // them, the odd ones none, as a session of an older version may have spooled them.
  void write_spool(const std::string& prefix, std::size_t n) {
    fs::create_directories(spool().parent_path());
    std::ofstream out(spool(), std::ios::binary | std::ios::app);
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
      line = R"({"v":1,"seq":0,"session":")" + id_ +
             R"(","source":"shell","surface":"shell","received_at":"2026-01-01T00:00:00Z",)";
      if (i % 2 == 0) {
        char id[17];
        std::snprintf(id, sizeof id, "%016zx", (std::size_t{0xabc} << 40) + i);
        line += R"("meta":{"vq_delivery":")" + std::string(id) + R"("},)";
      }
      line +=
          R"("payload":{"nonce":")" + prefix + "-" + std::to_string(i) + R"(","type":"command"}})";
      line += '\n';
      out << line;
    }
  }

  // How often each of the nonces prefix-0 .. prefix-(n-1) is in the journal file at `path`, read
  // line by line without building the records (the journal may be large).
  static std::vector<int> count_nonces(const fs::path& path, const std::string& prefix,
                                       std::size_t n) {
    std::vector<int> counts(n, 0);
    std::ifstream in(path, std::ios::binary);
    const std::string key = "\"nonce\":\"" + prefix + "-";
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(key);
      if (at == std::string::npos) continue;
      const std::size_t k = std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
      if (k < n) ++counts[k];
    }
    return counts;
  }

  // Spool files of the session still waiting for a drain.
  std::size_t spool_files_left() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool().parent_path(), ec)) {
      if (entry.path().filename().string().starts_with(id_ + ".")) ++n;
    }
    return n;
  }

  void expect_submitted() {
    Ran r = run({"submit"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Session " + id_ + " submitted."), std::string::npos) << r.out;
  }

  std::string id_;
  fs::path workspace_;
};

// A spool far longer than the self-test's wait to drain at the recorder's start: the recorder
// answers the canaries while it drains, `start` passes, and the drain completes into the same
// journal, every spooled line once.
TEST_F(RecoveryE2e, ARestartWithALongStartUpDrainPassesItsSelfTestAndKeepsTheJournal) {
  start_session();
  ASSERT_EQ(hook("before-0"), 0);
  stop_recorder(SIGINT);
  constexpr std::size_t kLines = 1'000'000;
  write_spool("s", kLines);

  Ran again = run({"start", id_});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Recording."), std::string::npos) << again.out;
  EXPECT_EQ(record().phase, session::SessionPhase::Recording);
  ASSERT_TRUE(fs::exists(session_dir() / "journal.ndjson"));
  EXPECT_EQ(count_nonces(session_dir() / "journal.ndjson", "before", 1)[0], 1);
  ASSERT_TRUE(eventually([&] { return spool_files_left() == 0; }, 600s))
      << slurp(session_dir() / "daemon.log");
  const std::vector<int> counts = count_nonces(session_dir() / "journal.ndjson", "s", kLines);
  std::size_t not_once = 0;
  for (int c : counts) not_once += c != 1;
  EXPECT_EQ(not_once, 0u);
}

// A workspace renamed while the recorder was stopped fails the self-test of the restart: the
// session keeps its journal and keeps recording, `start` says so and exits 6. With the
// workspace back, the next start passes and the observer marked by the failed self-test is
// armed again.
TEST_F(RecoveryE2e, ARestartWhoseSelfTestFailsKeepsRecordingAndALaterPassRestoresHealth) {
  start_session();
  for (int n = 0; n < 3; ++n) ASSERT_EQ(hook("before-" + std::to_string(n)), 0);
  stop_recorder(SIGINT);
  const std::size_t journalled = live_journal().size();
  const fs::path moved = workspace_.string() + "-moved";
  fs::rename(workspace_, moved);

  Ran failed = run({"start", id_});
  EXPECT_EQ(failed.code, 6) << failed.out << failed.err;
  EXPECT_NE((failed.out + failed.err).find("Self-test failed"), std::string::npos)
      << failed.out << failed.err;
  EXPECT_NE((failed.out + failed.err).find("keeps recording"), std::string::npos)
      << failed.out << failed.err;
  session::SessionRecord r = record();
  EXPECT_EQ(r.phase, session::SessionPhase::Recording);
  EXPECT_EQ(current(), id_);
  ASSERT_TRUE(fs::exists(session_dir() / "journal.ndjson"));
  EXPECT_GE(live_journal().size(), journalled);
  const auto* shell = r.observer("shell");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->status, session::ObserverStatus::Degraded);

  // Back in place and started again: the self-test passes and the shell is armed once more.
  if (alive(recorder_pid())) stop_recorder(SIGINT);
  fs::rename(moved, workspace_);
  Ran passed = run({"start", id_});
  EXPECT_EQ(passed.code, 0) << passed.out << passed.err;
  shell = record().observer("shell");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->status, session::ObserverStatus::Armed);
  EXPECT_FALSE(shell->detail);
  ASSERT_TRUE(eventually([&] {
    auto status = recorder::read_daemon_status(session_dir());
    return status && status->observers.count("shell") &&
           status->observers.at("shell").status == schema::HealthStatus::Ok;
  }));

  expect_submitted();
  const std::map<std::string, int> seen = nonces(bundle_journal());
  for (int n = 0; n < 3; ++n) EXPECT_EQ(count_of(seen, "before-" + std::to_string(n)), 1);
}

// `start` right after the recorder was told to stop, while it still holds the journal: the new
// recorder waits for it, and the session goes on recording.
TEST_F(RecoveryE2e, ARestartRightAfterAStopResumesTheSameSession) {
  start_session();
  int n = 0;
  for (auto delay : {0ms, 300ms, 500ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms after SIGINT");
    const pid_t old = recorder_pid();
    ASSERT_TRUE(alive(old));
    ASSERT_EQ(::kill(old, SIGINT), 0);
    std::this_thread::sleep_for(delay);
    Ran again = run({"start", id_});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(record().phase, session::SessionPhase::Recording);
    EXPECT_EQ(current(), id_);
    ASSERT_TRUE(eventually([&] { return !alive(old); }, 60s));
    ASSERT_TRUE(listening()) << slurp(session_dir() / "daemon.log");
    EXPECT_NE(recorder_pid(), old);
    ASSERT_EQ(hook("hook-" + std::to_string(n++)), 0);
  }
  expect_submitted();
  const std::map<std::string, int> seen = nonces(bundle_journal());
  for (int k = 0; k < n; ++k) EXPECT_EQ(count_of(seen, "hook-" + std::to_string(k)), 1) << k;
}

// A recorder killed and never reaped (where nothing reaps a detached process, it stays a
// zombie), its pid file and status left behind, and `start` at once: the recorder this start
// brings up is the one that runs afterwards, and "Recording." is said only with it running.
TEST_F(RecoveryE2e, AStartRightAfterAKilledRecorderThatNothingReapedLeavesOneRunning) {
  start_session();
  stop_recorder(SIGKILL);
  // This test is the parent of the next recorder, and does not reap it once it is killed.
  const pid_t zombie = e2e::spawn(
      {e2e::vantorque_binary().string(), "daemon", "--session", id_},
      {"HOME=" + user_home_.string(), "PATH=/usr/bin:/bin", "VANTORQUE_HOME=" + data_.string()});
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(eventually([&] { return listening() && recorder_pid() == zombie; }, 60s));
  ASSERT_EQ(::kill(zombie, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !listening(); }, 60s));
  ASSERT_EQ(::kill(zombie, 0), 0);  // not reaped: it still answers the signal

  Ran again = run({"start", id_});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Recording."), std::string::npos) << again.out << again.err;
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(listening()) << slurp(session_dir() / "daemon.log");
  const pid_t running = recorder_pid();
  EXPECT_NE(running, zombie);
  EXPECT_TRUE(alive(running));
  EXPECT_EQ(e2e::wait_exit(zombie, 10s), -1);
  ASSERT_EQ(hook("after-the-zombie"), 0);
  expect_submitted();
  EXPECT_EQ(count_of(nonces(bundle_journal()), "after-the-zombie"), 1);
}

// A process stopped while it held the lock of a spool file: lines spooled later are drained all
// the same, and the locked file's lines once it lets go.
TEST_F(RecoveryE2e, AStoppedLockHolderHoldsUpNoLaterLineAndItsFileIsDrainedOnceReleased) {
  start_session();
  stop_recorder(SIGINT);
  ASSERT_EQ(hook("held-1"), 0);  // no recorder: spooled
  ASSERT_EQ(hook("held-2"), 0);
  testkit::StoppedLockHolder holder(spool());
  ASSERT_TRUE(holder.holds());
  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;

  // Senders whose live attempt ran out keep spooling their lines.
  for (int k = 0; k < 10; ++k) {
    ASSERT_TRUE(session::spool_line(
        home(), id_,
        json{{"v", 1},
             {"seq", 0},
             {"session", id_},
             {"source", "shell"},
             {"surface", "shell"},
             {"received_at", "2026-01-01T00:00:00Z"},
             {"payload", {{"type", "command"}, {"nonce", "later-" + std::to_string(k)}}}}
            .dump()));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(eventually([&] { return nonces(live_journal()).count("later-9") > 0; }))
      << slurp(session_dir() / "daemon.log");
  EXPECT_EQ(nonces(live_journal()).count("held-1"), 0u);

  holder.release();
  ASSERT_TRUE(eventually([&] { return nonces(live_journal()).count("held-2") > 0; }))
      << slurp(session_dir() / "daemon.log");
  expect_submitted();
  const std::map<std::string, int> seen = nonces(bundle_journal());
  EXPECT_EQ(count_of(seen, "held-1"), 1);
  EXPECT_EQ(count_of(seen, "held-2"), 1);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(count_of(seen, "later-" + std::to_string(k)), 1) << k;
}

// Sixteen hooks spooling at once while the recorder is down and one write holds the spool
// file's lock without adding to it (a stalled disk, a scanner): none gives its line up, and
// every line is in the bundle once.
TEST_F(RecoveryE2e, HooksBehindAStalledSpoolWriteLoseNoLine) {
  start_session();
  stop_recorder(SIGINT);
  ASSERT_EQ(hook("before-stall"), 0);  // no recorder: spooled
  testkit::StoppedLockHolder stalled(spool());
  ASSERT_TRUE(stalled.holds());
  constexpr int kHooks = 16;
  std::vector<pid_t> hooks;
  for (int k = 0; k < kHooks; ++k) hooks.push_back(spawn_hook("stalled-" + std::to_string(k)));
  // The write stalls until every hook has ended.
  for (pid_t pid : hooks) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(e2e::wait_exit(pid, 120s), 0);
  }
  stalled.release();
  EXPECT_FALSE(fs::exists(data_ / "delivery.log")) << slurp(data_ / "delivery.log");

  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  expect_submitted();
  const std::map<std::string, int> seen = nonces(bundle_journal());
  EXPECT_EQ(count_of(seen, "before-stall"), 1);
  for (int k = 0; k < kHooks; ++k) {
    EXPECT_EQ(count_of(seen, "stalled-" + std::to_string(k)), 1) << k;
  }
}

// The records "end" loss records say were set aside after the session's end, in all.
std::uint64_t set_aside_after_end(const std::vector<schema::JournalRecord>& records) {
  std::uint64_t n = 0;
  for (const auto& r : records) {
    const json& p = r.envelope.payload;
    if (r.envelope.source != "system" || !p.is_object() || p.value("kind", "") != "session.health")
      continue;
    const json& data = p["data"];
    if (data.value("observer", "") != "end") continue;
    const std::string detail = data.value("detail", "");
    n += std::strtoull(detail.c_str() + std::string("set aside ").size(), nullptr, 10);
  }
  return n;
}

// A time-limit finish waits in its spool drain (a writer keeps a spool file locked and goes on
// adding to it) while hooks come in after the deadline; the recorder is killed there. Every late
// hook is counted in the journal before its copy goes, once, and the next finish bundles it.
TEST_F(RecoveryE2e, LateHooksOfAFinishKilledWhileItWaitsAreCountedOnce) {
  std::string manifest = kRequiredShellManifest;
  manifest.replace(manifest.find("\"90m\""), 5, "\"20s\"");
  start_session(manifest);
  fs::create_directories(spool().parent_path());
  const int held = ::open(spool().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    while (!stop) {
      (void)!::write(held, "\n", 1);
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& appender;
    int fd;
    ~Stop() {
      stop = true;
      if (appender.joinable()) appender.join();
      ::close(fd);
    }
  } stopped{stop, appender, held};

  ASSERT_TRUE(eventually([&] { return record().phase == session::SessionPhase::Finishing; }))
      << slurp(session_dir() / "daemon.log");
  constexpr int kLate = 16;
  std::vector<pid_t> hooks;
  for (int k = 0; k < kLate; ++k) hooks.push_back(spawn_hook("late-" + std::to_string(k)));
  for (pid_t pid : hooks) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(e2e::wait_exit(pid, 120s), 0);
  }
  // The finish is still waiting for the locked file when every late hook is counted on disk.
  EXPECT_TRUE(eventually([&] { return set_aside_after_end(live_journal()) >= kLate; }, 60s))
      << slurp(session_dir() / "daemon.log");
  EXPECT_EQ(record().phase, session::SessionPhase::Finishing);
  stop_recorder(SIGKILL);
  stop = true;
  appender.join();
  ::flock(held, LOCK_UN);

  expect_submitted();
  const std::vector<schema::JournalRecord> bundled = bundle_journal();
  EXPECT_EQ(set_aside_after_end(bundled), static_cast<std::uint64_t>(kLate));
  const std::map<std::string, int> seen = nonces(bundled);
  for (int k = 0; k < kLate; ++k) EXPECT_EQ(count_of(seen, "late-" + std::to_string(k)), 0) << k;
}

// `submit` while the lock is still held: the finish waits for it a little and then names the
// lines it could not take in, instead of reporting a clean submit.
TEST_F(RecoveryE2e, SubmitNamesTheSpooledLinesALockHolderKeeps) {
  start_session();
  stop_recorder(SIGINT);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(hook("held-" + std::to_string(k)), 0);
  testkit::StoppedLockHolder holder(spool());
  ASSERT_TRUE(holder.holds());
  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  Ran r = run({"submit"});
  EXPECT_NE((r.out + r.err).find("3 spooled line(s) could not be taken in"), std::string::npos)
      << r.out << r.err;
}

// A burst of 64 hook processes at once and the session's MCP server answering calls over its
// one connection, with the recorder killed in the middle: after `start` and `submit`, every
// hook that exited 0 and every call that was answered is in the bundle's journal exactly once.
// Five runs, each its own session.
TEST_F(RecoveryE2e, SigkillMidBurstLosesNothingDeliveredAndJournalsNothingTwice) {
  for (int run_no = 0; run_no < 5; ++run_no) {
    SCOPED_TRACE("run " + std::to_string(run_no));
    start_session();

    // The session MCP server, driven over its standard input and output.
    int to_server[2], from_server[2];
    ASSERT_EQ(::pipe(to_server), 0);
    ASSERT_EQ(::pipe(from_server), 0);
    const pid_t mcp = ::fork();
    if (mcp == 0) {
      ::dup2(to_server[0], 0);
      ::dup2(from_server[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1], null}) ::close(fd);
      const std::string exe = e2e::vantorque_binary().string();
      const std::string home_env = "VANTORQUE_HOME=" + data_.string();
      const std::string user_env = "HOME=" + user_home_.string();
      char* envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>(user_env.c_str()),
                      const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      ::execle(exe.c_str(), exe.c_str(), "mcp", "--session", id_.c_str(), nullptr, envp);
      ::_exit(127);
    }
    ::close(to_server[0]);
    ::close(from_server[1]);
    std::atomic<bool> stop_calls{false};
    std::vector<int> answered;
    std::thread caller([&] {
      FILE* replies = ::fdopen(from_server[0], "r");
      char* buf = nullptr;
      std::size_t cap = 0;
      for (int call = 0; !stop_calls && call < 100000; ++call) {
        const std::string request =
            json{{"jsonrpc", "2.0"},
                 {"id", call},
                 {"method", "tools/call"},
                 {"params", {{"name", "session_status"}, {"arguments", {{"call", call}}}}}}
                .dump() +
            "\n";
        if (::write(to_server[1], request.data(), request.size()) !=
            static_cast<ssize_t>(request.size())) {
          break;
        }
        if (::getline(&buf, &cap, replies) <= 0) break;
        if (json::parse(buf, nullptr, false).value("id", -1) == call) answered.push_back(call);
      }
      std::free(buf);
      std::fclose(replies);
    });

    constexpr int kProcesses = 64, kEach = 12;
    std::vector<std::vector<std::string>> delivered(kProcesses);
    std::atomic<int> done{0};
    std::vector<std::thread> senders;
    for (int p = 0; p < kProcesses; ++p) {
      senders.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          const std::string nonce = std::to_string(p) + "-" + std::to_string(i);
          if (hook(nonce) == 0) delivered[p].push_back(nonce);
          ++done;
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return done.load() >= kProcesses * kEach / 3; }));
    stop_recorder(SIGKILL);
    for (auto& t : senders) t.join();
    stop_calls = true;
    caller.join();
    ::close(to_server[1]);
    ASSERT_TRUE(e2e::wait_exit(mcp, 60s).has_value());

    Ran again = run({"start", id_});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    expect_submitted();
    const std::vector<schema::JournalRecord> journal = bundle_journal();
    const std::map<std::string, int> seen = nonces(journal);
    std::size_t total = 0;
    for (const auto& per : delivered) {
      for (const std::string& nonce : per) {
        ++total;
        auto it = seen.find(nonce);
        EXPECT_EQ(it == seen.end() ? 0 : it->second, 1) << nonce;
      }
    }
    EXPECT_EQ(seen.size(), total);
    std::map<int, int> calls;
    for (const auto& r : journal) {
      const json& p = r.envelope.payload;
      if (r.envelope.source == "mcp" && p.value("tool", json()) == "session_status") {
        ++calls[p["arguments"]["call"].get<int>()];
      }
    }
    EXPECT_GT(answered.size(), 0u);
    for (int call : answered) EXPECT_EQ(calls[call], 1) << "call " << call;
    EXPECT_EQ(count_kind(journal, "session.start"), 1);
    EXPECT_EQ(count_kind(journal, "session.end"), 1);
    if (HasFailure()) return;
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
}

// SIGKILL while the recorder drains a large spool: the next recorder starts where the journal
// stands, and no spooled line is journalled twice (nor lost).
TEST_F(RecoveryE2e, SigkillMidSpoolDrainJournalsNothingTwice) {
  start_session();
  stop_recorder(SIGINT);
  constexpr std::size_t kLines = 300'000;
  write_spool("d", kLines);
  // The recorder is killed once a quarter of the spool is in the journal, whether or not
  // `start` has returned by then.
  std::thread starter([&] { (void)run({"start", id_}); });
  const fs::path pid_file = session_dir() / "daemon.pid";
  const bool cut = eventually([&] {
    std::ifstream in(session_dir() / "journal.ndjson", std::ios::binary);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n') >
           static_cast<std::ptrdiff_t>(kLines / 4);
  });
  const pid_t pid = static_cast<pid_t>(std::atoi(slurp(pid_file).c_str()));
  if (cut && alive(pid)) ::kill(pid, SIGKILL);
  starter.join();
  ASSERT_TRUE(cut);
  ASSERT_TRUE(eventually([&] { return !alive(pid); }, 60s));
  EXPECT_GT(spool_files_left(), 0u) << "the drain was meant to be cut short";

  Ran restarted = run({"start", id_});
  ASSERT_EQ(restarted.code, 0) << restarted.out << restarted.err;
  ASSERT_TRUE(eventually([&] { return spool_files_left() == 0; }, 600s))
      << slurp(session_dir() / "daemon.log");
  expect_submitted();
  const std::vector<int> counts = count_nonces(bundle_journal_file(), "d", kLines);
  std::size_t missing = 0, twice = 0;
  for (int c : counts) {
    missing += c == 0;
    twice += c > 1;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(twice, 0u);
}

// `start <id>` and `submit` at once after the recorder was killed: whichever wins, no recorder is
// left on the session once it is submitted, and its journal holds nothing past the bundle.
TEST_F(RecoveryE2e, StartAndSubmitAtOnceAfterAKillLeaveNoRecorderOnASubmittedSession) {
  const auto ended = [&] {
    const session::SessionPhase phase = record().phase;
    return phase == session::SessionPhase::Uploaded || phase == session::SessionPhase::Cleaned;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start_session();
    stop_recorder(SIGKILL);
    Ran started, submitted;
    std::thread starter([&] { started = run({"start", id_}); });
    std::thread submitter([&] { submitted = run({"submit", "--session", id_}); });
    starter.join();
    submitter.join();
    // A start that won keeps recording; the submit that follows ends it.
    if (!ended()) {
      ASSERT_EQ(started.code, 0) << started.out << started.err << submitted.out << submitted.err;
      expect_submitted();
    }
    ASSERT_TRUE(ended());
    const fs::path pid_file = session_dir() / "daemon.pid";
    EXPECT_TRUE(eventually(
        [&] { return !fs::exists(pid_file) || !alive(std::atoi(slurp(pid_file).c_str())); }, 60s))
        << slurp(session_dir() / "daemon.log");
    EXPECT_FALSE(listening());
    const std::vector<schema::JournalRecord> live = live_journal();
    const std::vector<schema::JournalRecord> bundled = bundle_journal();
    ASSERT_FALSE(bundled.empty());
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back().envelope.seq, bundled.back().envelope.seq);
  }
}

// `uninstall --yes` and `start <id>` at once on a stopped session: whichever wins, a recorder
// that runs afterwards answers on its socket.
TEST_F(RecoveryE2e, UninstallAndStartAtOnceLeaveNoRecorderWithoutItsSocket) {
  start_session();
  stop_recorder(SIGINT);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ran started, removed;
    std::thread starter([&] { started = run({"start", id_}); });
    std::thread remover([&] { removed = run({"uninstall", "--yes"}); });
    starter.join();
    remover.join();
    const fs::path pid_file = session_dir() / "daemon.pid";
    const pid_t pid = fs::exists(pid_file) ? std::atoi(slurp(pid_file).c_str()) : -1;
    if (alive(pid)) {
      EXPECT_TRUE(listening()) << started.out << started.err << removed.out << removed.err;
    }
    e2e::kill_recorders(home());
  }
}

// The data home on a small file system that fills up during a burst of hooks (the spool folder
// elsewhere, so the hooks keep their lines): `submit` cannot write the bundle, keeps the session
// current and finishing, and once there is room again a plain `submit` finishes it with every
// hook in the journal.
TEST_F(RecoveryE2e, AFullDiskLosesNothingAndTheNextSubmitFinishes) {
  if (!mount_small_data_home())
    GTEST_SKIP() << "mounting a size-limited tmpfs is not permitted here";
  const fs::path spool_elsewhere = dir_.path() / "spool";
  fs::create_directories(spool_elsewhere);
  fs::create_symlink(spool_elsewhere, data_ / "spool");

  start_session();
  ASSERT_EQ(hook("before"), 0);
  // Fill the file system.
  {
    std::ofstream filler(data_ / "filler", std::ios::binary);
    const std::string block(1 << 16, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  std::vector<std::string> delivered;
  std::mutex mu;
  std::vector<std::thread> senders;
  for (int p = 0; p < 8; ++p) {
    senders.emplace_back([&, p] {
      for (int i = 0; i < 25; ++i) {
        const std::string nonce = "full-" + std::to_string(p) + "-" + std::to_string(i);
        if (hook(nonce) == 0) {
          std::lock_guard lock(mu);
          delivered.push_back(nonce);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  Ran failed = run({"submit"});
  EXPECT_NE(failed.code, 0) << failed.out << failed.err;
  // Not given up: still current, and not ended (finishing, or recording where not even the
  // record could be written).
  const session::SessionPhase phase = record().phase;
  EXPECT_TRUE(phase == session::SessionPhase::Finishing ||
              phase == session::SessionPhase::Recording)
      << session::name(phase);
  EXPECT_EQ(current(), id_);
  ASSERT_TRUE(eventually([&] { return !listening(); }, 60s));

  fs::remove(data_ / "filler");
  expect_submitted();
  const std::map<std::string, int> seen = nonces(bundle_journal());
  EXPECT_EQ(count_of(seen, "before"), 1);
  for (const std::string& nonce : delivered) {
    auto it = seen.find(nonce);
    EXPECT_EQ(it == seen.end() ? 0 : it->second, 1) << nonce;
  }
}

// A FIFO at a path the snapshots track: the snapshots go on around it (the final one included),
// so the submitted snapshot bundle holds the work done after it appeared.
TEST_F(RecoveryE2e, AFifoAtATrackedPathDoesNotStopTheSnapshots) {
  start_session(kRequiredShellManifest + "[[observer]]\nid = \"workspace\"\n");
  std::ofstream(workspace_ / "pipe") << "a file for now\n";
  stop_recorder(SIGINT);
  // The restarted recorder's start snapshot tracks the file.
  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  ASSERT_TRUE(eventually([&] {
    const std::string files =
        slurp_command("git --git-dir='" + (session_dir() / "shadow.git").string() +
                      "' ls-tree -r --name-only HEAD 2>/dev/null");
    return files.find("pipe") != std::string::npos;
  })) << slurp(session_dir() / "daemon.log");
  fs::remove(workspace_ / "pipe");
  ASSERT_EQ(::mkfifo((workspace_ / "pipe").c_str(), 0600), 0);
  std::ofstream(workspace_ / "later.txt") << "work after the FIFO\n";

  Ran r = run({"submit"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("final snapshot: "), std::string::npos) << r.out << r.err;
  const fs::path bundle = session_dir() / "snapshot.bundle";
  const fs::path clone = dir_.path() / "clone";
  ASSERT_EQ(
      std::system(
          ("git clone -q '" + bundle.string() + "' '" + clone.string() + "' 2>/dev/null").c_str()),
      0);
  EXPECT_TRUE(fs::exists(clone / "later.txt"));
  EXPECT_FALSE(fs::exists(clone / "pipe"));
}

// A spool of about 300 MB left while the recorder was down, ten of its lines 30 MB hooks, and
// one line longer than any sender writes in the middle: after `start <id>` and `submit` every
// hook is in the bundle's journal once, and the overlong line alone is counted as refused.
TEST_F(RecoveryE2e, ASpoolOfAnySizeIsJournalledWholeAndAnOverlongLineAloneIsRefused) {
  start_session();
  stop_recorder(SIGINT);
  fs::create_directories(spool().parent_path());
  {
    std::ofstream out(spool(), std::ios::binary | std::ios::app);
    const std::string big(30'000'000, 'a');
    auto spooled = [&](const std::string& nonce, const std::string& pad) {
      out << R"({"v":1,"seq":0,"session":")" << id_
          << R"(","source":"shell","surface":"shell","received_at":"2026-01-01T00:00:00Z",)"
          << R"("payload":{"nonce":")" << nonce << R"(","pad":")" << pad
          << R"(","type":"command"}})" << '\n';
    };
    for (int i = 0; i < 20; ++i) {
      spooled("big-" + std::to_string(i), i % 2 == 0 ? big : std::string("small"));
      if (i == 9) spooled("overlong-0", std::string(ipc::kMaxLine + 1000, 'b'));
    }
  }
  ASSERT_GT(fs::file_size(spool()), std::uintmax_t{268'435'456});

  Ran again = run({"start", id_});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  ASSERT_TRUE(eventually([&] { return spool_files_left() == 0; }, 600s))
      << slurp(session_dir() / "daemon.log");
  expect_submitted();
  const fs::path journal = bundle_journal_file();
  const std::vector<int> counts = count_nonces(journal, "big", 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(counts[i], 1) << i;
  EXPECT_EQ(count_nonces(journal, "overlong", 1)[0], 0);
  // The refusal is reported once, in the spool's health record.
  std::ifstream in(journal, std::ios::binary);
  int refusals = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 100'000 || line.find("\"session.health\"") == std::string::npos) continue;
    if (line.find("1 spooled line(s) rejected; first: spool line of ") != std::string::npos)
      ++refusals;
  }
  EXPECT_EQ(refusals, 1);
  fs::remove(journal);
}

// A journal damaged while the recorder was down (a flipped byte in the middle, a line of garbage
// in the middle, a torn tail): the session resumes and finishes by each road (`start <id>` then
// `submit`, a foreground `submit`, `abort --upload`); every record that could be read is in the
// bundle's journal in order, the set-aside bytes are in the bundle as `journal.damaged`, and a
// `session.health` record of observer "journal" says what was set aside.
TEST_F(RecoveryE2e, ADamagedJournalIsSetAsideRecordedAndTheSessionStillFinishes) {
  struct Case {
    const char* name;
    std::function<std::string(std::string&)>
        damage;                       // edits the journal, returns what is set aside
    std::vector<std::string> finish;  // the command that ends the session
    bool restart;                     // `start <id>` first
  };
  const Case cases[] = {
      {"a flipped byte in the middle",
       [](std::string& text) {
         const std::size_t at = text.find("dmg-10\"");
         const std::size_t begin = text.rfind('\n', at) + 1;
         text[at + 2] = 'h';
         return text.substr(begin, text.find('\n', at) + 1 - begin);
       },
       {"submit"},
       true},
      {"a line of garbage in the middle",
       [](std::string& text) {
         const std::size_t after = text.find('\n', text.find("dmg-12\"")) + 1;
         const std::string garbage = "\x01garbage {\"seq\":\n";
         text.insert(after, garbage);
         return garbage;
       },
       {"submit"},
       false},
      {"a torn tail",
       [](std::string& text) {
         const std::string torn = R"({"seq":999,"prev":"0123)";
         text += torn;
         return torn;
       },
       {"abort", "--upload"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_session();
    for (int n = 0; n < 20; ++n) ASSERT_EQ(hook("dmg-" + std::to_string(n)), 0);
    stop_recorder(SIGINT);
    const fs::path journal = session_dir() / "journal.ndjson";
    std::string text = slurp(journal);
    const std::string set_aside = c.damage(text);
    {
      std::ofstream out(journal, std::ios::binary | std::ios::trunc);
      out << text;
    }
    if (c.restart) {
      Ran again = run({"start", id_});
      ASSERT_EQ(again.code, 0) << again.out << again.err;
      ASSERT_EQ(hook("after"), 0);
    }
    Ran finished = run(c.finish);
    ASSERT_EQ(finished.code, 0) << finished.out << finished.err;

    const std::vector<schema::JournalRecord> records = bundle_journal();
    const std::map<std::string, int> seen = nonces(records);
    for (int n = 0; n < 20; ++n) {
      const std::string nonce = "dmg-" + std::to_string(n);
      const bool flipped = c.restart && n == 10;
      EXPECT_EQ(count_of(seen, nonce), flipped ? 0 : 1) << nonce;
    }
    if (c.restart) {
      EXPECT_EQ(count_of(seen, "after"), 1);
    }
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i].seq, records[i - 1].seq);
    int notes = 0;
    for (const auto& r : records) {
      const json& p = r.envelope.payload;
      if (r.envelope.source == "system" && p.value("kind", "") == "session.health" &&
          p["data"].value("observer", "") == "journal") {
        ++notes;
        EXPECT_EQ(p["data"].value("status", ""), "degraded");
        EXPECT_NE(p["data"].value("detail", "").find(std::to_string(set_aside.size()) + " bytes"),
                  std::string::npos)
            << p.dump();
      }
    }
    EXPECT_EQ(notes, 1);
    const fs::path damaged = dir_.path() / "damaged";
    const std::string command = "tar -xzOf '" + (session_dir() / "bundle.tar.gz").string() +
                                "' journal.damaged > '" + damaged.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(damaged), set_aside);
    EXPECT_EQ(slurp(session_dir() / "journal.damaged"), set_aside);
    // Replay names the damage once, as what it is, not as a broken chain.
    Ran replayed = run({"replay", "--json", (session_dir() / "bundle.tar.gz").string()});
    ASSERT_EQ(replayed.code, 0) << replayed.out << replayed.err;
    const json report = json::parse(replayed.out);
    std::map<std::string, int> kinds;
    for (const json& signal : report.at("integrity")) {
      ++kinds[signal.value("kind", "")];
    }
    EXPECT_EQ(kinds["journal_damaged"], 1) << replayed.out;
    EXPECT_EQ(kinds["chain_break"] + kinds["seq_gap"] + kinds["journal_incomplete"], 0)
        << replayed.out;
    EXPECT_EQ(report.at("matches_bundle_summary"), true) << replayed.out;
  }
}

// Replay weighs what the journal set aside: the torn last line a SIGKILL leaves is a warning (a
// crash, not tampering), a flipped byte with records kept after it stays critical.
TEST_F(RecoveryE2e, ReplayWeighsATornTailAsAWarningAndDamageInTheMiddleAsCritical) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* severity;
  };
  const Case cases[] = {
      {"a torn tail", [](std::string& text) { text += R"({"seq":999,"prev":"0123)"; }, "warning"},
      {"a flipped byte in the middle",
       [](std::string& text) { text[text.find("sev-3\"") + 2] = 'h'; }, "critical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_session();
    for (int n = 0; n < 6; ++n) ASSERT_EQ(hook("sev-" + std::to_string(n)), 0);
    stop_recorder(SIGKILL);
    const fs::path journal = session_dir() / "journal.ndjson";
    std::string text = slurp(journal);
    c.damage(text);
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
    Ran again = run({"start", id_});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    expect_submitted();
    Ran replayed = run({"replay", "--json", (session_dir() / "bundle.tar.gz").string()});
    ASSERT_EQ(replayed.code, 0) << replayed.out << replayed.err;
    const json report = json::parse(replayed.out);
    std::vector<std::string> severities;
    for (const json& signal : report.at("integrity")) {
      if (signal.value("kind", "") == "journal_damaged") {
        severities.push_back(signal.value("severity", ""));
      }
    }
    EXPECT_EQ(severities, std::vector<std::string>{c.severity}) << replayed.out;
  }
}

// A record claiming a torn tail, chained on after records were taken out of the middle: a torn
// tail leaves no record missing, so replay still reports the damage as critical.
TEST_F(RecoveryE2e, AForgedTornTailRecordDoesNotExcuseMissingRecords) {
  start_session();
  for (int n = 0; n < 4; ++n) ASSERT_EQ(hook("forge-" + std::to_string(n)), 0);
  stop_recorder(SIGKILL);
  const fs::path journal = session_dir() / "journal.ndjson";
  std::string text;
  for (const std::string& line : e2e::lines_of(slurp(journal))) {
    if (line.find("\"forge-1\"") == std::string::npos) text += line + "\n";
  }
  const std::vector<schema::JournalRecord> kept = records_of(text);
  ASSERT_FALSE(kept.empty());
  schema::Envelope note = kept.back().envelope;
  note.source = "system";
  note.surface = schema::Surface::System;
  note.meta = json::object();
  note.payload = {{"kind", "session.health"},
                  {"data",
                   {{"observer", "journal"},
                    {"status", "degraded"},
                    {"detail", "set aside 1 line(s): line 9 (a torn last line, 20 bytes)"},
                    {"torn_tail", true}}}};
  std::string line;
  (void)schema::JournalRecord::create(kept.back().hash, kept.back().seq + 1, std::move(note), line);
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << text << line << "\n";
  fs::remove(session_dir() / "intake.ndjson");  // it would give the hook again
  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  expect_submitted();
  ASSERT_EQ(nonces(bundle_journal()).count("forge-1"), 0u);
  Ran replayed = run({"replay", "--json", (session_dir() / "bundle.tar.gz").string()});
  ASSERT_EQ(replayed.code, 0) << replayed.out << replayed.err;
  const json report = json::parse(replayed.out);
  bool critical = false;
  for (const json& signal : report.at("integrity")) {
    critical = critical || signal.value("severity", "") == "critical";
  }
  EXPECT_TRUE(critical) << replayed.out;
}

// A journal cut at a line end while no recorder runs reads as a shorter valid one: the head the
// recorder had published tells the records were there, and replay reports them lost.
TEST_F(RecoveryE2e, AJournalCutAtALineEndWhileNoRecorderRanIsReportedLost) {
  start_session();
  for (int n = 0; n < 3; ++n) ASSERT_EQ(hook("cut-" + std::to_string(n)), 0);
  const std::uint64_t last = live_journal().back().seq;
  ASSERT_TRUE(eventually([&] {
    auto status = recorder::read_daemon_status(session_dir());
    return status && status->head_seq >= last;
  }));
  stop_recorder(SIGKILL);
  const fs::path journal = session_dir() / "journal.ndjson";
  std::string text;
  std::uint64_t kept_seq = 0;
  for (const std::string& line : e2e::lines_of(slurp(journal))) {
    text += line + "\n";
    kept_seq += 1;
    if (line.find("\"cut-0\"") != std::string::npos) break;
  }
  ASSERT_LT(kept_seq, last);
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
  fs::remove(session_dir() / "intake.ndjson");  // it would give the hooks again
  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  ASSERT_EQ(hook("cut-after"), 0);
  expect_submitted();
  Ran replayed = run({"replay", "--json", (session_dir() / "bundle.tar.gz").string()});
  ASSERT_EQ(replayed.code, 0) << replayed.out << replayed.err;
  const json report = json::parse(replayed.out);
  std::vector<std::string> lost;
  for (const json& signal : report.at("integrity")) {
    if (signal.value("kind", "") == "records_lost") {
      EXPECT_EQ(signal.value("severity", ""), "critical") << replayed.out;
      lost.push_back(signal.value("detail", ""));
    }
  }
  EXPECT_EQ(
      lost,
      std::vector<std::string>{"the journal ends at record " + std::to_string(kept_seq) +
                               " where the recorder had published record " + std::to_string(last) +
                               " as its head: " + std::to_string(last - kept_seq) +
                               " record(s) were lost while no recorder ran"})
      << replayed.out;
}

// The lines a repair set aside waiting in journal.damaged.pending after a crash, with a flipped
// byte in the length it begins with: the session still starts and submits, the lines reach
// journal.damaged, and what that file held before stays whole.
TEST_F(RecoveryE2e, AFlippedByteInTheSetAsideLinesOfACrashedRepairLosesNothing) {
  const std::string earlier = std::string(100, 'A') + "\n";
  const std::string lines = "a line set aside\n";
  const std::pair<const char*, std::string> cases[] = {
      {"a length that is no number", "1x1\n"},
      {"a shorter length", "5\n"},
  };
  for (const auto& [name, length] : cases) {
    SCOPED_TRACE(name);
    start_session();
    ASSERT_EQ(hook("pending-0"), 0);
    stop_recorder(SIGKILL);
    std::ofstream(session_dir() / "journal.damaged", std::ios::binary) << earlier;
    std::ofstream(session_dir() / "journal.damaged.pending", std::ios::binary) << length << lines;
    Ran again = run({"start", id_});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    expect_submitted();
    const std::string kept = slurp(session_dir() / "journal.damaged");
    EXPECT_EQ(kept.substr(0, earlier.size()), earlier);
    EXPECT_TRUE(kept.ends_with(lines)) << kept;
    EXPECT_FALSE(fs::exists(session_dir() / "journal.damaged.pending"));
  }
}

// The data home, spool folder included, on a small file system that fills up during a burst of
// hooks: they all exit 0, and `submit` says the disk is full. Once there is room again the next
// `submit` finishes, and the bundle's journal holds one "disk" health record giving the span and
// counting at least every hook line that is not in it.
TEST_F(RecoveryE2e, AFullDiskIsRecordedWithItsSpanAndTheLinesItCost) {
  if (!mount_small_data_home())
    GTEST_SKIP() << "mounting a size-limited tmpfs is not permitted here";

  start_session();
  ASSERT_EQ(hook("before"), 0);
  {
    std::ofstream filler(data_ / "filler", std::ios::binary);
    const std::string block(1 << 16, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  constexpr int kHooks = 200;
  std::vector<std::thread> senders;
  std::atomic<int> exited_zero{0};
  for (int p = 0; p < 8; ++p) {
    senders.emplace_back([&, p] {
      for (int i = 0; i < kHooks / 8; ++i) {
        if (hook("full-" + std::to_string(p * (kHooks / 8) + i)) == 0) ++exited_zero;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(exited_zero.load(), kHooks);
  Ran failed = run({"submit"});
  EXPECT_NE(failed.code, 0) << failed.out << failed.err;
  EXPECT_NE((failed.out + failed.err).find("full"), std::string::npos) << failed.out << failed.err;
  EXPECT_EQ((failed.out + failed.err).find("ended without answering"), std::string::npos)
      << failed.out << failed.err;
  ASSERT_TRUE(eventually([&] { return !listening(); }, 60s));

  fs::remove(data_ / "filler");
  expect_submitted();
  const std::vector<schema::JournalRecord> records = bundle_journal();
  const std::vector<int> counts = count_nonces(bundle_journal_file(), "full", kHooks);
  int missing = 0;
  for (int c : counts) missing += c == 0;
  std::vector<std::string> details;
  for (const auto& r : records) {
    const json& p = r.envelope.payload;
    if (r.envelope.source == "system" && p.value("kind", "") == "session.health" &&
        p["data"].value("observer", "") == "disk") {
      EXPECT_EQ(p["data"].value("status", ""), "degraded");
      details.push_back(p["data"].value("detail", ""));
    }
  }
  ASSERT_FALSE(details.empty()) << "no disk health record; " << missing << " hooks missing";
  long long counted = 0;
  for (const std::string& d : details) {
    EXPECT_EQ(d.find("the disk was full from "), 0u) << d;
    EXPECT_NE(d.find(" to "), std::string::npos) << d;
    const std::size_t at = d.find("at least ");
    ASSERT_NE(at, std::string::npos) << d;
    counted += std::atoll(d.c_str() + at + 9);
  }
  EXPECT_GE(counted, missing);
  // Replay reports the span.
  Ran replayed = run({"replay", "--json", (session_dir() / "bundle.tar.gz").string()});
  ASSERT_EQ(replayed.code, 0) << replayed.out << replayed.err;
  const json report = json::parse(replayed.out);
  std::size_t spans = 0;
  for (const json& signal : report.at("integrity"))
    spans += signal.value("kind", "") == "disk_full";
  EXPECT_EQ(spans, details.size()) << replayed.out;
}

// A folder git cannot add beside the candidate's files: the final snapshot commits the files,
// and submit names what it left out.
TEST_F(RecoveryE2e, APathGitCannotAddIsLeftOutOfTheFinalSnapshotAndNamed) {
  start_session(kRequiredShellManifest + "[[observer]]\nid = \"workspace\"\n");
  std::ofstream(workspace_ / "a.txt") << "one\n";
  fs::create_directories(workspace_ / "lib");
  std::ofstream(workspace_ / "lib" / "b.txt") << "two\n";
  fs::create_directories(workspace_ / "nested");
  ASSERT_EQ(std::system(("git init -q '" + (workspace_ / "nested").string() + "'").c_str()), 0);
  std::ofstream(workspace_ / "nested" / "inner.txt") << "three\n";

  Ran r = run({"submit"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the final snapshot left out 1 path git could not add: nested"),
            std::string::npos)
      << r.out;
  const fs::path clone = dir_.path() / "clone";
  ASSERT_EQ(std::system(("git clone -q '" + (session_dir() / "snapshot.bundle").string() + "' '" +
                         clone.string() + "' 2>/dev/null")
                            .c_str()),
            0);
  EXPECT_EQ(slurp(clone / "a.txt"), "one\n");
  EXPECT_EQ(slurp(clone / "lib" / "b.txt"), "two\n");
  EXPECT_FALSE(fs::exists(clone / "nested"));
  bool named = false;
  for (const auto& rec : bundle_journal()) {
    const json& p = rec.envelope.payload;
    named = named || (p.is_object() && p.value("type", "") == "snapshot" &&
                      p.value("reason", "") == "final" &&
                      p.value("left_out", json::array()) == json::array({"nested"}));
  }
  EXPECT_TRUE(named);
}

// A file written while the recorder was down is journalled as a change when it starts again.
TEST_F(RecoveryE2e, AChangeMadeWhileTheRecorderWasDownIsJournalled) {
  start_session(kRequiredShellManifest + "[[observer]]\nid = \"workspace\"\n");
  std::ofstream(workspace_ / "a.txt") << "before\n";
  const auto changed = [&](const std::vector<schema::JournalRecord>& records,
                           const std::string& path, const std::string& op) {
    for (const auto& rec : records) {
      const json& p = rec.envelope.payload;
      if (rec.envelope.source == "workspace" && p.is_object() &&
          p.value("type", "") == "fs_change" && p.value("path", "") == path &&
          p.value("op", "") == op) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return changed(live_journal(), "a.txt", "create"); }))
      << slurp(session_dir() / "daemon.log");
  // The watcher keeps what it saw once the change is journalled.
  ASSERT_TRUE(eventually([&] {
    return slurp(session_dir() / "workspace-index.ndjson").find("\"a.txt\"") != std::string::npos;
  }));
  stop_recorder(SIGKILL);
  std::ofstream(workspace_ / "b.txt") << "while down\n";
  std::ofstream(workspace_ / "a.txt") << "changed while down\n";

  Ran again = run({"start", id_});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  expect_submitted();
  const std::vector<schema::JournalRecord> records = bundle_journal();
  EXPECT_TRUE(changed(records, "b.txt", "create"));
  EXPECT_TRUE(changed(records, "a.txt", "modify"));
}

// The watcher's kept state garbled or cut while the recorder was down (in a line, or at the end
// of the line before the deleted file's): the workspace is compared with the shadow
// repository's last snapshot instead, so a file edited, one deleted, one created and one moved
// in with an old time meanwhile are all journalled.
TEST_F(RecoveryE2e, AnUnreadableWatcherStateFallsBackToTheLastSnapshot) {
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>>
      damages = {
          {"garbled", [](const std::string& kept) { return "{\"path\": 7,\n" + kept; }},
          {"cut", [](const std::string& kept) { return kept.substr(0, kept.size() - 5); }},
          {"cut at a line end",
           [](const std::string& kept) {
             const std::size_t line = kept.rfind('\n', kept.find("\"deleted.txt\""));
             return kept.substr(0, line == std::string::npos ? 0 : line + 1);
           }},
      };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    work_ = dir_.path() / ("work-" + name);
    fs::create_directories(work_);
    start_session(kRequiredShellManifest +
                  "[[observer]]\nid = \"workspace\"\n[observer.config]\nsnapshot_every = 1\n");
    std::ofstream(workspace_ / "edited.txt") << "before\n";
    std::ofstream(workspace_ / "deleted.txt") << "soon gone\n";
    const fs::path shadow = session_dir() / "shadow.git";
    const fs::path index = session_dir() / "workspace-index.ndjson";
    // Both files are in a snapshot and in the kept state.
    ASSERT_TRUE(eventually([&] {
      return std::system(("git --git-dir='" + shadow.string() +
                          "' cat-file -e HEAD:deleted.txt 2>/dev/null")
                             .c_str()) == 0 &&
             slurp(index).find("\"deleted.txt\"") != std::string::npos;
    })) << slurp(session_dir() / "daemon.log");
    stop_recorder(SIGKILL);
    const std::string damaged = damage(slurp(index));
    std::ofstream(index, std::ios::trunc) << damaged;
    std::ofstream(workspace_ / "edited.txt") << "changed while down\n";
    fs::remove(workspace_ / "deleted.txt");
    std::ofstream(workspace_ / "created.txt") << "new while down\n";
    // Moved in (or unpacked, or copied with its time): older than every snapshot.
    std::ofstream(workspace_ / "moved-in.txt") << "from elsewhere\n";
    fs::last_write_time(workspace_ / "moved-in.txt",
                        fs::last_write_time(workspace_ / "created.txt") - std::chrono::hours(24));

    Ran again = run({"start", id_});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    expect_submitted();
    std::set<std::pair<std::string, std::string>> seen;
    std::string said;  // the workspace's degraded health records, one a line
    for (const auto& rec : bundle_journal()) {
      const json& p = rec.envelope.payload;
      if (rec.envelope.source == "workspace" && p.is_object() &&
          p.value("type", "") == "fs_change") {
        seen.insert({p.value("path", ""), p.value("op", "")});
      }
      if (p.is_object() && p.value("kind", "") == "session.health" &&
          p["data"].value("observer", "") == "workspace" &&
          p["data"].value("status", "") == "degraded") {
        said += p["data"].value("detail", "") + "\n";
      }
    }
    // What the comparison cannot see (a file made after the snapshot and gone by the start) is
    // said to be possibly missed.
    EXPECT_NE(said.find("changes between it and the stop may be missed"), std::string::npos)
        << said;
    for (const auto& change :
         std::vector<std::pair<std::string, std::string>>{{"edited.txt", "modify"},
                                                          {"deleted.txt", "delete"},
                                                          {"created.txt", "create"},
                                                          {"moved-in.txt", "create"}}) {
      EXPECT_EQ(seen.count(change), 1u) << change.first << " " << change.second << "\n"
                                        << slurp(session_dir() / "daemon.log");
    }
  }
}

}  // namespace
}  // namespace recovery_e2e_test
}  // namespace vq
