// The five small enumerations: their names, the string and one-key map forms, the catch-all
// `other` of EditorAction and CheckKind, and the strict sets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "schema/events/enums.hpp"

namespace vq::schema {
namespace events_enums_test {
namespace {

json::Value parse(const std::string& text) {
  return json::Value::parse(text);
}

template <class E>
void expect_names(const std::vector<std::pair<E, std::string>>& table) {
  for (const auto& [value, text] : table) {
    EXPECT_EQ(name(value), text);
    EXPECT_EQ(to_value(value), json::Value(text));
    // Each name reads back as itself, through both readers and both forms.
    for (const json::Value& form : {json::Value(text), json::Value{{text, nullptr}}}) {
      Result<E> direct = from_value<E>(form);
      Result<E> held_back = from_content<E>(form);
      ASSERT_TRUE(direct.ok()) << text;
      ASSERT_TRUE(held_back.ok()) << text;
      EXPECT_EQ(*direct, value);
      EXPECT_EQ(*held_back, value);
    }
  }
}

TEST(Enumerations, NamesWriteAndReadBack) {
  expect_names<ToolCategory>({{ToolCategory::Work, "work"},
                              {ToolCategory::Host, "host"},
                              {ToolCategory::Unknown, "unknown"}});
  expect_names<EditorAction>({{EditorAction::Open, "open"},
                              {EditorAction::Close, "close"},
                              {EditorAction::Other, "other"}});
  expect_names<CheckKind>({{CheckKind::Lint, "lint"},
                           {CheckKind::Typecheck, "typecheck"},
                           {CheckKind::Build, "build"},
                           {CheckKind::Format, "format"},
                           {CheckKind::Other, "other"}});
  expect_names<HealthStatus>({{HealthStatus::Ok, "ok"},
                              {HealthStatus::Degraded, "degraded"},
                              {HealthStatus::Failed, "failed"}});
  expect_names<FsOp>({{FsOp::Create, "create"},
                      {FsOp::Modify, "modify"},
                      {FsOp::Delete, "delete"},
                      {FsOp::Rename, "rename"}});
  EXPECT_EQ(name(Actor::Human), "human");
  EXPECT_EQ(name(Actor::Agent), "agent");
  EXPECT_EQ(to_value(Actor::System), json::Value("system"));
}

TEST(Enumerations, CatchAllReadsAnyOtherNameAsOther) {
  for (const char* text : {"Open", "", " open", "open ", "rename"}) {
    Result<EditorAction> action = variant_from_name<EditorAction>(text);
    ASSERT_TRUE(action.ok());
    EXPECT_EQ(*action, EditorAction::Other) << text;
  }
  Result<CheckKind> kind = from_content<CheckKind>(parse(R"({"Lint":null})"));
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(*kind, CheckKind::Other);
}

TEST(Enumerations, StrictSetsNameTheUnknownText) {
  Result<ToolCategory> category = variant_from_name<ToolCategory>("Work");
  ASSERT_FALSE(category.ok());
  EXPECT_EQ(category.error().message(),
            "unknown variant `Work`, expected one of `work`, `host`, `unknown`");
  Result<FsOp> op = from_value<FsOp>(json::Value("created"));
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error().message(),
            "unknown variant `created`, expected one of `create`, `modify`, `delete`, `rename`");
  Result<HealthStatus> status = from_content<HealthStatus>(json::Value("OK"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "unknown variant `OK`, expected one of `ok`, `degraded`, `failed`");
}

TEST(Enumerations, MapAndOtherForms) {
  struct Case {
    std::string input;
    bool direct_ok;
    bool held_back_ok;
    std::string message;  // of the direct reader, when it fails
  };
  const std::vector<Case> cases = {
      {R"({"rename":{}})", false, true, "invalid type: map, expected unit"},
      {R"({"rename":{"a":1}})", false, false, "invalid type: map, expected unit"},
      {R"({"rename":1})", false, false, "invalid type: integer `1`, expected unit"},
      {R"({"create":null,"delete":null})", false, false,
       "invalid value: map, expected map with a single key"},
      {R"({})", false, false, "invalid value: map, expected map with a single key"},
      // The name is checked before the value.
      {R"({"move":1})", false, false,
       "unknown variant `move`, expected one of `create`, `modify`, `delete`, `rename`"},
      {R"(0)", false, false, "invalid type: integer `0`, expected string or map"},
      {R"(null)", false, false, "invalid type: null, expected string or map"},
      {R"(["create"])", false, false, "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<FsOp> direct = from_value<FsOp>(parse(c.input));
    Result<FsOp> held_back = from_content<FsOp>(parse(c.input));
    EXPECT_EQ(direct.ok(), c.direct_ok);
    EXPECT_EQ(held_back.ok(), c.held_back_ok);
    if (!direct.ok()) {
      EXPECT_EQ(direct.error().message(), c.message);
    }
  }

  // With a catch-all the unknown name passes and the value decides.
  Result<EditorAction> action = from_value<EditorAction>(parse(R"({"spin":1})"));
  ASSERT_FALSE(action.ok());
  EXPECT_EQ(action.error().message(), "invalid type: integer `1`, expected unit");
  Result<HealthStatus> status = from_value<HealthStatus>(parse(R"({"spin":1})"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "unknown variant `spin`, expected one of `ok`, `degraded`, `failed`");
}

TEST(Enumerations, HealthStatusSerializesAsQuotedName) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("status");
  serialize(HealthStatus::Degraded, writer);
  writer.end_object();
  EXPECT_EQ(out, R"({"status":"degraded"})");
}

// status.json reads the status straight from its text; failures carry the text position.
TEST(Enumerations, HealthStatusFromJsonText) {
  auto read = [](std::string_view text) -> Result<HealthStatus> {
    HealthStatus status = HealthStatus::Ok;
    VQ_TRY(json::read_document(text, json::Input::Text,
                               [&](json::Reader& r) { return deserialize(r, status); }));
    return status;
  };
  const std::vector<std::pair<std::string, HealthStatus>> good = {
      {R"("failed")", HealthStatus::Failed},
      {R"({"degraded":null})", HealthStatus::Degraded},
      {" {\n \"ok\" :\tnull } ", HealthStatus::Ok},
  };
  for (const auto& [text, want] : good) {
    Result<HealthStatus> got = read(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << text;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"ok":null,"failed":null})", "expected value"},
      {R"({})", "expected value"},
      {R"({"ok":{}})", "invalid type: map, expected unit"},
      {R"({"ok":1})", "invalid type: integer `1`, expected unit"},
      {R"({5:null})", "key must be a string"},
      {R"({"ok" null})", "expected `:`"},
      {R"("Ok")", "unknown variant `Ok`, expected one of `ok`, `degraded`, `failed`"},
      {R"({"fine":null})", "unknown variant `fine`, expected one of `ok`, `degraded`, `failed`"},
      {R"(0)", "expected value"},
      {R"(null)", "expected value"},
      {R"(["ok"])", "expected value"},
  };
  for (const auto& [text, message] : bad) {
    Result<HealthStatus> got = read(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message().rfind(message + " at line 1 column ", 0), 0u)
        << text << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace events_enums_test
}  // namespace vq::schema
