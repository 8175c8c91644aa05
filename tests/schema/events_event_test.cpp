// The event's JSON object: sorted keys, optional members left out rather than null, empty refs
// left out, envelopes always written, and the kind's tagged form beside the event's members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "schema/events/event.hpp"

namespace vq::schema {
namespace {

Event minimal() {
  Event e;
  e.ts = time::Instant{1700000000, 0};
  e.observed_at = e.ts;
  e.source = "system";
  e.surface = Surface::System;
  e.actor = Actor::System;
  e.kind = events::AiTurnEnd{};
  return e;
}

TEST(EventJson, AbsentMembersAreLeftOut) {
  EXPECT_EQ(json::to_compact(minimal().to_json()),
            R"({"actor":"system","data":{},"envelopes":[],"kind":"ai.turn_end",)"
            R"("observed_at":"2023-11-14T22:13:20Z","seq":0,"source":"system",)"
            R"("surface":"system","ts":"2023-11-14T22:13:20Z","v":1})");
}

TEST(EventJson, EveryMember) {
  Event e = minimal();
  e.seq = 18446744073709551615u;
  e.session = "ses_abc";
  e.ts = time::Instant{1700000000, 120000000};
  e.observed_at = time::Instant{1700000001, 5};
  e.source = "claude-code";
  e.surface = Surface::Hook;
  e.client = "cli";
  e.actor = Actor::Human;
  e.thread = "t-1";
  e.kind = events::AiPrompt{"hi", false};
  e.refs = {{"turn_id", "9"}, {"context_stripped", "system-reminder"}};
  e.envelopes = {4, 7};
  e.dedup_key = "k";
  EXPECT_EQ(json::to_compact(e.to_json()),
            R"({"actor":"human","client":"cli","data":{"injected":false,"text":"hi"},)"
            R"("dedup_key":"k","envelopes":[4,7],"kind":"ai.prompt",)"
            R"("observed_at":"2023-11-14T22:13:21.000000005Z",)"
            R"("refs":{"context_stripped":"system-reminder","turn_id":"9"},)"
            R"("seq":18446744073709551615,"session":"ses_abc","source":"claude-code",)"
            R"("surface":"hook","thread":"t-1","ts":"2023-11-14T22:13:20.120Z","v":1})");
}

TEST(EventJson, CustomKindInTheSameTaggedForm) {
  Event e = minimal();
  e.actor = Actor::Agent;
  e.surface = Surface::Cdp;
  e.envelopes = {3};
  e.kind = EventKind::custom("ai.notification", 5);
  EXPECT_EQ(json::to_compact(e.to_json()),
            R"({"actor":"agent","data":5,"envelopes":[3],"kind":"ai.notification",)"
            R"("observed_at":"2023-11-14T22:13:20Z","seq":0,"source":"system",)"
            R"("surface":"cdp","ts":"2023-11-14T22:13:20Z","v":1})");

  e.kind = EventKind::custom("ai.notification", json::Value::array({1, "x"}));
  json::Value j = e.to_json();
  EXPECT_EQ(j["kind"], "ai.notification");
  EXPECT_EQ(j["data"], json::Value::array({1, "x"}));

  e.kind = EventKind::custom("session.canary", nullptr);
  j = e.to_json();
  ASSERT_TRUE(j.contains("data"));
  EXPECT_TRUE(j["data"].is_null());
}

}  // namespace
}  // namespace vq::schema
