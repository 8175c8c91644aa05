// The built program through the ends of a session that race or come at odd moments: a submit
// of a session whose start was stopped in its self-test, two finishes at once, a second start
// on one workspace, hooks that fire while `submit` ends the session, a restart with the clock
// set forward past the time limit or back by a day, and what a killed start leaves behind for
// `cleanup`. Sessions are local ones, started with the real `start` and ended with the real
// `submit`; what counts is the state, the journal in the bundle and what the commands print.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "ipc/transport.hpp"
#include "local_home.hpp"
#include "schema/journal_record.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"

namespace vq {
namespace lifecycle_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Ran;
using e2e::slurp;
using nlohmann::json;
using session::SessionPhase;

const std::string kLifecycleManifest =
    "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"90m\"\nbrief = \"Count words.\"\n"
    "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
    "[[observer]]\nid = \"shell\"\nrequired = true\n";

// The receipt a command printed ("Receipt: {receipt}"); empty without one.
std::string receipt_of(const std::string& out) {
  std::smatch m;
  static const std::regex kReceipt("Receipt: (\\S+)");
  return std::regex_search(out, m, kReceipt) ? m[1].str() : std::string();
}

class LifecycleE2e : public e2e::LocalHomeE2e {
 protected:
  void SetUp() override {
    LocalHomeE2e::SetUp();
    manifest_ = dir_.path() / "m.toml";
    std::ofstream(manifest_) << kLifecycleManifest;
  }

  fs::path session_dir(const std::string& id) const {
    return session::paths::session_dir(home(), id);
  }

  // `start` of the manifest in `work`, with `extra` in its environment.
  Ran start_in(const fs::path& work, const std::map<std::string, std::string>& extra = {}) {
    return run({"start", manifest_.string(), "--yes", "--dir", work.string()}, {}, with_env(extra));
  }
  std::string started(const fs::path& work) {
    Ran r = start_in(work);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return current();
  }

  std::map<std::string, std::string> with_env(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env = env_;
    env.insert(extra.begin(), extra.end());
    return env;
  }

  // The environment of a program whose wall clock is `secs` off.
  std::map<std::string, std::string> clock_shifted(long long secs) {
    const fs::path shim = e2e::vantorque_binary().parent_path() / "libvq-clock-shift.so";
    EXPECT_TRUE(fs::exists(shim)) << shim;
    return with_env(
        {{"LD_PRELOAD", shim.string()}, {"VQ_TEST_CLOCK_SHIFT_SECS", std::to_string(secs)}});
  }

  // A command started now; wait_and_read gives its outcome.
  struct Running {
    pid_t pid;
    fs::path out, err;
  };
  Running launch(const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> words = {fs::absolute(e2e::vantorque_binary()).string()};
    words.insert(words.end(), args.begin(), args.end());
    const fs::path in = dir_.path() / (tag + ".in");
    std::ofstream(in).flush();
    Running r{-1, dir_.path() / (tag + ".out"), dir_.path() / (tag + ".err")};
    r.pid = e2e::spawn(words, e2e::env_entries(env_), {.in = in, .out = r.out, .err = r.err});
    EXPECT_GT(r.pid, 0);
    return r;
  }
  static Ran finished(const Running& r) { return e2e::wait_and_read(r.pid, r.out, r.err); }

  pid_t recorder_pid(const std::string& id) const {
    auto text = slurp(session_dir(id) / "daemon.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  void stop_recorder(const std::string& id) {
    const pid_t pid = recorder_pid(id);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_TRUE(e2e::wait_for([&] { return ::kill(pid, 0) != 0; }, 60s));
  }

  // `vantorque hook shell` with the nonce: its exit code.
  std::optional<int> hook(const std::string& id, const std::string& nonce) {
    const pid_t pid = e2e::spawn(
        {e2e::vantorque_binary().string(), "hook", "shell",
         json{{"type", "command"}, {"nonce", nonce}}.dump(), "--session", id},
        {"HOME=" + user_home_.string(), "PATH=/usr/bin:/bin", "VANTORQUE_HOME=" + data_.string()});
    if (pid <= 0) return std::nullopt;
    return e2e::wait_exit(pid, 120s);
  }

  // The records of the journal in the session's bundle.
  std::vector<schema::JournalRecord> bundle_journal(const std::string& id) {
    const fs::path out = dir_.path() / (id + "-journal.ndjson");
    const std::string command = "tar -xzOf '" + (session_dir(id) / "bundle.tar.gz").string() +
                                "' journal.ndjson > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<schema::JournalRecord> records;
    for (const std::string& line : e2e::lines_of(slurp(out))) {
      auto r = schema::JournalRecord::from_json_text(line);
      EXPECT_TRUE(r.ok()) << line;
      if (r.ok()) records.push_back(std::move(*r));
    }
    return records;
  }
  json bundle_summary(const std::string& id) {
    const std::string command =
        "tar -xzOf '" + (session_dir(id) / "bundle.tar.gz").string() + "' summary.json";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
      ::pclose(p);
    }
    return json::parse(text, nullptr, false);
  }

  static int count_kind(const std::vector<schema::JournalRecord>& records, std::string_view kind) {
    int n = 0;
    for (const auto& r : records) {
      const json& p = r.envelope.payload;
      n += r.envelope.source == "system" && p.is_object() && p.value("kind", "") == kind;
    }
    return n;
  }
  static std::multiset<std::string> nonces(const std::vector<schema::JournalRecord>& records) {
    std::multiset<std::string> seen;
    for (const auto& r : records) {
      const json& p = r.envelope.payload;
      if (r.envelope.source == "shell" && p.is_object() && p.contains("nonce")) {
        seen.insert(p["nonce"].get<std::string>());
      }
    }
    return seen;
  }

  fs::path manifest_;
};

// A start stopped in its self-test leaves the session armed with its recorder running. Its
// submit finishes it for good: the phase ends cleaned, and a later start is refused because
// the session ended, instead of recording after its end.
TEST_F(LifecycleE2e, ASessionSubmittedWhileArmedStaysEnded) {
  const std::string id = started(work_);
  ASSERT_FALSE(id.empty());
  // What the stopped start leaves: the phase it had reached, with its recorder running.
  session::SessionRecord r = record(id);
  r.phase = SessionPhase::Armed;
  ASSERT_TRUE(r.save(session::paths::state_file(home(), id)));

  Ran submit = run({"submit"});
  ASSERT_EQ(submit.code, 0) << submit.out << submit.err;
  EXPECT_NE(submit.out.find("Session " + id + " submitted."), std::string::npos) << submit.out;
  EXPECT_EQ(record(id).phase, SessionPhase::Cleaned);

  Ran again = run({"start", id});
  EXPECT_NE(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.err.find("has already ended (cleaned)"), std::string::npos) << again.err;
  EXPECT_FALSE(ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home(), id)}));
  EXPECT_EQ(count_kind(bundle_journal(id), "session.end"), 1);
}

// Two finishes at once: one delivers the session, the other waits for it and reports the same
// receipt as already submitted. The session ends once.
TEST_F(LifecycleE2e, TwoFinishesAtOnceDeliverTheSessionOnce) {
  const std::vector<std::vector<std::string>> seconds = {{"submit"}, {"abort", "--upload"}};
  int round = 0;
  for (const auto& second : seconds) {
    SCOPED_TRACE("submit racing " + second[0]);
    const std::string id = started(work_ / std::to_string(round++));
    ASSERT_FALSE(id.empty());
    for (int n = 0; n < 3; ++n) ASSERT_EQ(hook(id, "before-" + std::to_string(n)), 0);

    std::vector<std::string> first_args = {"submit", "--session", id};
    std::vector<std::string> second_args = second;
    second_args.insert(second_args.end(), {"--session", id});
    Running a = launch(first_args, "a"), b = launch(second_args, "b");
    const Ran ra = finished(a), rb = finished(b);
    ASSERT_EQ(ra.code, 0) << ra.out << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.out << rb.err;

    const std::string both = ra.out + rb.out;
    const auto count = [&](const std::string& text) {
      std::size_t n = 0;
      for (std::size_t at = both.find(text); at != std::string::npos; at = both.find(text, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count("Session " + id + " submitted.") + count("Session " + id + " stopped and"), 1u)
        << both;
    EXPECT_EQ(count("was already submitted"), 1u) << both;
    const std::string receipt = receipt_of(ra.out);
    EXPECT_FALSE(receipt.empty()) << ra.out;
    EXPECT_EQ(receipt_of(rb.out), receipt) << rb.out;
    EXPECT_EQ(record(id).receipt.value_or(""), receipt);
    EXPECT_EQ(record(id).phase, SessionPhase::Cleaned);

    const auto journal = bundle_journal(id);
    EXPECT_EQ(count_kind(journal, "session.end"), 1);
    EXPECT_EQ(nonces(journal).size(), 3u);
  }
}

// Two `start <id>` at once after the recorder was killed: one brings the recorder up, the other
// sees that recorder come up and reports it. Both say the session records, and no observer that
// answered is marked as failing its self-test.
TEST_F(LifecycleE2e, TwoRestartsAtOnceBothReportTheSessionRecording) {
  const std::string id = started(work_);
  ASSERT_FALSE(id.empty());
  const pid_t killed = recorder_pid(id);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(e2e::wait_for([&] { return ::kill(killed, 0) != 0; }, 60s));

  Running a = launch({"start", id}, "a"), b = launch({"start", id}, "b");
  const Ran ra = finished(a), rb = finished(b);
  for (const Ran* r : {&ra, &rb}) {
    EXPECT_EQ(r->code, 0) << r->out << r->err;
    EXPECT_NE(r->out.find("Recording."), std::string::npos) << r->out << r->err;
  }
  const session::SessionRecord rec = record(id);
  EXPECT_EQ(rec.phase, SessionPhase::Recording);
  for (const session::ObserverState& o : rec.observers) {
    EXPECT_EQ(o.status, session::ObserverStatus::Armed) << o.id << " " << o.detail.value_or("");
  }
  EXPECT_TRUE(ipc::is_listening(ipc::Endpoint{session::paths::control_endpoint(home(), id)}));
  Ran submitted = run({"submit", "--session", id});
  ASSERT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  for (const auto& r : bundle_journal(id)) {
    const json& p = r.envelope.payload;
    if (r.envelope.source != "system" || !p.is_object() || p.value("kind", "") != "session.health")
      continue;
    EXPECT_NE(p["data"].value("status", ""), "degraded") << p.dump();
  }
}

// A second start of the manifest in the same folder, after the first or racing it: one session
// records there, and the other start is refused, naming it. Nothing of the refused one stays
// current or armed.
TEST_F(LifecycleE2e, ASecondStartOnOneWorkspaceIsRefusedNamingTheFirst) {
  const std::string first = started(work_);
  ASSERT_FALSE(first.empty());
  Ran second = start_in(work_);
  EXPECT_EQ(second.code, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("Session " + first + " is already recording in"), std::string::npos)
      << second.err;
  EXPECT_EQ(current(), first);
  EXPECT_EQ(session::paths::list_sessions(home()), std::vector<std::string>{first});

  // Two at once in a fresh folder.
  const fs::path other = work_ / "raced";
  Running a = launch({"start", manifest_.string(), "--yes", "--dir", other.string()}, "a");
  Running b = launch({"start", manifest_.string(), "--yes", "--dir", other.string()}, "b");
  const Ran ra = finished(a), rb = finished(b);
  ASSERT_EQ((ra.code == 0) + (rb.code == 0), 1) << ra.out << ra.err << rb.out << rb.err;
  const Ran& refused = ra.code == 0 ? rb : ra;
  std::vector<std::string> recording;
  for (const std::string& id : session::paths::list_sessions(home())) {
    const SessionPhase phase = record(id).phase;
    if (id != first && phase >= SessionPhase::Armed) recording.push_back(id);
  }
  ASSERT_EQ(recording.size(), 1u);
  EXPECT_NE(refused.err.find("Session " + recording[0] + " is already recording in"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(current(), recording[0]);
}

// `submit` while 64 hook processes fire one after another: every hook that was done before the
// receipt was shown is in the bundle, once, or counted as come after the end.
TEST_F(LifecycleE2e, HooksDoneBeforeTheReceiptAreInTheBundleOrCounted) {
  const std::string id = started(work_);
  ASSERT_FALSE(id.empty());
  constexpr int kHooks = 64;
  std::vector<Clock::time_point> done(kHooks, Clock::time_point::max());
  std::atomic<bool> exited_ok{true};
  std::thread burst([&] {
    std::vector<std::thread> running;
    for (int n = 0; n < kHooks; ++n) {
      running.emplace_back([&, n] {
        if (hook(id, "burst-" + std::to_string(n)) != 0) exited_ok = false;
        done[n] = Clock::now();
      });
      std::this_thread::sleep_for(15ms);
    }
    for (auto& t : running) t.join();
  });
  std::this_thread::sleep_for(100ms);
  // The receipt is the first thing submit writes to its standard output: the last look that
  // still found it empty was before the receipt was shown.
  Running running = launch({"submit"}, "submit");
  Clock::time_point shown = Clock::now();
  for (;;) {
    const Clock::time_point look = Clock::now();
    std::error_code ec;
    siginfo_t info{};
    const bool ended =
        waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0;
    if (fs::file_size(running.out, ec) > 0 || ended) break;
    shown = look;
    std::this_thread::sleep_for(1ms);
  }
  Ran submit = finished(running);
  burst.join();
  ASSERT_EQ(submit.code, 0) << submit.out << submit.err;
  EXPECT_TRUE(exited_ok);

  const std::multiset<std::string> in_bundle = nonces(bundle_journal(id));
  int missing = 0;
  for (int n = 0; n < kHooks; ++n) {
    const std::string nonce = "burst-" + std::to_string(n);
    EXPECT_LE(in_bundle.count(nonce), 1u) << nonce;
    if (done[n] < shown && in_bundle.count(nonce) == 0) ++missing;
  }
  // Counted as come after the end, or as arrived after the bundle was written (stamped before
  // the end, spooled after the last drain), and then kept.
  int counted = 0;
  static const std::regex kLate(
      "(\\d+) observed line\\(s\\) (came after the session ended|arrived after the bundle was "
      "written)");
  for (std::sregex_iterator m(submit.out.begin(), submit.out.end(), kLate), end; m != end; ++m) {
    counted += std::stoi((*m)[1].str());
  }
  EXPECT_LE(missing, counted) << submit.out;
}

// A recorder started again with the clock two hours ahead finds the 90-minute limit past and
// ends the session; `start` says that it ended and why, not that it could not start.
TEST_F(LifecycleE2e, ARestartPastTheTimeLimitSaysTheSessionEnded) {
  const std::string id = started(work_);
  ASSERT_FALSE(id.empty());
  stop_recorder(id);

  Ran again = run({"start", id}, {}, clock_shifted(2 * 3600));
  EXPECT_NE(again.code, 0);
  const std::string said = again.out + again.err;
  EXPECT_NE(said.find("Session " + id + " has ended: its time limit ran out."), std::string::npos)
      << said;
  EXPECT_EQ(said.find("could not be started"), std::string::npos) << said;
  EXPECT_EQ(said.find("Self-test failed"), std::string::npos) << said;
  EXPECT_EQ(record(id).end_reason.value_or(""), "time_limit");
}

// A session whose recorder was down past its time limit ended at its deadline: submitted two
// hours later, its duration is within the limit.
TEST_F(LifecycleE2e, ASubmitLongPastTheTimeLimitEndsTheSessionAtItsDeadline) {
  const std::string id = started(work_);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(hook(id, "before"), 0);
  stop_recorder(id);

  Ran submit = run({"submit"}, {}, clock_shifted(2 * 3600));
  ASSERT_EQ(submit.code, 0) << submit.out << submit.err;
  EXPECT_EQ(record(id).end_reason.value_or(""), "time_limit");
  const json summary = bundle_summary(id);
  ASSERT_TRUE(summary.is_object());
  ASSERT_TRUE(summary["duration_secs"].is_number_unsigned()) << summary.dump();
  EXPECT_LE(summary["duration_secs"].get<std::uint64_t>(), 90u * 60) << summary.dump();
}

// A recorder started again with the clock a day behind passes its self-test, and the session's
// duration is still known: its times never go back before what it recorded earlier.
TEST_F(LifecycleE2e, ARestartWithTheClockSetBackKeepsItsSelfTestAndDuration) {
  const std::string id = started(work_);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(hook(id, "before"), 0);
  stop_recorder(id);

  const auto behind = clock_shifted(-86400);
  Ran again = run({"start", id}, {}, behind);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(record(id).phase, SessionPhase::Recording);
  Ran submit = run({"submit"}, {}, behind);
  ASSERT_EQ(submit.code, 0) << submit.out << submit.err;

  const json summary = bundle_summary(id);
  ASSERT_TRUE(summary.is_object());
  ASSERT_TRUE(summary["duration_secs"].is_number_unsigned()) << summary.dump();
  EXPECT_LT(summary["duration_secs"].get<std::uint64_t>(), 3600u) << summary.dump();
}

// What a killed start leaves: temporary files of interrupted atomic writes beside the files it
// changes, and session folders holding only a temporary record. `cleanup` removes the first,
// restores a record that was written whole and removes a folder whose record was not; it says
// what it did, and leaves a look-alike of the candidate's alone.
TEST_F(LifecycleE2e, CleanupSettlesWhatAKilledStartLeft) {
  const std::string id = started(work_);
  ASSERT_FALSE(id.empty());
  const fs::path workspace = record(id).workspace.value_or(fs::path());
  ASSERT_EQ(run({"submit"}).code, 0);
  // 999999999 is past every system's largest process id: the writer is gone.
  fs::create_directories(workspace / ".claude");
  const fs::path stale = workspace / ".claude" / "settings.local.json.vqtmp999999999-0";
  const fs::path store_stale = session_dir(id) / "state.json.tmp999999999-2";
  const fs::path mine = workspace / ".claude" / "notes.vqtmp-draft";
  for (const fs::path& p : {stale, store_stale, mine}) std::ofstream(p) << "{\"hooks\":{}}";

  const std::string torn_id = "ses_local_0123456789ab", whole_id = "ses_local_ba9876543210";
  fs::create_directories(session_dir(torn_id));
  std::ofstream(session_dir(torn_id) / "state.json.tmp999999999-0") << "{\"session\": \"ses_lo";
  fs::create_directories(session_dir(whole_id));
  session::SessionRecord whole = session::SessionRecord::create(whole_id, {}, "/opt/vq");
  ASSERT_TRUE(whole.save(session_dir(whole_id) / "state.json.tmp999999999-0"));
  ASSERT_EQ(run({"start", whole_id}).code, 4);

  Ran r = run({"cleanup"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(id + ": removed 2 temporary files that an interrupted write left"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(torn_id + ": removed the session folder that an interrupted start left "
                                 "half-made"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(whole_id + ": restored the record"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(store_stale));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(session_dir(torn_id)));
  EXPECT_EQ(record(whole_id).session, whole_id);
  Ran status = run({"status", "--session", whole_id});
  EXPECT_EQ(status.code, 0) << status.out << status.err;
}

}  // namespace
}  // namespace lifecycle_e2e_test
}  // namespace vq
