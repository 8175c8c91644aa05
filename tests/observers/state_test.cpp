// The JSON forms of the rollout and gateway state records: what they write, that it reads back
// to the same record, and what the readers refuse; the bounded maps they are kept in.
#include "observers/normalizers/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vq::observers {
namespace {

template <class T>
std::string form(const T& state) {
  std::string out;
  state.serialize(out);
  return out;
}

TEST(StateForms, RolloutStateWritesSortedAndReadsBack) {
  RolloutState full;
  full.session_id = "S";
  full.model = "gpt-\"5\"";
  full.usage_records = true;
  full.call_names = {{"c2", "shell"}, {"c1", "apply_patch"}, {"é", "exec"}};
  full.code_mode_calls = {"c2", "c1"};
  const std::string text = form(full);
  EXPECT_EQ(text, R"({"session_id":"S","turn_id":null,"model":"gpt-\"5\"","usage_records":true,)"
                  R"("call_names":{"c1":"apply_patch","c2":"shell","é":"exec"},)"
                  R"("code_mode_calls":["c1","c2"]})");
  auto back = RolloutState::deserialize(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);

  const RolloutState empty;
  EXPECT_EQ(form(empty), R"({"session_id":null,"turn_id":null,"model":null,"usage_records":false,)"
                         R"("call_names":{},"code_mode_calls":[]})");
  for (const char* text : {"{}", R"({"session_id":null,"unknown":[1]})"}) {
    auto read = RolloutState::deserialize(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, empty) << text;
  }
}

TEST(StateForms, GwStateWritesPairsAsArraysAndReadsBack) {
  GwState full;
  full.emitted = {{"t2", "gw-prompt:1:ab"}, {"", "gw-injected:cd"}, {"t1", "gw-injected:cd"}};
  full.usage_keys = {{"req_2", "usage:msg_9"}, {"req_1", "usage:req_1"}};
  const std::string text = form(full);
  EXPECT_EQ(text,
            R"({"emitted":[["","gw-injected:cd"],["t1","gw-injected:cd"],["t2","gw-prompt:1:ab"]],)"
            R"("usage_keys":{"req_1":"usage:req_1","req_2":"usage:msg_9"}})");
  auto back = GwState::deserialize(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);

  EXPECT_EQ(form(GwState{}), R"({"emitted":[],"usage_keys":{}})");
  auto missing = GwState::deserialize("{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, GwState{});
  // The order of the pairs carries no meaning, and a pair given twice is one.
  auto reordered =
      GwState::deserialize(R"({"emitted":[["t","b"],["t","a"],["t","b"]],"usage_keys":{}})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->emitted.size(), 2u);
  EXPECT_EQ(form(*reordered), R"({"emitted":[["t","a"],["t","b"]],"usage_keys":{}})");
}

TEST(StateForms, ReadersRefuseMistypedForms) {
  struct Case {
    bool gateway;
    const char* text;
    const char* message;  // a part of the error
  };
  const Case cases[] = {
      {true, R"({"emitted":[["t"]]})", "invalid length 1, expected a tuple of size 2"},
      {true, R"({"emitted":[[]]})", "invalid length 0, expected a tuple of size 2"},
      {true, R"({"emitted":[["t","k","x"]]})", "trailing characters"},
      {true, R"({"emitted":[["t",1]]})", "invalid type: integer `1`, expected a string"},
      {true, R"({"emitted":{}})", "expected a sequence"},
      {true, R"({"usage_keys":{"r":null}})", "invalid type: null, expected a string"},
      {true, R"({"emitted":[],"emitted":[]})", "duplicate field `emitted`"},
      {true, "[]", ""},  // the array form of a record: both fields defaulted
      {false, R"({"session_id":5})", "invalid type: integer `5`, expected a string"},
      {false, R"({"usage_records":"yes"})", "expected a boolean"},
      {false, R"({"code_mode_calls":"c1"})", "expected a sequence"},
      {false, R"({"call_names":[]})", "expected a map"},
      {false, R"({"model":"m"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    // The reader's error, or none.
    const auto failure = [](const auto& read) -> std::optional<std::string> {
      if (read) return std::nullopt;
      return read.error().to_string();
    };
    const std::optional<std::string> error = c.gateway ? failure(GwState::deserialize(c.text))
                                                       : failure(RolloutState::deserialize(c.text));
    if (std::string_view(c.message).empty()) {
      EXPECT_FALSE(error) << c.text << ": " << error.value_or("");
    } else {
      ASSERT_TRUE(error) << c.text;
      EXPECT_NE(error->find(c.message), std::string::npos) << c.text << ": " << *error;
    }
  }
}

// The key used longest ago goes first: a lookup that finds and a repeated entry are uses, a
// plain presence check or `at` is not; a copy keeps the order of use.
TEST(RecentMap, ForgetsTheKeyUsedLongestAgo) {
  RecentMap<std::string, int> map(3);
  map.insert_or_assign("a", 1);
  map.insert_or_assign("b", 2);
  map.insert_or_assign("c", 3);
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_FALSE(map.emplace("b", 9).second);
  EXPECT_EQ(map.at("c"), 3);
  map.insert_or_assign("d", 4);
  EXPECT_EQ(map.find("c"), nullptr);
  EXPECT_EQ(map.at("b"), 2);

  RecentMap<std::string, int> copy = map;
  copy.insert_or_assign("e", 5);
  EXPECT_EQ(copy.find("a"), nullptr);
  EXPECT_NE(copy.find("b"), nullptr);
  EXPECT_EQ(map.size(), 3u);

  RecentSet<std::string> set(2);
  EXPECT_TRUE(set.insert("x").second);
  EXPECT_TRUE(set.insert("y").second);
  EXPECT_FALSE(set.insert("x").second);
  EXPECT_TRUE(set.contains("y"));
  EXPECT_TRUE(set.insert("z").second);
  EXPECT_FALSE(set.contains("y"));
  EXPECT_TRUE(set.contains("x"));
}

}  // namespace
}  // namespace vq::observers
