#include "session/record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "session/fixture.hpp"
#include "support/modes.hpp"
#include "support/odd_paths.hpp"

namespace vq::session {
namespace record_test {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(__FILE__).parent_path() / "golden";

time::Instant at(std::string_view text) {
  return *time::parse_rfc3339(text);
}

schema::Manifest local_manifest() {
  schema::Manifest m;
  m.schema = 1;
  m.session = "local";
  m.vertical = "coding";
  m.profile = schema::Profile::Local;
  m.time_limit = "90m";
  return m;
}

// A manifest with nested records, so the golden shows them indented inside state.json.
schema::Manifest backend_manifest() {
  schema::Manifest m = local_manifest();
  m.session = "ses_01HX9";
  m.profile = schema::Profile::Vm;
  m.workspace = schema::Workspace{
      {schema::WorkspaceSource::Git{"https://git.example.test/f.git", std::nullopt}}, "task"};
  schema::ObserverSpec claude;
  claude.id = "claude-code";
  claude.required = true;
  claude.config = json::Value::parse(R"({"trust":true,"args":["--x"]})");
  m.observer = {claude};
  m.capture.content = schema::ContentLevel::Redacted;
  m.sink.api = "https://api.example.test";
  m.brief = "Fix the failing test.";
  m.require_interviewer = false;
  return m;
}

// The smallest manifest object the reader takes.
const std::string kManifest =
    R"({"schema":1,"session":"local","vertical":"coding","profile":"local","time_limit":"90m"})";

// `text` with every `"manifest":{}` filled with kManifest.
std::string with_manifest(std::string text) {
  const std::string empty = R"("manifest":{})";
  for (std::size_t at = text.find(empty); at != std::string::npos; at = text.find(empty, at)) {
    text.replace(at, empty.size(), "\"manifest\":" + kManifest);
  }
  return text;
}

// A record with every field set, as the golden file holds it.
SessionRecord full_record() {
  time::FixedClock clock(at("2025-03-01T09:15:02Z"));
  SessionRecord r =
      SessionRecord::create("ses_01HX9", backend_manifest(), "/opt/vq/vantorque", clock);
  r.offline = false;
  r.api = "https://api.example.test";
  r.credential = "sct_live_0123456789abcdef";
  r.workspace = "/home/ann/task";
  r.workspace_access =
      schema::WorkspaceCredential{"https://git.example.test/f.git", "abc123", "main",
                                  "gtk_0123456789", at("2025-03-01T12:00:00+01:00")};
  r.base_commit = "abc123";
  clock.set(at("2025-03-01T09:16:00.250Z"));
  EXPECT_TRUE(r.set_phase(SessionPhase::Consented, clock));
  r.consent = ConsentRecord{true,
                            std::string(64, 'a'),
                            {"claude-code", "shell"},
                            at("2025-03-01T09:16:00.250Z"),
                            "While this session runs...\n"};
  clock.set(at("2025-03-01T09:17:00.123456700Z"));
  EXPECT_TRUE(r.set_phase(SessionPhase::Provisioned, clock));
  ObserverState claude;
  claude.id = "claude-code";
  claude.required = true;
  claude.status = ObserverStatus::Degraded;
  claude.version = "2.0.1";
  claude.notes = {"hooks wait for Claude Code", "trust the workspace"};
  claude.detail = "self-test failed: no envelope reached the recorder";
  ObserverState shell;
  shell.id = "shell";
  shell.group = "terminals";
  shell.canary = true;
  shell.implicit = true;
  r.observers = {claude, shell};
  r.recording_started_at = at("2025-03-01T09:18:00Z");
  r.restart = RestartInfo{2, 41, at("2025-03-01T10:00:00Z")};
  r.receipt = "rcpt_77";
  r.bundle = BundleRef{"/home/ann/.vantorque/sessions/ses_01HX9/bundle.tar.gz",
                       18446744073709551615u, std::string(64, 'b')};
  r.error = "upload failed: \"quoted\"\nsecond line";
  r.end_reason = "submitted";
  r.live = true;
  r.call_url = "https://call.example.test/r/1";
  r.disclosure = schema::Disclosure{"Acme", 5, 90, 365, false, std::nullopt};
  return r;
}

class RecordTest : public testing::TempHomeTest {
 protected:
  fs::path state() const { return paths::state_file(home_, "ses_01HX9"); }

  // The load failure's whole message chain, or "" when the text loads.
  std::string load_error(const std::string& text) {
    spit(state(), with_manifest(text));
    auto r = SessionRecord::load(state());
    return r ? "" : r.error().to_string();
  }
};

TEST_F(RecordTest, FullGoldenWritesAndReadsBackUnchanged) {
  const std::string golden = slurp(kGolden / "state_full.json");
  const SessionRecord record = full_record();
  auto text = record.to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden);

  ASSERT_TRUE(record.save(state()));
  EXPECT_EQ(slurp(state()), golden);
  EXPECT_EQ(testkit::permission_bits(state()).value_or(0600), 0600u);
  EXPECT_EQ(testkit::permission_bits(paths::session_dir(home_, "ses_01HX9")).value_or(0700), 0700u);

  auto back = SessionRecord::load(state());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, record);
  EXPECT_EQ(*back->to_json(), golden);
}

TEST_F(RecordTest, NewLocalRecordHasItsExactForm) {
  time::FixedClock clock(at("2025-03-01T09:15:02.5Z"));
  SessionRecord r =
      SessionRecord::create("ses_local_0a1b2c3d", local_manifest(), "/opt/vq/vantorque", clock);
  EXPECT_EQ(r.phase, SessionPhase::Claimed);
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_EQ(r.history[0], (PhaseChange{SessionPhase::Claimed, r.created_at}));
  EXPECT_EQ(r.created_at, at("2025-03-01T09:15:02.500Z"));
  EXPECT_TRUE(r.offline);
  EXPECT_FALSE(r.live);
  EXPECT_TRUE(r.observers.empty());

  auto text = r.to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, slurp(kGolden / "state_new.json"));
  EXPECT_TRUE(text->starts_with("{\n  \"session\": \"ses_local_0a1b2c3d\",\n"));
  EXPECT_EQ(text->back(), '}');
  for (const char* omitted :
       {"workspace_access", "base_commit", "restart", "call_url", "disclosure"}) {
    EXPECT_EQ(text->find(omitted), std::string::npos) << omitted;
  }
}

TEST_F(RecordTest, MissingListsAndLiveTakeTheirDefaults) {
  const std::string text = R"({"session":"ses_1","phase":"claimed","manifest":{},"offline":true,
    "api":null,"exe":"/x","created_at":"2025-03-01T11:15:02+02:00","future_key":{"a":[1,2]}})";
  auto r = SessionRecord::from_json(with_manifest(text));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->history.empty());
  EXPECT_TRUE(r->observers.empty());
  EXPECT_FALSE(r->live);
  EXPECT_EQ(r->api, std::nullopt);
  EXPECT_EQ(r->created_at, at("2025-03-01T09:15:02Z"));
  auto out = r->to_json();
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\"history\": [],"), std::string::npos);
  EXPECT_NE(out->find("\"observers\": [],"), std::string::npos);
  EXPECT_NE(out->find("\"live\": false"), std::string::npos);
  EXPECT_NE(out->find("\"created_at\": \"2025-03-01T09:15:02Z\""), std::string::npos);
  EXPECT_EQ(out->find("future_key"), std::string::npos);
}

TEST_F(RecordTest, TheApiBaseLosesItsTrailingSlashesOnLoad) {
  // Every session call appends its path to the base as the record gives it.
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"https://api.example///", "https://api.example"},
      {"https://api.example", "https://api.example"},
      {"///", ""},
  };
  for (const auto& [given, kept] : bases) {
    const std::string text = R"({"session":"ses_1","phase":"claimed","manifest":{},"offline":false,
      "api":")" + given + R"(","exe":"/x","created_at":"2025-03-01T09:15:02Z"})";
    auto r = SessionRecord::from_json(with_manifest(text));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->api, kept) << given;
  }
}

TEST_F(RecordTest, ArrayFormReadsByPosition) {
  const std::string first20 = R"(["ses_1","recording",[["claimed","2025-03-01T09:15:02Z"]],
    [1,"s","coding","vm","1h"],true,null,null,null,["r","c","b","t","2025-03-01T12:00:00Z"],
    "base",null,[],null,"/x",null,null,null,null,null,"2025-03-01T09:15:02Z"])";
  auto r = SessionRecord::from_json(first20);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->phase, SessionPhase::Recording);
  EXPECT_FALSE(r->live);
  EXPECT_EQ(r->base_commit, "base");
  EXPECT_EQ(r->manifest.profile, schema::Profile::Vm);
  EXPECT_EQ(r->manifest.time_limit, "1h");
  ASSERT_TRUE(r->workspace_access);
  EXPECT_EQ(r->workspace_access->token, "t");
  EXPECT_EQ(r->call_url, std::nullopt);
  EXPECT_EQ(r->disclosure, std::nullopt);

  // Only the fields with a default can be left off the end: "restart" (14) can, "receipt" (15)
  // cannot.
  const std::string short20 =
      R"(["ses_1","claimed",[],[1,"s","c","local","1h"],true,null,null,null,null,null,null,[],
    null,"/x"])";
  EXPECT_EQ(SessionRecord::from_json(short20).error().message().rfind(
                "invalid length 15, expected struct SessionRecord with 23 elements", 0),
            0u);
}

TEST_F(RecordTest, LoadFailuresNameTheFileAndTheCause) {
  const std::string base =
      R"("manifest":{},"offline":true,"exe":"/x","created_at":"2025-03-01T09:15:02Z")";
  const std::string parse = "parse " + state().string() + ": ";
  struct Case {
    std::string text;
    std::string cause;  // how the cause begins
  };
  const std::vector<Case> cases = {
      {"{\"session\":\"s\",\"phase\":\"claimed\"," + base + ",\"live\":null}",
       "invalid type: null, expected a boolean"},
      {"{\"session\":\"s\",\"phase\":\"claimed\",\"history\":null," + base + "}",
       "invalid type: null, expected a sequence"},
      {R"({"session":"s","phase":"claimed","manifest":{},"offline":true,"created_at":"2025-03-01T09:15:02Z"})",
       "missing field `exe`"},
      {R"({"phase":"claimed","manifest":{},"offline":true,"created_at":"2025-03-01T09:15:02Z"})",
       "missing field `session`"},
      {"{\"session\":\"s\",\"phase\":\"paused\"," + base + "}",
       "unknown variant `paused`, expected one of `claimed`, `consented`, `provisioned`, `armed`, "
       "`recording`, `finishing`, `uploaded`, `cleaned`, `aborted`"},
      {"{\"session\":\"s\",\"phase\":\"claimed\",\"phase\":\"armed\"," + base + "}",
       "duplicate field `phase`"},
      {R"(["ses_1","claimed"])",
       "invalid length 3, expected struct SessionRecord with 23 elements"},
      {"\"just text\"", "invalid type: string \"just text\", expected struct SessionRecord"},
      {"{\"session\":\"s\",\"phase\":\"claimed\"," + base + "} x", "trailing characters"},
      {"{\"session\":\"s\",\"phase\":\"claimed\"," + base + ",\"created_at\":\"yesterday\"}",
       "duplicate field `created_at`"},
      {"{\"session\":\"s\",\"phase\":\"claimed\",\"manifest\":{},\"offline\":true,\"exe\":\"/x\","
       "\"created_at\":\"yesterday\"}",
       "input contains invalid characters"},
      {"{\"session\":\"s\",\"phase\":\"claimed\",\"manifest\":null,\"offline\":true,\"exe\":\"/"
       "x\"}",
       "invalid type: null, expected struct Manifest"},
      {R"({"session":"s","phase":"claimed","offline":true,"exe":"/x","created_at":"2025-03-01T09:15:02Z"})",
       "missing field `manifest`"},
      {"{\"session\":\"s\",\"phase\":\"claimed\"," + base + ",\"workspace_access\":{}}",
       "missing field `remote`"},
      {"{\"session\":\"s\",\"phase\":\"claimed\"," + base + ",\"disclosure\":[]}",
       "invalid length 1, expected struct Disclosure with 6 elements"},
      {"{\"session\":\"s\xff\",\"phase\":\"claimed\"," + base + "}", "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = load_error(c.text);
    ASSERT_EQ(message.rfind(parse, 0), 0u) << message;
    EXPECT_EQ(message.substr(parse.size(), c.cause.size()), c.cause) << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST_F(RecordTest, ManifestIsReadInPlaceWithPositionsFromTheFileStart) {
  const std::string text =
      "{\"session\":\"s\",\"phase\":\"claimed\",\"offline\":true,\n"
      "\"manifest\":{\"schema\":1,\"profile\":\"VM\"}}";
  EXPECT_EQ(SessionRecord::from_json(text).error().message(),
            "unknown variant `VM`, expected one of `local`, `vm`, `browser` at line 2 column 37");

  // The credential and the disclosure read null as absent and are then left out on save.
  auto r = SessionRecord::from_json(with_manifest(
      R"({"session":"s","phase":"claimed","manifest":{},"offline":true,"exe":"/x",)"
      R"("created_at":"2025-03-01T09:15:02Z","workspace_access":null,"disclosure":null})"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->workspace_access, std::nullopt);
  EXPECT_EQ(r->disclosure, std::nullopt);
  EXPECT_EQ(r->manifest, local_manifest());
  auto out = r->to_json();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("workspace_access"), std::string::npos);
  EXPECT_EQ(out->find("disclosure"), std::string::npos);
}

TEST_F(RecordTest, DisclosureKeepsOnlyWhatIsPresent) {
  // No org and no privacy notice: their keys are left out; "practice" is written only when true.
  SessionRecord r = full_record();
  r.disclosure = schema::Disclosure{std::nullopt, 3, 14, 30, true, "https://acme.test/p"};
  auto text = r.to_json();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("disclosure": {
    "dimensions": 3,
    "retention_days": 14,
    "max_retention_days": 30,
    "practice": true,
    "privacy_url": "https://acme.test/p"
  })"),
            std::string::npos)
      << *text;
  auto back = SessionRecord::from_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->disclosure, r.disclosure);

  // Null org and privacy notice read as absent and are gone after the next save.
  auto nulls = SessionRecord::from_json(with_manifest(
      R"({"session":"s","phase":"claimed","manifest":{},"offline":true,"exe":"/x",)"
      R"("created_at":"2025-03-01T09:15:02Z","disclosure":{"org":null,"dimensions":1,)"
      R"("retention_days":2,"max_retention_days":3,"practice":false,"privacy_url":null}})"));
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_NE(nulls->to_json()->find(R"("disclosure": {
    "dimensions": 1,
    "retention_days": 2,
    "max_retention_days": 3
  })"),
            std::string::npos);
}

TEST_F(RecordTest, CredentialsStayOutOfLoadErrors) {
  // A session token in the place of the phase, and a push token where a boolean belongs.
  const std::string misplaced =
      R"({"session":"s","phase":"sct_live_0123456789abcdef","credential":"sct_live_0123456789abcdef",
      "manifest":{},"offline":true,"exe":"/x","created_at":"2025-03-01T09:15:02Z"})";
  std::string message = load_error(misplaced);
  EXPECT_NE(message.find("unknown variant `***`"), std::string::npos) << message;
  EXPECT_EQ(message.find("sct_live"), std::string::npos) << message;

  const std::string positional =
      R"(["s","claimed",[],[1,"s","c","local","1h"],"gtk_0123456789",null,
      "sct_live_0123456789abcdef",null,["r","c","b","gtk_0123456789","2025-03-01T12:00:00Z"]])";
  message = load_error(positional);
  EXPECT_NE(message.find("expected a boolean"), std::string::npos) << message;
  EXPECT_EQ(message.find("gtk_0123456789"), std::string::npos) << message;
}

TEST_F(RecordTest, SaveRefusesPathsThatAreNotUtf8AndKeepsTheOldFile) {
  SessionRecord r = full_record();
  ASSERT_TRUE(r.save(state()));
  const std::string before = slurp(state());
  r.workspace = fs::path("/home/ann") / testkit::path_without_text("task");
  auto saved = r.save(state());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(state()), before);

  r = full_record();
  r.error = "bad \xff byte";
  ASSERT_FALSE(r.save(state()));
  EXPECT_EQ(slurp(state()), before);
}

TEST_F(RecordTest, LoadingAMissingRecordNamesTheFullPath) {
  auto r = SessionRecord::load(paths::state_file(home_, "ses_gone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + paths::state_file(home_, "ses_gone").string());
}

}  // namespace
}  // namespace record_test
}  // namespace vq::session
