// The status view and the status --json document for the three states a session is usually
// seen in: recording, recorder gone, finished; and the observer line's state table.
#include "cli/cmds/status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "cli/cmds/observer_line.hpp"
#include "cli/support.hpp"
#include "cli/ui/text.hpp"

namespace vq::cli::testing {
namespace status_test {
namespace {

using session::ObserverState;
using session::ObserverStatus;
using session::SessionPhase;

const time::Instant kNow = time::Instant{1'800'000'000, 0};

ObserverState observer(std::string id, ObserverStatus status, bool canary,
                       std::optional<std::string> version = std::nullopt,
                       std::optional<std::string> detail = std::nullopt) {
  ObserverState o;
  o.id = std::move(id);
  o.status = status;
  o.canary = canary;
  o.version = std::move(version);
  o.detail = std::move(detail);
  return o;
}

session::SessionRecord recording_record() {
  session::SessionRecord r;
  r.session = "ses_golden1";
  r.phase = SessionPhase::Recording;
  r.manifest.time_limit = "60m";
  r.recording_started_at = time::add(kNow, std::chrono::seconds(-3300));
  r.workspace = "/work/task";
  r.observers = {observer("workspace", ObserverStatus::Armed, true, "git version 2.39.5"),
                 observer("shell", ObserverStatus::Armed, false),
                 observer("claude-code", ObserverStatus::Degraded, true, "2.0.1",
                          "hooks need a trust prompt")};
  return r;
}

recorder::DaemonStatus daemon_status() {
  recorder::DaemonStatus d;
  d.session = "ses_golden1";
  d.pid = 4242;
  d.events = 12;
  d.head_seq = 14;
  d.summary.prompts = 2;
  d.summary.responses = 2;
  d.summary.turns = 1;
  d.summary.tool_calls = {{"Bash", 3}, {"Edit", 1}};
  d.summary.files_touched = {"src/main.rs"};
  d.observers["workspace"] = {schema::HealthStatus::Ok, std::nullopt, true};
  d.observers["claude-code"] = {schema::HealthStatus::Ok, "transcript read", true};
  d.scope_pending = 2;
  return d;
}

// The rows the three goldens share.
const std::string kObservers =
    "\n"
    "  Observers\n"
    "  + workspace     ok        git version 2.39.5\n"
    "  - shell         installed \n"
    "  ! claude-code   degraded  2.0.1 transcript read\n"
    "\n";
const std::string kCaptured =
    "  Captured    12 events, 2 prompts, 2 responses, 1 turns\n"
    "              tool calls  Bash 3, Edit 1\n"
    "              files       src/main.rs\n"
    "              2 envelopes wait for their tool session to be placed in scope\n"
    "  Upload      offline session, kept on this machine\n";

std::string plain_view(const cmds::StatusInputs& in, bool unicode = false) {
  return ui::strip_escapes(cmds::render_status(Ui::make(80, unicode, false), in).str());
}

struct Fixture {
  session::SessionRecord record = recording_record();
  recorder::DaemonStatus daemon = daemon_status();
  cmds::StatusInputs inputs() {
    cmds::StatusInputs in;
    in.record = &record;
    in.daemon = &daemon;
    in.listening = true;
    in.now = kNow;
    in.pending_steps = 3;
    return in;
  }
};

TEST(StatusView, Recording) {
  Fixture f;
  EXPECT_EQ(plain_view(f.inputs()),
            "Session ses_golden1  recording  pid 4242\n"
            "  Workspace   /work/task\n"
            "  Time left   ##----------------------  0:05:00 of 1:00:00\n" +
                kObservers + kCaptured);
  const std::string styled = cmds::render_status(Ui::make(80, true, false), f.inputs()).str();
  // 300 s of 3600 is below a tenth: the bar is bold red; the dot is green.
  EXPECT_NE(styled.find("\x1b[1;31m██\x1b[0m"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[32m●\x1b[0m  \x1b[1;32mrecording\x1b[0m"), std::string::npos);
  EXPECT_NE(plain_view(f.inputs(), true).find("12 events · 2 prompts"), std::string::npos);
}

// The recorder's own health records that say something is wrong (its journal, the disk, the
// spool, its pid file) are shown after the record's observers; one that is well is not.
TEST(StatusView, TheRecordersOwnDegradedRecordsAreShown) {
  Fixture f;
  using schema::HealthStatus;
  f.daemon.observers["journal"] = {HealthStatus::Failed, "journal append failed", false};
  f.daemon.observers["disk"] = {HealthStatus::Degraded, "the disk was full", false};
  f.daemon.observers["spool"] = {HealthStatus::Degraded, "1 spooled line(s) rejected", false};
  f.daemon.observers["recorder"] = {HealthStatus::Degraded, "could not write daemon.pid", false};
  f.daemon.observers["scope"] = {HealthStatus::Ok, std::nullopt, false};
  const std::string view = plain_view(f.inputs());
  for (const char* line : {"  ! disk          degraded  the disk was full\n",
                           "  x journal       failed    journal append failed\n",
                           "  ! recorder      degraded  could not write daemon.pid\n",
                           "  ! spool         degraded  1 spooled line(s) rejected\n"}) {
    EXPECT_NE(view.find(line), std::string::npos) << line << view;
  }
  EXPECT_EQ(view.find(" scope   "), std::string::npos) << view;
  EXPECT_LT(view.find("claude-code"), view.find("disk"));
}

// A stored manifest whose limit no clock can hold (an older program took it) shows no time
// left at all, not a wrapped one.
TEST(StatusView, ATimeLimitTooLongToHoldShowsNoTimeLeft) {
  Fixture f;
  f.record.manifest.time_limit = "18446744073709551615s";
  const std::string view = plain_view(f.inputs());
  EXPECT_EQ(view.find("Time left"), std::string::npos) << view;
  EXPECT_EQ(view.find("-0:00:01"), std::string::npos) << view;
}

TEST(StatusView, RecorderDied) {
  Fixture f;
  cmds::StatusInputs in = f.inputs();
  in.listening = false;
  in.now = time::add(kNow, std::chrono::seconds(375));
  EXPECT_EQ(plain_view(in),
            "Session ses_golden1  recorder not running\n"
            "  -> The recorder stopped (the computer slept or restarted?). Nothing is lost. "
            "Resume with `vantorque start ses_golden1`.\n"
            "  Workspace   /work/task\n"
            "  Time left   over by 0:01:15\n" +
                kObservers + kCaptured +
                "\n"
                "  -> 3 installed changes are still in place; `vantorque cleanup` removes them.\n");
  EXPECT_NE(cmds::render_status(Ui::make(80, true, false), in)
                .str()
                .find("\x1b[1;31m●\x1b[0m  \x1b[1;31mrecorder not running\x1b[0m"),
            std::string::npos);
}

TEST(StatusView, FinishedAndOnlineUpload) {
  Fixture f;
  f.record.phase = SessionPhase::Cleaned;
  f.record.receipt = "rcpt_0042";
  f.record.error = "upload incomplete";
  f.daemon.scope_pending = 0;
  f.daemon.summary.tool_calls = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1},
                                 {"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}};
  f.daemon.summary.files_touched = {"1", "2", "3", "4"};
  f.daemon.upload.online = true;
  f.daemon.upload.stored_through = 7;
  f.daemon.upload.last_heartbeat = time::add(time::now_utc(), std::chrono::seconds(-5));
  f.daemon.upload.last_error = "HTTP 503";
  cmds::StatusInputs in = f.inputs();
  in.listening = false;
  in.pending_steps = 0;
  EXPECT_EQ(plain_view(in),
            "Session ses_golden1  cleaned\n"
            "  Workspace   /work/task\n" +
                kObservers +
                "  Captured    12 events, 2 prompts, 2 responses, 1 turns\n"
                "              tool calls  a 1, b 1, c 1, d 1, e 1, f 1 (+2 more)\n"
                "              files       1, 2, 3, 4\n"
                "  Upload      ######------  7 of 14 stored, heartbeat 5s ago\n"
                "              ! retrying: HTTP 503\n"
                "  Receipt     rcpt_0042\n"
                "  Error       upload incomplete\n");
  f.daemon.upload.fatal = "session revoked";
  f.daemon.head_seq = 0;
  const std::string view = plain_view(in);
  EXPECT_NE(view.find("############  7 of 0 stored"), std::string::npos) << view;
  EXPECT_NE(view.find("              x upload stopped: session revoked\n"), std::string::npos);
  EXPECT_EQ(view.find("retrying"), std::string::npos);
}

TEST(StatusView, WithoutStatusFileOrObservers) {
  session::SessionRecord r;
  r.session = "ses_golden2";
  r.phase = SessionPhase::Provisioned;
  cmds::StatusInputs in;
  in.record = &r;
  in.now = kNow;
  in.listening = true;
  EXPECT_EQ(plain_view(in), "Session ses_golden2  provisioned\n");
}

TEST(StatusJson, RecordingDocument) {
  Fixture f;
  f.record.offline = true;
  const nlohmann::json doc = cmds::status_document(f.inputs());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"api", "cleanup_pending_steps", "error", "events", "head_seq",
                                      "health", "observers", "offline", "phase", "receipt",
                                      "recorder_running", "remaining_secs", "scope_pending",
                                      "session", "summary", "upload", "workspace"}));
  nlohmann::json without_big = doc;
  without_big.erase("observers");
  without_big.erase("summary");
  EXPECT_EQ(json::to_pretty(without_big), R"({
  "api": null,
  "cleanup_pending_steps": 3,
  "error": null,
  "events": 12,
  "head_seq": 14,
  "health": {
    "claude-code": {
      "detail": "transcript read",
      "running": true,
      "status": "ok"
    },
    "workspace": {
      "detail": null,
      "running": true,
      "status": "ok"
    }
  },
  "offline": true,
  "phase": "recording",
  "receipt": null,
  "recorder_running": true,
  "remaining_secs": 300,
  "scope_pending": 2,
  "session": "ses_golden1",
  "upload": {
    "api": null,
    "backlog": 0,
    "fatal": null,
    "last_error": null,
    "last_heartbeat": null,
    "online": false,
    "stored_through": 0
  },
  "workspace": "/work/task"
})");
  ASSERT_EQ(doc["observers"].size(), 3u);
  EXPECT_EQ(doc["observers"][2]["id"], "claude-code");
  EXPECT_EQ(doc["observers"][2]["status"], "degraded");
  EXPECT_EQ(doc["summary"]["prompts"], 2);
  EXPECT_EQ(doc["summary"]["tool_calls"]["Bash"], 3);
}

TEST(StatusJson, RecorderDiedAndFinished) {
  Fixture f;
  cmds::StatusInputs died = f.inputs();
  died.listening = false;
  died.now = time::add(kNow, std::chrono::seconds(400));
  nlohmann::json doc = cmds::status_document(died);
  // The status file a stopped recorder left still counts.
  EXPECT_EQ(doc["recorder_running"], false);
  EXPECT_EQ(doc["events"], 12);
  EXPECT_EQ(doc["remaining_secs"], -100);

  f.record.phase = SessionPhase::Cleaned;
  f.record.receipt = "rcpt_0042";
  cmds::StatusInputs finished = f.inputs();
  finished.listening = false;
  finished.daemon = nullptr;
  finished.pending_steps = 0;
  doc = cmds::status_document(finished);
  EXPECT_EQ(doc["phase"], "cleaned");
  EXPECT_EQ(doc["receipt"], "rcpt_0042");
  EXPECT_EQ(doc["cleanup_pending_steps"], 0);
  for (const char* key : {"health", "events", "head_seq", "summary", "upload", "scope_pending"})
    EXPECT_TRUE(doc[key].is_null()) << key;

  session::SessionRecord fresh;
  fresh.session = "ses_golden3";
  fresh.manifest.time_limit = "not a duration";
  finished.record = &fresh;
  EXPECT_TRUE(cmds::status_document(finished)["remaining_secs"].is_null());
  EXPECT_EQ(cmds::status_document(finished)["observers"], nlohmann::json::array());
}

TEST(ObserverLine, StateTable) {
  const Ui ui = Ui::make(80, false, false);
  struct Case {
    ObserverState state;
    std::optional<schema::HealthStatus> health;
    std::string want;
  };
  const std::vector<Case> cases = {
      {observer("shell", ObserverStatus::Armed, true), schema::HealthStatus::Failed,
       "  x shell         failed    "},
      {observer("shell", ObserverStatus::Degraded, true), schema::HealthStatus::Ok,
       "  ! shell         degraded  "},
      {observer("shell", ObserverStatus::Armed, true), std::nullopt,
       "  + shell         ok        "},
      {observer("a-very-long-observer", ObserverStatus::Armed, false), std::nullopt,
       "  - a-very-long-observer installed "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        ui::strip_escapes(cmds::observer_status_line(ui, c.state, c.health, std::nullopt).str()),
        c.want);
  }
}

TEST(JoinLimited, Cases) {
  EXPECT_EQ(cmds::join_limited({}, 4), "");
  EXPECT_EQ(cmds::join_limited({"a", "b"}, 2), "a, b");
  EXPECT_EQ(cmds::join_limited({"a", "b", "c"}, 2), "a, b (+1 more)");
}

}  // namespace
}  // namespace status_test
}  // namespace vq::cli::testing
