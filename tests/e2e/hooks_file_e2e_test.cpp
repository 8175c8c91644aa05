// An AI tool's hooks file as the built program meets it at a start: one it cannot read (a
// byte-order mark, comments, a trailing comma) on a first start and on a restart, whose failure
// the journal holds and replay reports; and one that no longer runs the hook, whose self-test an
// earlier canary left in the spool does not pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "ipc/transport.hpp"
#include "local_home.hpp"
#include "recorder/status/status.hpp"
#include "recorders.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/fake_agent.hpp"

namespace vq {
namespace hooks_file_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Ran;
using e2e::slurp;
using nlohmann::json;

const std::string kManifest =
    "schema = 1\nsession = \"hooks\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"90m\"\nbrief = \"Count words.\"\n"
    "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
    "[[observer]]\nid = \"claude-code\"\n";

class HooksFileE2e : public e2e::LocalHomeE2e {
 protected:
  void SetUp() override {
    LocalHomeE2e::SetUp();
    bin_ = testkit::install_fake_agents(dir_.path() / "bin");
    env_["PATH"] = bin_.string() + ":/usr/bin:/bin";
    std::ofstream(manifest()) << kManifest;
  }

  fs::path manifest() const { return dir_.path() / "m.toml"; }
  fs::path task() const { return work_ / "task"; }
  fs::path hooks() const { return task() / ".claude" / "settings.local.json"; }
  fs::path session_dir() const { return session::paths::session_dir(home(), id_); }

  Ran start_first() {
    Ran r = run({"start", manifest().string(), "--yes", "--dir", work_.string()});
    id_ = current();
    return r;
  }

  // SIGKILL to the session's recorder; gone once its pipe no longer listens.
  void kill_recorder() {
    auto status = recorder::read_daemon_status(session_dir());
    ASSERT_TRUE(status);
    ASSERT_EQ(::kill(static_cast<pid_t>(status->pid), SIGKILL), 0);
    const ipc::Endpoint pipe{session::paths::control_endpoint(home(), id_)};
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (ipc::is_listening(pipe) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(ipc::is_listening(pipe));
  }

  // Submits the session: its bundle's path.
  fs::path submitted() {
    Ran r = run({"submit"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return record(id_).bundle.value_or(session::BundleRef{}).path;
  }

  // Replay's integrity signals of the bundle.
  std::vector<json> signals(const fs::path& bundle) {
    Ran replayed = run({"replay", "--json", bundle.string()});
    EXPECT_EQ(replayed.code, 0) << replayed.out << replayed.err;
    if (replayed.code != 0) return {};
    return json::parse(replayed.out).at("integrity").get<std::vector<json>>();
  }

  // The records of the bundle's journal.
  std::vector<json> bundle_journal(const fs::path& bundle) {
    const fs::path out = dir_.path() / "journal.ndjson";
    const std::string command =
        "tar -xzOf '" + bundle.string() + "' journal.ndjson > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<json> records;
    for (const std::string& line : e2e::lines_of(slurp(out)))
      if (!line.empty()) records.push_back(json::parse(line));
    return records;
  }

  // Replay names the AI tool whose hooks could not be installed, at warning.
  void expect_install_failure_reported(const fs::path& bundle) {
    const std::vector<json> found = signals(bundle);
    bool named = false;
    for (const json& s : found) {
      const std::string detail = s.value("detail", "");
      if (s.value("kind", "") == "observer_down" && detail.find("Claude Code") == 0 &&
          detail.find("install failed") != std::string::npos) {
        named = true;
        EXPECT_EQ(s.value("severity", ""), "warning") << s.dump();
      }
    }
    EXPECT_TRUE(named) << json(found).dump();
  }

  fs::path bin_;
  std::string id_;
};

// A task repository that ships the tool's hooks file in a form its install cannot merge: the
// start goes on without the tool, and replay says so, however early in the session it failed.
TEST_F(HooksFileE2e, AHooksFileTheInstallCannotReadIsReportedByReplay) {
  const std::map<std::string, std::string> shapes = {
      {"a byte-order mark", "\xEF\xBB\xBF{}\n"},
      {"a comment", "// the team's settings\n{}\n"},
      {"a trailing comma", "{\"permissions\": {},}\n"},
  };
  for (const auto& [shape, text] : shapes) {
    SCOPED_TRACE(shape);
    e2e::kill_recorders(home());
    fs::remove_all(task());
    fs::remove_all(data_);
    fs::create_directories(hooks().parent_path());
    std::ofstream(hooks(), std::ios::binary) << text;
    Ran first = start_first();
    ASSERT_FALSE(id_.empty()) << first.out << first.err;
    const session::ObserverState* claude = record(id_).observer("claude-code");
    ASSERT_NE(claude, nullptr);
    EXPECT_EQ(claude->status, session::ObserverStatus::Failed) << first.out << first.err;
    expect_install_failure_reported(submitted());
  }
}

// After a crash and `cleanup`, the hooks file turned unreadable: the restart's failed install is
// in the journal, and replay reports it as it does for a first start.
TEST_F(HooksFileE2e, ARestartWhoseInstallFailsJournalsItAndReplayReportsIt) {
  Ran first = start_first();
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  kill_recorder();
  Ran cleaned = run({"cleanup"});
  ASSERT_EQ(cleaned.code, 0) << cleaned.out << cleaned.err;
  fs::create_directories(hooks().parent_path());
  std::ofstream(hooks(), std::ios::binary) << "\xEF\xBB\xBF{}\n";

  Ran again = run({"start", id_});
  EXPECT_NE(again.out.find("install failed"), std::string::npos) << again.out << again.err;
  const fs::path bundle = submitted();
  bool journalled = false;
  for (const json& r : bundle_journal(bundle)) {
    const json& p = r["envelope"]["payload"];
    journalled = journalled || (p.is_object() && p.value("kind", "") == "session.health" &&
                                p["data"].value("observer", "") == "claude-code" &&
                                p["data"].value("status", "") == "failed");
  }
  EXPECT_TRUE(journalled);
  expect_install_failure_reported(bundle);
}

// A canary that an earlier self-test's hook spooled (twice: the copy offered live and the copy
// spooled) answers nothing for the next one: the tool whose hooks file no longer runs the hook
// is degraded, and the journal holds that canary once.
TEST_F(HooksFileE2e, AnEarlierSpooledCanaryDoesNotPassTheSelfTestAndIsJournalledOnce) {
  Ran first = start_first();
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  kill_recorder();
  const json canary = {{"v", 1},
                       {"seq", 0},
                       {"session", id_},
                       {"source", "claude-code"},
                       {"surface", "hook"},
                       {"received_at", "2026-01-01T00:00:00Z"},
                       {"meta", {{"vq_delivery", "00000000cafe0001"}}},
                       {"payload",
                        {{"cwd", task().string()},
                         {"hook_event_name", "VantorqueCanary"},
                         {"session_id", "vantorque-canary"},
                         {"vantorque_canary", "earlier-nonce"}}}};
  {
    const fs::path spool = session::paths::spool_file(home(), id_);
    fs::create_directories(spool.parent_path());
    std::ofstream out(spool, std::ios::binary | std::ios::app);
    out << canary.dump() << "\n" << canary.dump() << "\n";
  }
  std::ofstream(hooks(), std::ios::trunc) << "{}\n";

  Ran again = run({"start", id_});
  EXPECT_NE(again.out.find("self-test for claude-code could not run"), std::string::npos)
      << again.out << again.err;
  const session::ObserverState* claude = record(id_).observer("claude-code");
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->status, session::ObserverStatus::Degraded) << again.out;

  // One self-test sends one nonce to each observer it tests.
  std::map<std::string, int> nonces;
  for (const json& r : bundle_journal(submitted())) {
    const json& p = r["envelope"]["payload"];
    if (p.is_object() && p.value("kind", "") == "session.canary" && p["data"]["nonce"].is_string())
      ++nonces[p["data"].value("observer", "") + " " + p["data"]["nonce"].get<std::string>()];
  }
  EXPECT_EQ(nonces["claude-code earlier-nonce"], 1);
  for (const auto& [nonce, n] : nonces) EXPECT_EQ(n, 1) << nonce;
}

}  // namespace
}  // namespace hooks_file_e2e_test
}  // namespace vq
