#include "session/entries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "session/record.hpp"

namespace vq::session {
namespace {

// A minimal record with `members` (a JSON text of extra members) added.
Result<SessionRecord> with(const std::string& members) {
  return SessionRecord::from_json(
      R"({"session":"ses_1","phase":"armed","manifest":{"schema":1,"session":"local",)"
      R"("vertical":"coding","profile":"local","time_limit":"90m"},"offline":true,"exe":"/x",)"
      R"("created_at":"2025-03-01T09:15:02Z",)" +
      members + "}");
}

// The failure's message without its position, or "" on success.
std::string failure(const std::string& members) {
  auto r = with(members);
  if (r) return "";
  std::string m = r.error().message();
  return m.substr(0, m.find(" at line "));
}

TEST(Entries, ObjectFormReadsInAnyOrderAndWritesInFieldOrder) {
  auto r = with(R"("history":[{"at":"2025-03-01T09:15:02Z","phase":"armed","x":[1]}])");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->history.size(), 1u);
  EXPECT_EQ(r->history[0].phase, SessionPhase::Armed);
  EXPECT_NE(r->to_json()->find("{\n      \"phase\": \"armed\",\n      \"at\": "),
            std::string::npos);
  EXPECT_EQ(r->to_json()->find("\"x\""), std::string::npos);
}

TEST(Entries, ObserverDefaultsAndItsFullWrittenForm) {
  auto r = with(R"("observers":[{"id":"shell","required":false,"status":"armed","group":null}])");
  ASSERT_TRUE(r) << r.error().to_string();
  const ObserverState& o = r->observers.at(0);
  EXPECT_EQ(o.group, std::nullopt);
  EXPECT_EQ(o.version, std::nullopt);
  EXPECT_EQ(o.detail, std::nullopt);
  EXPECT_TRUE(o.notes.empty());
  EXPECT_FALSE(o.canary);
  EXPECT_FALSE(o.implicit);
  EXPECT_NE(r->to_json()->find(R"({
      "id": "shell",
      "required": false,
      "group": null,
      "status": "armed",
      "version": null,
      "notes": [],
      "detail": null,
      "canary": false,
      "implicit": false
    })"),
            std::string::npos);
}

TEST(Entries, ReadFailures) {
  const std::string ts = "\"2025-03-01T09:15:02Z\"";
  const std::string obs = R"("id":"a","required":true,"status":"armed")";
  struct Case {
    std::string members;
    std::string message;  // "" when the entry reads
  };
  const std::vector<Case> cases = {
      {R"("history":[{"phase":"armed"}])", "missing field `at`"},
      {R"("history":[{}])", "missing field `phase`"},
      {R"("history":[{"phase":"armed","phase":"armed","at":)" + ts + "}]",
       "duplicate field `phase`"},
      {R"("history":[["armed",)" + ts + "]]", ""},
      {R"("history":[["armed"]])", "invalid length 1, expected struct PhaseChange with 2 elements"},
      {R"("history":[["armed",)" + ts + ",1]]", "trailing characters"},
      {R"("history":["armed"])", "invalid type: string \"armed\", expected struct PhaseChange"},
      {R"("observers":[{"required":true}])", "missing field `id`"},
      {R"("observers":[{)" + obs + R"(,"notes":null}])", "invalid type: null, expected a sequence"},
      {R"("observers":[{)" + obs + R"(,"canary":null}])", "invalid type: null, expected a boolean"},
      {R"("observers":[{)" + obs + R"(,"required":null}])", "duplicate field `required`"},
      {R"("observers":[{"id":"a","required":true,"status":"ok"}])",
       "unknown variant `ok`, expected one of `armed`, `degraded`, `failed`"},
      {R"("observers":[["a",true,null,"failed",null,[]]])",
       "invalid length 6, expected struct ObserverState with 9 elements"},
      {R"("observers":[["a",true,null,"failed",null]])",
       "invalid length 6, expected struct ObserverState with 9 elements"},
      {R"("observers":[["a",true,null,"failed",null,[],null]])", ""},
      {R"("observers":[["a",true]])",
       "invalid length 2, expected struct ObserverState with 9 elements"},
      {R"("observers":[1])", "invalid type: integer `1`, expected struct ObserverState"},
      {R"("restart":{"epoch":4294967296,"continued_from_seq":0,"at":)" + ts + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("restart":{"epoch":-1,"continued_from_seq":0,"at":)" + ts + "}",
       "invalid value: integer `-1`, expected u32"},
      {R"("restart":{"epoch":1,"continued_from_seq":0,"at":)" + ts + "}", ""},
      {R"("restart":{"epoch":1,"at":)" + ts + "}", "missing field `continued_from_seq`"},
      {R"("restart":[1,2])", "invalid length 2, expected struct RestartInfo with 3 elements"},
      {R"("restart":"x")", "invalid type: string \"x\", expected struct RestartInfo"},
      {R"("bundle":{"path":"/b","bytes":1.5,"sha256":"x"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"("bundle":{"path":"/b","bytes":18446744073709551616,"sha256":"x"})",
       "invalid type: floating point"},
      {R"("bundle":[])", "invalid length 0, expected struct BundleRef with 3 elements"},
      {R"("bundle":null)", ""},
      {R"("consent":{"accepted":false,"text_sha256":"d","observers":[],"at":)" + ts +
           R"(,"text":"t"})",
       ""},
      {R"("consent":{"accepted":true,"text_sha256":"d","observers":[1],"at":)" + ts +
           R"(,"text":"t"})",
       "invalid type: integer `1`, expected a string"},
      {R"("consent":["x"])", "invalid type: string \"x\", expected a boolean"},
      {R"("consent":[true,"d",[],)" + ts + "]",
       "invalid length 4, expected struct ConsentRecord with 5 elements"},
      {R"("consent":7)", "invalid type: integer `7`, expected struct ConsentRecord"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.members).substr(0, c.message.size()), c.message) << c.members;
    if (c.message.empty()) {
      EXPECT_EQ(failure(c.members), "") << c.members;
    }
  }
}

TEST(Entries, ValuesReadBack) {
  auto r =
      with(R"("consent":{"accepted":false,"text_sha256":"d","observers":["a"],)"
           R"("at":"2025-03-01T09:15:02Z","text":"t"},)"
           R"("restart":{"epoch":4294967295,"continued_from_seq":0,"at":"2025-03-01T09:15:02Z"},)"
           R"("observers":[["a",true,"g","failed","1.0",["n"],"d"]])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->consent->accepted);
  EXPECT_EQ(r->consent->observers, std::vector<std::string>{"a"});
  EXPECT_EQ(r->restart->epoch, 4294967295u);
  EXPECT_EQ(r->restart->continued_from_seq, 0u);
  const ObserverState& o = r->observers.at(0);
  EXPECT_EQ(o.group, "g");
  EXPECT_EQ(o.status, ObserverStatus::Failed);
  EXPECT_EQ(o.notes, std::vector<std::string>{"n"});
  EXPECT_FALSE(o.canary);
}

TEST(Entries, ObserverValueFormHasSortedKeys) {
  ObserverState o;
  o.id = "claude-code";
  o.status = ObserverStatus::Degraded;
  o.notes = {"n"};
  EXPECT_EQ(json::to_compact(o.to_value()),
            R"({"canary":false,"detail":null,"group":null,"id":"claude-code","implicit":false,)"
            R"("notes":["n"],"required":false,"status":"degraded","version":null})");
}

}  // namespace
}  // namespace vq::session
