#include "observers/hook/hook_envelope.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace vq::observers {
namespace {

using json::Value;

platform::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentEnv, KeepsTheSetMarkersThatAreUtf8) {
  Value meta = agent_env(fake_env({
      {"TERM_PROGRAM", "vscode"},
      {"CODEX_HOME", ""},
      {"CLAUDE_PROJECT_DIR", "/w/proj\xff"},  // not UTF-8: left out
      {"CLAUDE_CODE_ENTRYPOINT", "cli"},
      {"HOME", "/home/u"},  // not a marker
  }));
  EXPECT_EQ(
      meta,
      Value::parse(R"({"CLAUDE_CODE_ENTRYPOINT":"cli","CODEX_HOME":"","TERM_PROGRAM":"vscode"})"));
  EXPECT_EQ(meta.begin().key(), "CLAUDE_CODE_ENTRYPOINT");
  EXPECT_EQ(agent_env(fake_env({})), Value::object());
}

TEST(HookEnvelope, SurfaceComesFromTheSourceNameExactly) {
  struct Case {
    const char* source;
    schema::Surface surface;
  } cases[] = {
      {"mcp", schema::Surface::Mcp},
      {"system", schema::Surface::System},
      {"shell", schema::Surface::Shell},
      {"Shell", schema::Surface::Hook},
      {"claude-code", schema::Surface::Hook},
      {"codex", schema::Surface::Hook},
      {"", schema::Surface::Hook},
  };
  for (const Case& c : cases) EXPECT_EQ(surface_for_source(c.source), c.surface) << c.source;
}

TEST(HookEnvelope, DropsOnlyTheTopLevelUserEmail) {
  struct Case {
    const char* payload;
    const char* kept;
  } cases[] = {
      {R"({"user_email":"x","data":{"user_email":"y"}})", R"({"data":{"user_email":"y"}})"},
      {R"({"user_email":"x","a":1})", R"({"a":1})"},
      {R"([{"user_email":"x"}])", R"([{"user_email":"x"}])"},
      {R"("user_email")", R"("user_email")"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    schema::Envelope e = hook_envelope("codex", Value::parse(c.payload), Value::object());
    EXPECT_EQ(e.payload, Value::parse(c.kept)) << c.payload;
  }
}

TEST(HookEnvelope, BuildsTheRawEnvelopeOfAHookCall) {
  time::FixedClock clock(time::Instant{1700000000, 250'000'000});
  schema::Envelope e = hook_envelope("shell", Value::parse(R"({"cmd":"ls"})"),
                                     Value::parse(R"({"TERM_PROGRAM":"zed"})"), clock);
  e.session = "ses_abc";
  EXPECT_EQ(e.to_json(),
            R"({"v":1,"seq":0,"session":"ses_abc","source":"shell","surface":"shell",)"
            R"("received_at":"2023-11-14T22:13:20.250Z","meta":{"TERM_PROGRAM":"zed"},)"
            R"("payload":{"cmd":"ls"}})");
  // Without markers the line carries no meta at all.
  schema::Envelope bare = hook_envelope("x", Value::parse("{}"), Value::object(), clock);
  EXPECT_EQ(bare.to_json().find("meta"), std::string::npos);
  EXPECT_FALSE(bare.session.has_value());
}

}  // namespace
}  // namespace vq::observers
