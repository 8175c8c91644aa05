#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observers/agents/claude_code_project.hpp"
#include "observers/normalizers/lib.hpp"
#include "observers/normalizers/state.hpp"
#include "observers/normalizers/system.hpp"

namespace vq::observers {
namespace {

using json::Value;
using schema::Envelope;
using schema::Surface;

Envelope envelope(std::string source, Value payload) {
  Envelope e;
  e.seq = 42;
  e.session = "ses_test";
  e.source = std::move(source);
  e.surface = Surface::System;
  e.received_at = time::Instant{1700000000, 5};
  e.payload = std::move(payload);
  return e;
}

time::Instant utc(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                  uint32_t nanos = 0) {
  return time::from_civil(time::Civil{y, mo, d, h, mi, s, nanos});
}

TEST(NormalizerState, TypedAccessCreatesKeepsAndReplacesByType) {
  NormalizerState state;
  ThreadState& first = state.thread_state("claude-code/thread:t1");
  EXPECT_FALSE(first.client || first.model || first.mode);
  EXPECT_TRUE(first.tool_names.empty() && first.prompt_counts.empty() &&
              first.command_counts.empty() && first.seen_uuids.empty());
  first.model = "m1";
  first.prompt_counts[{surface_number(Surface::Hook), "h"}] += 1;
  first.prompt_counts[{surface_number(Surface::Hook), "h"}] += 1;
  first.prompt_counts[{surface_number(Surface::Transcript), "h"}] += 1;
  EXPECT_EQ(state.size(), 1u);

  ThreadState& again = state.thread_state("claude-code/thread:t1");
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.model, "m1");
  EXPECT_EQ((again.prompt_counts[{0, "h"}]), 2u);
  EXPECT_EQ((again.prompt_counts[{1, "h"}]), 1u);

  // Another type under the same key replaces the value with that type's default.
  state.rollout_state("k").usage_records = true;
  EXPECT_TRUE(state.rollout_state("k").usage_records);
  EXPECT_FALSE(state.thread_state("k").model);
  EXPECT_FALSE(state.rollout_state("k").usage_records);

  EXPECT_TRUE(state.browser_counts("browser/counts").empty());
  EXPECT_TRUE(state.gw_state("llm-gateway/emitted").emitted.empty());
}

TEST(NormalizerState, ShellAndGatewayRecords) {
  NormalizerState state;
  ShellState& shell = state.shell_state("shell/7");
  shell.running["1"] = RunningCommand{"pytest", std::nullopt, time::Instant{5, 0}};
  EXPECT_EQ(state.shell_state("shell/7").running.at("1").started, (time::Instant{5, 0}));
  state.shell_state("shell/7").running.erase("1");
  EXPECT_TRUE(state.shell_state("shell/7").running.empty());

  GwState& gw = state.gw_state("llm-gateway/emitted");
  EXPECT_TRUE(gw.emitted.insert({"conv", "gw-injected:1"}).second);
  EXPECT_FALSE(gw.emitted.insert({"conv", "gw-injected:1"}).second);
  EXPECT_TRUE(gw.emitted.insert({"other", "gw-injected:1"}).second);
}

TEST(Registry, HoldsTheTenSourcesInOrder) {
  Registry registry = lib::normalizers();
  std::vector<std::string> names;
  for (const auto& n : registry) names.emplace_back(n->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"claude-code", "codex", "cursor", "vscode", "workspace",
                                      "shell", "browser", "llm-gateway", "preview", "system"}));
}

TEST(Registry, DispatchMatchesTheSourceExactly) {
  Registry registry = lib::normalizers();
  NormalizerState state;
  Value payload = {{"kind", "session.end"}, {"data", {{"reason", "submit"}}}};
  EXPECT_EQ(lib::normalize_record(registry, envelope("system", payload), state).size(), 1u);
  EXPECT_TRUE(lib::normalize_record(registry, envelope("System", payload), state).empty());
  EXPECT_TRUE(lib::normalize_record(registry, envelope("mcp", payload), state).empty());
  EXPECT_TRUE(lib::normalize_record(registry, envelope("Shell", payload), state).empty());
  EXPECT_TRUE(state.empty());
}

TEST(MakeEvent, CopiesTheEnvelopeAndLeavesTheRestEmpty) {
  Envelope e = envelope("shell", Value::object());
  e.session.reset();
  e.surface = Surface::Shell;
  schema::Event ev = lib::make_event(e, schema::Actor::Human, lib::custom_kind("x.y", Value(1)));
  EXPECT_EQ(ev.v, 1u);
  EXPECT_EQ(ev.seq, 0u);
  EXPECT_FALSE(ev.session);
  EXPECT_EQ(ev.ts, e.received_at);
  EXPECT_EQ(ev.observed_at, e.received_at);
  EXPECT_EQ(ev.source, "shell");
  EXPECT_EQ(ev.surface, Surface::Shell);
  EXPECT_EQ(ev.actor, schema::Actor::Human);
  EXPECT_FALSE(ev.client || ev.thread || ev.dedup_key);
  EXPECT_TRUE(ev.refs.empty());
  EXPECT_EQ(ev.envelopes, (std::vector<std::uint64_t>{42}));
  EXPECT_EQ(ev.kind, schema::EventKind::custom("x.y", Value(1)));

  ev = lib::with_ref(std::move(ev), "a", "1");
  ev = lib::with_ref_str(std::move(ev), "a", "2");
  EXPECT_EQ(ev.refs, (std::map<std::string, std::string>{{"a", "2"}}));
}

TEST(Getters, ReadOnlyTheirOwnType) {
  Value v = Value::parse(R"({"neg": -3, "frac": 1.5, "digits": "7", "seven": 7, "big":
      18446744073709551615, "n": 12, "s": "text", "b": true})");
  EXPECT_EQ(lib::get_u64(v, "neg"), 0u);
  EXPECT_EQ(lib::get_u64(v, "frac"), 0u);
  EXPECT_EQ(lib::get_u64(v, "digits"), 0u);
  EXPECT_EQ(lib::get_u64(v, "missing"), 0u);
  EXPECT_EQ(lib::get_u64(v, "seven"), 7u);
  EXPECT_EQ(lib::get_u64(v, "big"), 18446744073709551615u);
  EXPECT_EQ(lib::get_u64(Value(7), "seven"), 0u);
  EXPECT_EQ(lib::get_u64(Value{{"i", 7}}, "i"), 7u);  // a signed integer built in code

  EXPECT_EQ(lib::get_str(v, "s"), "text");
  EXPECT_FALSE(lib::get_str(v, "n"));
  EXPECT_FALSE(lib::get_str(v, "b"));
  EXPECT_FALSE(lib::get_str(Value::array({"s"}), "s"));
}

TEST(Getters, TimeNeedsAnOffset) {
  struct Case {
    Value value;
    std::optional<time::Instant> want;
  };
  const Case cases[] = {
      {"2025-01-02 03:04:05+02:00", utc(2025, 1, 2, 1, 4, 5)},
      {"2025-01-02 03:04:05", std::nullopt},
      {"2025-01-02T03:04:05.250utc", utc(2025, 1, 2, 3, 4, 5, 250'000'000)},
      {"2025-01-02t03:04:05 Z", utc(2025, 1, 2, 3, 4, 5)},
      {"2025-01-02T03:04:05-0130  ", utc(2025, 1, 2, 4, 34, 5)},
      {"2025-01-02T03:04:05\xE2\x88\x92"
       "01:00",
       utc(2025, 1, 2, 4, 4, 5)},
      {"2025-01-02T03:04:05+24:00", std::nullopt},
      {"2025-01-02T03:04:05Z x", std::nullopt},
      {Value(1735786800), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib::get_time(Value{{"t", c.value}}, "t"), c.want) << c.value.dump();
  }
}

TEST(SystemNormalizer, PayloadForms) {
  const SystemNormalizer normalizer;
  NormalizerState state;
  auto run = [&](const char* payload) {
    return normalizer.normalize(envelope("system", Value::parse(payload)), state);
  };

  auto health = run(
      R"({"kind":"session.health","data":{"observer":"shell","status":"degraded","detail":null}})");
  ASSERT_EQ(health.size(), 1u);
  const auto* h = health[0].kind.get_if<schema::events::SessionHealth>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->observer, "shell");
  EXPECT_EQ(h->status, schema::HealthStatus::Degraded);
  EXPECT_EQ(health[0].actor, schema::Actor::System);
  EXPECT_EQ(health[0].ts, health[0].observed_at);
  EXPECT_FALSE(health[0].thread);
  EXPECT_EQ(health[0].envelopes, (std::vector<std::uint64_t>{42}));

  auto consent = run(
      R"({"kind":"session.consent","data":{"accepted":true,"text_sha256":"ab","observers":["shell"]},
          "text":"the consent text","ts":"2026-01-02T10:00:00.5+00:00"})");
  ASSERT_EQ(consent.size(), 1u);
  EXPECT_NE(consent[0].kind.get_if<schema::events::SessionConsent>(), nullptr);
  EXPECT_EQ(consent[0].ts, utc(2026, 1, 2, 10, 0, 0, 500'000'000));
  EXPECT_EQ(consent[0].to_json().dump().find("the consent text"), std::string::npos);

  auto canary = run(
      R"({"kind":"session.canary","data":{"observer":"shell","surface":"shell","nonce":"n1"}})");
  ASSERT_EQ(canary.size(), 1u);
  EXPECT_EQ(canary[0].kind,
            schema::EventKind::custom("session.canary",
                                      Value::parse(R"({"observer":"shell","surface":"shell",
                                                       "nonce":"n1"})")));

  auto heartbeat = run(R"({"kind":"session.heartbeat"})");
  ASSERT_EQ(heartbeat.size(), 1u);
  // No data reads as {}, which the typed heartbeat refuses: the custom kind keeps it.
  EXPECT_EQ(heartbeat[0].kind, schema::EventKind::custom("session.heartbeat", Value::object()));

  auto null_data = run(R"({"kind":"x.custom","data":null})");
  ASSERT_EQ(null_data.size(), 1u);
  EXPECT_EQ(null_data[0].kind, schema::EventKind::custom("x.custom", Value()));

  EXPECT_TRUE(run(R"({"kind":5,"data":{}})").empty());
  EXPECT_TRUE(run(R"([{"kind":"session.end"}])").empty());
  EXPECT_TRUE(run(R"({"data":{}})").empty());

  auto bad_ts = run(R"({"kind":"x","ts":"yesterday","thread":7})");
  ASSERT_EQ(bad_ts.size(), 1u);
  EXPECT_EQ(bad_ts[0].ts, bad_ts[0].observed_at);
  EXPECT_FALSE(bad_ts[0].thread);

  auto blank_ts = run(R"({"kind":"x","ts":"2026-12-14 18:37:52Z","thread":"t9"})");
  ASSERT_EQ(blank_ts.size(), 1u);
  EXPECT_EQ(blank_ts[0].ts, utc(2026, 12, 14, 18, 37, 52));
  EXPECT_EQ(blank_ts[0].thread, "t9");
  EXPECT_TRUE(state.empty());
}

TEST(ClaudeCodeProject, DashesEveryCharacterButAsciiLettersAndDigits) {
  std::string out = "keep:";
  claude_code::dash_non_alnum("C:\\Users\\Zoë/a_b.c 9", out);
  EXPECT_EQ(out, "keep:C--Users-Zo--a-b-c-9");
  out.clear();
  claude_code::dash_non_alnum("/home/日本", out);
  EXPECT_EQ(out, "-home---");
}

}  // namespace
}  // namespace vq::observers
