// The shell normaliser: start and exit reports to shell, test and check events, paired per
// shell process.
#include "observers/shell/normalizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::observers {
namespace shell_normalizer_test {
namespace {

namespace events = schema::events;
using schema::CheckKind;

const time::Instant kReceived{1800000000, 0};
// 2023-11-14T22:13:20Z
constexpr std::int64_t kStartMs = 1700000000000;

class ShellNormalizerTest : public ::testing::Test {
 protected:
  std::vector<schema::Event> feed(const std::string& payload) {
    schema::Envelope e;
    e.seq = ++seq_;
    e.session = "ses_shell";
    e.source = "shell";
    e.surface = schema::Surface::Shell;
    e.received_at = kReceived;
    e.payload = json::Value::parse(payload);
    return ShellNormalizer().normalize(e, state_);
  }

  NormalizerState state_;
  std::uint64_t seq_ = 0;
};

std::string start(const std::string& cmd_id, const std::string& command,
                  std::int64_t ts = kStartMs) {
  return R"({"event":"start","shell":"bash","pid":4242,"cmd_id":)" + cmd_id + R"(,"ts_ms":)" +
         std::to_string(ts) + R"(,"cwd":"/w","command":)" + json::Value(command).dump() + "}";
}

std::string exit_report(const std::string& cmd_id, int code, const std::string& extra = "") {
  return R"({"event":"exit","shell":"bash","pid":4242,"cmd_id":)" + cmd_id + R"(,"ts_ms":)" +
         std::to_string(kStartMs + 1520) + R"(,"code":)" + std::to_string(code) + extra + "}";
}

TEST_F(ShellNormalizerTest, TestRunPairsItsExitThroughTheShellState) {
  auto started = feed(start("7", "pytest -q"));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(*started[0].kind.get_if<events::ShellCommand>(),
            (events::ShellCommand{"pytest -q", "/w"}));
  EXPECT_EQ(*started[1].kind.get_if<events::TestRun>(), (events::TestRun{"pytest -q"}));
  for (const auto& e : started) {
    EXPECT_EQ(e.thread, "shell:4242");
    EXPECT_EQ(e.client, "bash");
    EXPECT_EQ(e.refs, (std::map<std::string, std::string>{{"cmd_id", "7"}}));
    EXPECT_EQ(e.actor, schema::Actor::Human);
    EXPECT_EQ(e.ts, (time::Instant{1700000000, 0}));
    EXPECT_EQ(e.observed_at, kReceived);
    EXPECT_EQ(e.envelopes, std::vector<std::uint64_t>{1});
  }
  const auto& running = state_.shell_state("shell/4242").running;
  ASSERT_EQ(running.count("7"), 1u);
  EXPECT_EQ(running.at("7").test_command, "pytest -q");

  auto ended = feed(exit_report("7", 0, R"(,"duration_ms":1520)"));
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(*ended[0].kind.get_if<events::ShellExit>(), (events::ShellExit{0, 1520}));
  events::TestResult ok;
  ok.ok = true;
  EXPECT_EQ(*ended[1].kind.get_if<events::TestResult>(), ok);
  EXPECT_TRUE(state_.shell_state("shell/4242").running.empty());

  feed(start("8", "pytest -q"));
  auto failed = feed(exit_report("8", 1));
  ASSERT_EQ(failed.size(), 2u);
  // Without its own duration the exit's is computed from the two report times.
  EXPECT_EQ(*failed[0].kind.get_if<events::ShellExit>(), (events::ShellExit{1, 1520}));
  EXPECT_FALSE(failed[1].kind.get_if<events::TestResult>()->ok);
}

TEST_F(ShellNormalizerTest, ChecksUndecidedTestsAndPlainCommands) {
  auto lint = feed(start("1", "npm run lint"));
  ASSERT_EQ(lint.size(), 2u);
  EXPECT_EQ(*lint[1].kind.get_if<events::CheckRun>(),
            (events::CheckRun{CheckKind::Lint, "npm run lint"}));
  auto lint_end = feed(exit_report("1", 2));
  ASSERT_EQ(lint_end.size(), 2u);
  EXPECT_EQ(*lint_end[1].kind.get_if<events::CheckResult>(),
            (events::CheckResult{CheckKind::Lint, false}));

  feed(start("2", "pytest && echo done"));
  EXPECT_EQ(feed(exit_report("2", 1)).size(), 1u);

  EXPECT_EQ(feed(start("3", "ls -la")).size(), 1u);
  EXPECT_EQ(feed(exit_report("3", 0)).size(), 1u);

  // A start 1000 ms after its exit gives no duration.
  feed(start("4", "ls", kStartMs + 2520));
  auto backwards = feed(exit_report("4", 0));
  EXPECT_EQ(*backwards[0].kind.get_if<events::ShellExit>(), (events::ShellExit{0, std::nullopt}));
}

TEST_F(ShellNormalizerTest, UnpairedReportsAndMemberDefaults) {
  // An exit with no start, or from another shell, gives the exit alone with its own duration.
  feed(start("5", "pytest"));
  auto other = feed(
      R"({"event":"exit","pid":99,"cmd_id":5,"code":0,"duration_ms":3,"ts_ms":1700000000000})");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(*other[0].kind.get_if<events::ShellExit>(), (events::ShellExit{0, 3}));
  EXPECT_FALSE(other[0].client.has_value());
  EXPECT_EQ(state_.shell_state("shell/4242").running.size(), 1u);

  // No pid: one shared "?" shell. No cmd_id: no refs, nothing stored.
  auto anon = feed(R"({"event":"start","command":"make test"})");
  ASSERT_EQ(anon.size(), 2u);
  EXPECT_EQ(anon[0].thread, "shell:?");
  EXPECT_TRUE(anon[0].refs.empty());
  EXPECT_EQ(anon[0].ts, kReceived);
  EXPECT_EQ(*anon[0].kind.get_if<events::ShellCommand>(), (events::ShellCommand{"make test", {}}));
  EXPECT_TRUE(state_.shell_state("shell/?").running.empty());

  for (const char* ignored : {R"({"event":"Start","pid":1})", R"({"pid":1})", R"([1,2])", "null"}) {
    EXPECT_TRUE(feed(ignored).empty()) << ignored;
  }

  struct Case {
    const char* payload;
    std::int32_t code;
    const char* thread;
    bool has_ts;
  } cases[] = {
      {R"({"event":"exit","pid":1,"code":"1"})", 0, "shell:1", false},
      {R"({"event":"exit","pid":"a","code":4294967297})", 1, "shell:a", false},
      {R"({"event":"exit","pid":12.5,"code":-1,"ts_ms":1.7e12})", -1, "shell:12.5", false},
      {R"({"event":"exit","pid":2,"code":1.0,"ts_ms":-5})", 0, "shell:2", true},
      {R"({"event":"exit","pid":3,"ts_ms":9223372036854775807})", 0, "shell:3", false},
      {R"({"event":"exit","pid":4,"code":18446744073709551615})", 0, "shell:4", false},
  };
  for (const auto& c : cases) {
    auto out = feed(c.payload);
    ASSERT_EQ(out.size(), 1u) << c.payload;
    EXPECT_EQ(out[0].kind.get_if<events::ShellExit>()->code, c.code) << c.payload;
    EXPECT_EQ(out[0].thread, c.thread) << c.payload;
    EXPECT_EQ(out[0].ts != kReceived, c.has_ts) << c.payload;
  }
  EXPECT_EQ(feed(R"({"event":"exit","pid":2,"ts_ms":-5})")[0].ts, (time::Instant{-1, 995000000}));
}

TEST_F(ShellNormalizerTest, RegisteredUnderItsSource) {
  auto registry = lib::normalizers();
  schema::Envelope e;
  e.source = "shell";
  e.surface = schema::Surface::Shell;
  e.payload = json::Value::parse(R"({"event":"start","pid":1,"command":"tsc"})");
  auto out = lib::normalize_record(registry, e, state_);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].kind.get_if<events::CheckRun>()->kind, CheckKind::Typecheck);
}

}  // namespace
}  // namespace shell_normalizer_test
}  // namespace vq::observers
