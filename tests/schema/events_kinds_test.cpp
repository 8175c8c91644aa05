// Event kinds as a whole: the 43 names in declaration order, the tagged form, the custom kind,
// and reading a tagged value into a kind without ever losing one that names a kind.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "schema/events/kinds.hpp"

namespace vq::schema {
namespace events_kinds_test {
namespace {

json::Value parse(const std::string& text) {
  return json::Value::parse(text);
}

const std::array<std::string_view, 43> kNames = {
    "session.start",    "session.consent",  "session.health",         "session.heartbeat",
    "session.end",      "ai.session_start", "ai.session_end",         "ai.prompt",
    "ai.response",      "ai.tool_call",     "ai.tool_result",         "ai.usage",
    "ai.turn_end",      "ai.interrupt",     "ai.permission_decision", "ai.mode_change",
    "ai.command",       "fs.change",        "vcs.snapshot",           "vcs.commit",
    "shell.command",    "shell.exit",       "editor.focus",           "editor.visible",
    "editor.tab",       "editor.save",      "editor.file_change",     "editor.window",
    "editor.terminal",  "editor.task",      "editor.debug",           "browser.navigation",
    "browser.tab",      "browser.copy",     "browser.paste",          "preview.open",
    "preview.navigate", "preview.close",    "preview.port",           "test.run",
    "test.result",      "check.run",        "check.result",
};

// Every named kind with its record's default values, by declaration index.
template <std::size_t... I>
std::vector<EventKind> named_kinds(std::index_sequence<I...>) {
  return {EventKind(std::variant_alternative_t<I, EventKind::Variant>{})...};
}
std::vector<EventKind> every_named_kind() {
  return named_kinds(std::make_index_sequence<EventKind::kNamedCount>{});
}

TEST(EventKinds, NamesInDeclarationOrder) {
  std::vector<EventKind> kinds = every_named_kind();
  ASSERT_EQ(kinds.size(), kNames.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(kinds[i].index(), i);
    EXPECT_EQ(kinds[i].kind_name(), kNames[i]);
    Result<std::size_t> index = EventKind::variant_from_kind(kNames[i]);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(*index, i);

    Result<json::Value> alone = kinds[i].serialize_value();
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ((*alone)["kind"], json::Value(kNames[i]));
    EXPECT_TRUE((*alone)["data"].is_object());
    EXPECT_EQ(*alone, kinds[i].to_json_object());

    // Even the default record of every kind reads back as itself.
    Result<EventKind> back = EventKind::from_json_or_custom(kinds[i].to_json_object());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, kinds[i]);
  }
  for (const char* other : {"Session.start", "session.start ", "session", "", "ai.notification"}) {
    EXPECT_FALSE(EventKind::variant_from_kind(other).ok()) << other;
  }
}

// Data of every named kind must be an object, whatever its fields: anything else, an array in
// field order included, keeps the event as the custom kind with the data unchanged, through
// both the object form (data held back) and the array form (data read directly).
TEST(EventKinds, EveryNamedKindNeedsObjectData) {
  for (std::string_view name : kNames) {
    for (const char* data : {"null", "true", "0", "1.5", R"("x")", "[]", R"(["a",1])"}) {
      SCOPED_TRACE(std::string(name) + " " + data);
      const EventKind custom = EventKind::custom(std::string(name), parse(data));
      Result<EventKind> object_form = EventKind::from_json_or_custom(
          json::Value{{"kind", std::string(name)}, {"data", parse(data)}});
      ASSERT_TRUE(object_form.ok());
      EXPECT_EQ(*object_form, custom);
      Result<EventKind> array_form =
          EventKind::from_json_or_custom(json::Value::array({std::string(name), parse(data)}));
      ASSERT_TRUE(array_form.ok());
      EXPECT_EQ(*array_form, custom);
    }
  }
}

// A name is one of the 43 only byte for byte: other words of each family, and the known names
// in other letter case or with white space, stay custom even with data that would fit.
TEST(EventKinds, NearMissNamesStayCustom) {
  std::vector<std::string> names = {
      "session.canary", "ai.notification", "ai.compact",    "fs.rename",      "vcs.push",
      "shell.start",    "editor.scroll",   "browser.click", "preview.reload", "test.skip",
      "check.fix",      "session",         "turn_end",      ".start",         "sessionstart"};
  for (std::string_view known : kNames) {
    std::string upper(known);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    names.push_back(upper);
    names.push_back(std::string(known) + " ");
    names.push_back(" " + std::string(known));
  }
  const json::Value data = json::Value::object();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(EventKind::variant_from_kind(name).ok());
    Result<EventKind> kind =
        EventKind::from_json_or_custom(json::Value{{"kind", name}, {"data", data}});
    ASSERT_TRUE(kind.ok());
    EXPECT_EQ(*kind, EventKind::custom(name, data));
    EXPECT_EQ(kind->kind_name(), name);
  }
}

TEST(EventKinds, TaggedFormOfKindWithoutFields) {
  EXPECT_EQ(json::to_compact(EventKind(events::AiTurnEnd{}).to_json_object()),
            R"({"data":{},"kind":"ai.turn_end"})");
}

TEST(EventKinds, CustomKindKeepsNameAndData) {
  for (const char* data : {"null", "5", R"("text")", "[1,{}]", R"({"z":1,"a":[]})"}) {
    EventKind custom = EventKind::custom("session.start", parse(data));
    EXPECT_TRUE(custom.is_custom());
    EXPECT_EQ(custom.kind_name(), "session.start");
    EXPECT_EQ(
        json::to_compact(custom.to_json_object()),
        std::string(R"({"data":)") + json::to_compact(parse(data)) + R"(,"kind":"session.start"})");
  }
  EXPECT_EQ(EventKind::custom("", nullptr).kind_name(), "");
  EXPECT_EQ(EventKind().kind_name(), "");
}

TEST(EventKinds, CustomKindCannotBeSerializedAlone) {
  EventKind custom = EventKind::custom("ai.thought", json::Value::object());
  Result<json::Value> alone = custom.serialize_value();
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().message(), "the enum variant EventKind::Custom cannot be serialized");

  json::Value object = {{"v", 1}};
  EXPECT_FALSE(custom.serialize_flat(object).ok());
  EXPECT_EQ(object, (json::Value{{"v", 1}}));

  json::Value event = {{"v", 1}, {"kind", "placeholder"}};
  ASSERT_TRUE(EventKind(events::SessionEnd{"submitted"}).serialize_flat(event).ok());
  EXPECT_EQ(json::to_compact(event),
            R"({"data":{"reason":"submitted"},"kind":"session.end","v":1})");
}

// What from_json_or_custom gives: a named kind, the custom kind, or a failure.
struct KindCase {
  std::string input;
  enum { Named, Custom, Fails } outcome;
  std::string custom_kind = {};  // for Custom
  std::string custom_data = {};  // for Custom, compact JSON
};

TEST(EventKinds, FromJsonOrCustom) {
  const std::vector<KindCase> cases = {
      {R"({"kind":"session.start","data":{"profile":"vm","cli_version":"1","platform":"p"},"x":1})",
       KindCase::Named},
      {R"({"kind":"ai.turn_end","data":{}})", KindCase::Named},
      {R"({"data":{"anything":[1]},"kind":"ai.turn_end"})", KindCase::Named},
      {R"(["ai.turn_end",{}])", KindCase::Named},
      {R"({"kind":"session.start"})", KindCase::Custom, "session.start", "null"},
      {R"({"kind":"session.start","data":{"profile":"vm"}})", KindCase::Custom, "session.start",
       R"({"profile":"vm"})"},
      {R"({"kind":"ai.turn_end","data":null})", KindCase::Custom, "ai.turn_end", "null"},
      {R"({"kind":"ai.turn_end","data":7})", KindCase::Custom, "ai.turn_end", "7"},
      {R"({"kind":"ai.turn_end","data":"x"})", KindCase::Custom, "ai.turn_end", R"("x")"},
      {R"({"kind":"ai.turn_end","data":[{}]})", KindCase::Custom, "ai.turn_end", "[{}]"},
      {R"({"kind":"AI.TURN_END","data":{}})", KindCase::Custom, "AI.TURN_END", "{}"},
      {R"({"kind":"session.canary","data":{"nonce":"n","observer":"shell"}})", KindCase::Custom,
       "session.canary", R"({"nonce":"n","observer":"shell"})"},
      {R"({"kind":"","data":1.5})", KindCase::Custom, "", "1.5"},
      {R"(["ai.turn_end"])", KindCase::Custom, "ai.turn_end", "null"},
      {R"(["ai.thought",{"t":1}])", KindCase::Custom, "ai.thought", R"({"t":1})"},
      {R"([])", KindCase::Fails},
      {R"(["ai.turn_end",{},{}])", KindCase::Fails},
      {R"([5,{}])", KindCase::Fails},
      {R"({})", KindCase::Fails},
      {R"({"kind":5,"data":{}})", KindCase::Fails},
      {R"({"kind":null})", KindCase::Fails},
      {R"({"kind":["ai.turn_end"]})", KindCase::Fails},
      {R"({"kind":{}})", KindCase::Fails},
      {R"("session.start")", KindCase::Fails},
      {R"(null)", KindCase::Fails},
      {R"(true)", KindCase::Fails},
      {R"(3)", KindCase::Fails},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.input);
    Result<EventKind> kind = EventKind::from_json_or_custom(parse(c.input));
    if (c.outcome == KindCase::Fails) {
      EXPECT_FALSE(kind.ok());
      continue;
    }
    ASSERT_TRUE(kind.ok()) << kind.error().to_string();
    if (c.outcome == KindCase::Named) {
      EXPECT_FALSE(kind->is_custom());
    } else {
      EXPECT_EQ(*kind, EventKind::custom(c.custom_kind, parse(c.custom_data)));
      // Written again, a custom kind gives back exactly what was received.
      EXPECT_EQ(kind->to_json_object(),
                (json::Value{{"kind", c.custom_kind}, {"data", parse(c.custom_data)}}));
    }
  }
}

TEST(EventKinds, NamedKindWritesItsRecordNotTheInput) {
  // Ignored keys are gone, absent optional fields come back as null.
  Result<EventKind> kind = EventKind::from_json_or_custom(
      parse(R"({"kind":"session.health","data":{"status":"ok","observer":"b","extra":1}})"));
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(json::to_compact(kind->to_json_object()),
            R"({"data":{"detail":null,"observer":"b","status":"ok"},"kind":"session.health"})");
}

TEST(EventKinds, RawKindForms) {
  Result<RawKind> object = RawKind::from_value(parse(R"({"kind":"k","data":[1],"other":2})"));
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(*object, (RawKind{"k", parse("[1]")}));
  Result<RawKind> pair = RawKind::from_value(parse(R"(["k",{"a":1}])"));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(*pair, (RawKind{"k", parse(R"({"a":1})")}));
  Result<RawKind> single = RawKind::from_value(parse(R"(["k"])"));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, (RawKind{"k", nullptr}));
}

}  // namespace
}  // namespace events_kinds_test
}  // namespace vq::schema
