// The observer table: a row is found by its exact id alone, and each observer's kind is asked of
// its row.
#include "session/observer_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vq::session {
namespace observer_table_test {

TEST(ObserverRows, FoundByTheirExactIdAlone) {
  std::set<std::string_view> ids;
  for (const ObserverRow& row : observer_rows()) {
    EXPECT_EQ(observer_row(row.id), &row) << row.id;
    EXPECT_TRUE(is_observer_kind(row.id, row.kind)) << row.id;
    EXPECT_NE(row.disclosure, nullptr) << row.id;
    // An AI tool has a program to look for; nothing else has one.
    EXPECT_EQ(row.kind == ObserverKind::kAgent, !row.command.empty()) << row.id;
    ids.insert(row.id);
  }
  EXPECT_EQ(ids.size(), observer_rows().size());
  for (std::string_view other : {"", "Codex", "claude", "llm-gateway", "system", "workspace "}) {
    EXPECT_EQ(observer_row(other), nullptr) << other;
    EXPECT_FALSE(is_observer_kind(other, ObserverKind::kAgent)) << other;
  }
}

// The backend's model gateway is known, with a row of its own, but is none of the observers this
// program runs.
TEST(ObserverRows, TheModelGatewayIsKnownApart) {
  const ObserverRow* gateway = known_observer_row("llm-gateway");
  ASSERT_NE(gateway, nullptr);
  EXPECT_EQ(gateway->id, "llm-gateway");
  EXPECT_TRUE(is_observer_kind("llm-gateway", ObserverKind::kGateway));
  for (const ObserverRow& row : observer_rows()) {
    EXPECT_EQ(known_observer_row(row.id), &row) << row.id;
    EXPECT_NE(row.kind, ObserverKind::kGateway) << row.id;
  }
  EXPECT_EQ(known_observer_row("system"), nullptr);
  EXPECT_EQ(known_observer_row("llm-gateway "), nullptr);
}

}  // namespace observer_table_test
}  // namespace vq::session
