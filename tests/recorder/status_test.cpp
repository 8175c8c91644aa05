// The recorder's status file: its exact text, its reader and read_daemon_status.
#include "recorder/status/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vq::recorder {
namespace {

time::Instant at(std::string_view text) {
  auto t = time::parse_rfc3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t ? *t : time::Instant{};
}

DaemonStatus minimal_status() {
  DaemonStatus s;
  s.session = "ses_min";
  s.pid = 1;
  s.summary.extra = json::Value::object();
  return s;
}

DaemonStatus full_status() {
  DaemonStatus s;
  s.session = "ses_full-1";
  s.pid = 4242;
  s.updated_at = at("2024-05-01T10:00:00.25Z");
  s.head_seq = 57;
  s.events = 31;
  s.summary.prompts = 2;
  s.summary.turns = 2;
  s.summary.tool_calls = {{"Edit", 3}};
  s.summary.files_touched = {"src/a.rs"};
  s.summary.duration_secs = 90;
  s.summary.extra = json::Value::object();
  s.observers["shell"] = {schema::HealthStatus::Ok, std::nullopt, true};
  s.observers["journal"] = {schema::HealthStatus::Failed, "disk \"full\"", false};
  s.canaries["workspace"] = at("2024-05-01T09:59:59Z");
  s.canaries["browser"] = at("2024-05-01T09:59:58.5Z");
  s.upload = {true,         "https://api.example.test", 50, 7, "timed out",
              std::nullopt, at("2024-05-01T09:59:30Z")};
  s.remaining_secs = -12;
  s.scope_pending = 3;
  s.scope_dropped = 1;
  s.stopping = true;
  s.canary_nonces["claude-code"] = {"0a1b", "2c3d"};
  s.steady_ns = 123456789000;
  s.clock_offset_ns = -42;
  return s;
}

constexpr std::string_view kMinimalText = R"({
  "session": "ses_min",
  "pid": 1,
  "updated_at": null,
  "head_seq": 0,
  "events": 0,
  "summary": {
    "prompts": 0,
    "responses": 0,
    "turns": 0,
    "tool_calls": {},
    "tool_failures": 0,
    "files_touched": [],
    "input_tokens": 0,
    "output_tokens": 0,
    "clients": [],
    "duration_secs": null,
    "time_to_first_prompt_secs": null,
    "extra": {}
  },
  "observers": {},
  "canaries": {},
  "upload": {
    "online": false,
    "api": null,
    "stored_through": 0,
    "backlog": 0,
    "last_error": null,
    "fatal": null,
    "last_heartbeat": null
  },
  "remaining_secs": null,
  "scope_pending": 0,
  "scope_dropped": 0,
  "stopping": false,
  "canary_nonces": {},
  "steady_ns": null,
  "clock_offset_ns": null
})";

constexpr std::string_view kFullText = R"({
  "session": "ses_full-1",
  "pid": 4242,
  "updated_at": "2024-05-01T10:00:00.250Z",
  "head_seq": 57,
  "events": 31,
  "summary": {
    "prompts": 2,
    "responses": 0,
    "turns": 2,
    "tool_calls": {
      "Edit": 3
    },
    "tool_failures": 0,
    "files_touched": [
      "src/a.rs"
    ],
    "input_tokens": 0,
    "output_tokens": 0,
    "clients": [],
    "duration_secs": 90,
    "time_to_first_prompt_secs": null,
    "extra": {}
  },
  "observers": {
    "journal": {
      "status": "failed",
      "detail": "disk \"full\"",
      "running": false
    },
    "shell": {
      "status": "ok",
      "detail": null,
      "running": true
    }
  },
  "canaries": {
    "browser": "2024-05-01T09:59:58.500Z",
    "workspace": "2024-05-01T09:59:59Z"
  },
  "upload": {
    "online": true,
    "api": "https://api.example.test",
    "stored_through": 50,
    "backlog": 7,
    "last_error": "timed out",
    "fatal": null,
    "last_heartbeat": "2024-05-01T09:59:30Z"
  },
  "remaining_secs": -12,
  "scope_pending": 3,
  "scope_dropped": 1,
  "stopping": true,
  "canary_nonces": {
    "claude-code": [
      "0a1b",
      "2c3d"
    ]
  },
  "steady_ns": 123456789000,
  "clock_offset_ns": -42
})";

TEST(DaemonStatus, ExactText) {
  EXPECT_EQ(minimal_status().to_json(), kMinimalText);
  EXPECT_EQ(full_status().to_json(), kFullText);
}

TEST(DaemonStatus, WriteThenReadGivesTheSameRecord) {
  testkit::TempDir dir;
  for (const DaemonStatus& s : {minimal_status(), full_status()}) {
    DaemonStatus::write(dir.path(), s);
    std::ifstream in(dir.path() / "status.json", std::ios::binary);
    std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(on_disk, s.to_json());
    auto back = read_daemon_status(dir.path());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
}

// `text` with its first `from` replaced by `to`.
std::string edit(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(DaemonStatus, ReaderRules) {
  // Keys no record names, at the top, in an observer and in the upload, are skipped.
  auto extra = DaemonStatus::parse(
      edit(edit(edit(kFullText, R"("pid")", R"("new": [1, {"x": null}], "pid")"),
                R"("running": true)", R"("running": true, "colour": "red")"),
           R"("backlog": 7)", R"("backlog": 7, "later": {})"));
  ASSERT_TRUE(extra.ok()) << extra.error().message();
  EXPECT_EQ(*extra, full_status());

  // Absent `stopping`, `updated_at`, `remaining_secs` and `running` read as false or none.
  auto lean =
      DaemonStatus::parse(edit(edit(edit(edit(kFullText, ",\n  \"stopping\": true", ""),
                                         "\"updated_at\": \"2024-05-01T10:00:00.250Z\",", ""),
                                    "\"remaining_secs\": -12,", ""),
                               ",\n      \"running\": true", ""));
  ASSERT_TRUE(lean.ok()) << lean.error().message();
  EXPECT_FALSE(lean->stopping);
  EXPECT_FALSE(lean->updated_at.has_value());
  EXPECT_FALSE(lean->remaining_secs.has_value());
  EXPECT_FALSE(lean->observers.at("shell").running);

  struct Bad {
    std::string text;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {edit(kFullText, "\"canaries\"", "\"canary\""), "missing field `canaries`"},
      {edit(kFullText, "\"scope_dropped\": 1,", ""), "missing field `scope_dropped`"},
      {edit(kFullText, "\"backlog\": 7,", ""), "missing field `backlog`"},
      {edit(kFullText, "\"status\": \"ok\"", "\"status\": \"stopped\""), "unknown variant"},
      {edit(kFullText, "\"pid\": 4242", "\"pid\": -1"), "invalid value"},
      {edit(kFullText, "\"pid\": 4242", "\"pid\": 4294967296"), "invalid value"},
      {edit(kFullText, "\"head_seq\": 57", "\"head_seq\": -1"), "invalid value"},
      {edit(kFullText, "\"2024-05-01T09:59:59Z\"", "\"yesterday\""), ""},
      {edit(kFullText, "\"pid\": 4242", "\"pid\": 4242, \"pid\": 1"), "duplicate field `pid`"},
      {edit(kFullText, "\"prompts\": 2", "\"prompts\": \"2\""), "invalid type"},
      {std::string(kFullText) + " x", "trailing characters"},
  };
  for (const auto& c : bad) {
    auto r = DaemonStatus::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(DaemonStatus, ArrayFormMayLeaveOffOnlyTheDefaultedFlags) {
  const std::string summary = R"({"prompts":0,"responses":0,"turns":0,"tool_calls":{},)"
                              R"("tool_failures":0,"files_touched":[],"input_tokens":0,)"
                              R"("output_tokens":0,"clients":[],"extra":{}})";
  auto r =
      DaemonStatus::parse(R"(["ses_min", 1, null, 0, 0, )" + summary +
                          R"(, {"a": ["ok", null]}, {}, [false, null, 0, 0, null, null, null],)"
                          R"( null, 0, 0])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  DaemonStatus want = minimal_status();
  want.observers["a"] = {};
  EXPECT_EQ(*r, want);

  // An optional text is still a position: leaving it off the end is too short.
  auto short_upload = DaemonStatus::parse(R"(["ses_min", 1, null, 0, 0, )" + summary +
                                          R"(, {}, {}, [false, null, 0, 0], null, 0, 0])");
  ASSERT_FALSE(short_upload.ok());
  EXPECT_NE(short_upload.error().message().find("struct UploadView with 7 elements"),
            std::string::npos)
      << short_upload.error().message();
}

TEST(ReadDaemonStatus, GivesNoneForWhatDoesNotRead) {
  testkit::TempDir dir;
  const auto file = dir.path() / "status.json";
  EXPECT_FALSE(read_daemon_status(dir.path()).has_value());  // missing
  EXPECT_FALSE(read_daemon_status(dir.path() / "nowhere").has_value());

  const std::string full = full_status().to_json();
  const std::vector<std::string> texts = {
      "",
      full.substr(0, full.size() / 2),  // cut in the middle, as a crash can leave it
      full.substr(0, full.size() - 1),  // all but the closing brace
      R"({"id": "a1", "ok": true, "message": "done", "data": null})",  // another record
      "[1, 2, 3]",
      edit(full, "ses_full-1", "ses_\xff"),  // not UTF-8
  };
  for (const auto& text : texts) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(read_daemon_status(dir.path()).has_value()) << text;
  }

  // A directory where the file should be is unreadable, not a failure.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(read_daemon_status(dir.path()).has_value());
}

}  // namespace
}  // namespace vq::recorder
