#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json_record.hpp"
#include "schema/manifest/active_session.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::schema {
namespace {

// An enclosing document that holds a manifest in place, the way state.json and the claim
// answer do.
struct Doc {
  std::string session;
  Manifest manifest;
  static const json::Record<Doc>& json_record() {
    static const json::Field<Doc> fields[] = {
        json::field<&Doc::session>("session"),
        json::field<&Doc::manifest>("manifest"),
    };
    static const json::Record<Doc> record("Doc", fields);
    return record;
  }
};

const std::string kMin =
    R"("schema":1,"session":"s","vertical":"coding","profile":"local","time_limit":"1h")";

Result<Manifest> read(std::string_view text) {
  return json::read_json<Manifest>(text);
}

std::string read_error(std::string_view text) {
  auto r = read(text);
  if (r.ok()) {
    ADD_FAILURE() << "read: " << text;
    return {};
  }
  return r.error().message();
}

// The message without its position suffix.
std::string message_of(std::string_view text) {
  std::string e = read_error(text);
  return e.substr(0, e.rfind(" at line "));
}

struct Case {
  std::string text;
  std::string message;
};

void check_messages(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(ManifestJson, PositionsCountFromTheEnclosingDocument) {
  // A missing key points at the closing brace; a repeated key at the end of the key; a value
  // of the wrong kind at the end of the value.
  EXPECT_EQ(read_error("{}"), "missing field `schema` at line 1 column 2");
  EXPECT_EQ(read_error(R"({"schema":1,"schema":1})"),
            "duplicate field `schema` at line 1 column 20");
  EXPECT_EQ(read_error(R"({"schema":1.0})"),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 13");
  auto doc = json::read_json<Doc>(
      "{\n  \"session\": \"x\",\n  \"manifest\": {\n    \"schema\": 1,\n    \"profile\": \"Vm\"\n  "
      "}\n}");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(),
            "unknown variant `Vm`, expected one of `local`, `vm`, `browser` at line 5 column 19");
  doc = json::read_json<Doc>(R"({"session":"x"})");
  EXPECT_EQ(doc.error().message(), "missing field `manifest` at line 1 column 15");
  doc = json::read_json<Doc>(R"({"session":"x","manifest":null})");
  EXPECT_EQ(doc.error().message(),
            "invalid type: null, expected struct Manifest at line 1 column 30");
  doc = json::read_json<Doc>(R"({"manifest":{)" + kMin + R"(},"manifest":1})");
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(doc.error().message().starts_with("duplicate field `manifest` at line 1 column "));
  EXPECT_EQ(read_error(""), "EOF while parsing a value at line 1 column 0");
}

TEST(ManifestJson, DocumentMessages) {
  check_messages({
      {R"({"schema":1,"vertical":"v","profile":"local"})", "missing field `session`"},
      {R"({"schema":1,"session":"s","vertical":"v"})", "missing field `profile`"},
      {R"({"Schema":1,"x":{"a":[null]}})", "missing field `schema`"},
      {R"({"min_cli":null,"min_cli":"x"})", "duplicate field `min_cli`"},
      {R"({"schema":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"session":5})", "invalid type: integer `5`, expected a string"},
      {"{" + kMin + R"(,"time_limit":90})", "duplicate field `time_limit`"},
      {R"({"time_limit":90})", "invalid type: integer `90`, expected a string"},
      {R"({"observer":null})", "invalid type: null, expected a sequence"},
      {R"({"observer":{}})", "invalid type: map, expected a sequence"},
      {R"({"capture":null})", "invalid type: null, expected struct Capture"},
      {R"({"sink":null})", "invalid type: null, expected struct Sink"},
      {R"({"profile":null})", "expected value"},
      {R"({"require_interviewer":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"lobby_minutes":1.5})", "invalid type: floating point `1.5`, expected u32"},
      // Unknown keys are skipped, but must still be well-formed JSON.
      {R"({"x":[1,})", "expected value"},
      {R"({"x":tru})", "expected ident"},
      {R"({"schema":1,})", "trailing comma"},
      {R"({"schema" 1})", "expected `:`"},
      {R"({"schema":1 "session":"s"})", "expected `,` or `}`"},
      {R"({5:1})", "key must be a string"},
      {R"({"schema":1)", "EOF while parsing an object"},
      // The array form.
      {R"([1,"s","coding"])", "invalid length 3, expected struct Manifest with 17 elements"},
      {"[]", "invalid length 0, expected struct Manifest with 17 elements"},
      {R"([1,"s","c","local","1h",null,null,null])", "invalid type: null, expected a sequence"},
      {R"([1,"s","c","local","1h",null,null,[],{},{},null,null,null,null,null,null,null,1])",
       "trailing characters"},
      {R"([1,"s","c","local","1h",null,null,[],{},{},null,null,null,null,null,null,null,])",
       "trailing comma"},
      {R"([1,"s","c","local","1h")", "EOF while parsing a list"},
      // Not a record at all.
      {R"("x")", "invalid type: string \"x\", expected struct Manifest"},
      {"5", "invalid type: integer `5`, expected struct Manifest"},
      {"true", "invalid type: boolean `true`, expected struct Manifest"},
      {"null", "invalid type: null, expected struct Manifest"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"{" + kMin + "} 1", "trailing characters"},
  });
}

TEST(ManifestJson, PartMessages) {
  check_messages({
      // Observer entries.
      {R"({"observer":[[]]})", "invalid length 0, expected struct ObserverSpec with 4 elements"},
      {R"({"observer":[{"required":true}]})", "missing field `id`"},
      {R"({"observer":[{"id":"shell","required":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"observer":[["a",true,null,null,5]]})", "trailing characters"},
      {R"({"observer":[{"id":"a"},{"id":"b","id":"c"}]})", "duplicate field `id`"},
      {R"({"observer":[{"id":"a","group":1}]})", "invalid type: integer `1`, expected a string"},
      // Capture and the enumerations.
      {R"({"capture":{"content":"full","content":"full"}})", "duplicate field `content`"},
      {R"({"capture":["full","full"]})", "trailing characters"},
      {R"({"capture":"full"})", "invalid type: string \"full\", expected struct Capture"},
      {R"({"capture":{"content":{"full":1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"capture":{"content":"Full"}})",
       "unknown variant `Full`, expected one of `full`, `redacted`, `metadata`"},
      {R"({"capture":{"content":null}})", "expected value"},
      {R"({"profile":"Local"})",
       "unknown variant `Local`, expected one of `local`, `vm`, `browser`"},
      {R"({"profile":{"VM":null}})",
       "unknown variant `VM`, expected one of `local`, `vm`, `browser`"},
      {R"({"profile":{"vm":{}}})", "invalid type: map, expected unit"},
      {R"({"profile":{"vm":null,"local":null}})", "expected value"},
      {R"({"profile":{}})", "expected value"},
      {R"({"profile":{5:null}})", "key must be a string"},
      {R"({"profile":{"vm" null}})", "expected `:`"},
      {R"({"profile":{"vm":nil}})", "expected ident"},
      {R"({"profile":{)", "EOF while parsing an object"},
      {R"({"profile":{"vm":null)", "EOF while parsing an object"},
      {R"({"profile":["vm"]})", "expected value"},
      {R"({"profile":1})", "expected value"},
      // Workspace and its source.
      {R"({"workspace":{"dir":"d"}})", "missing field `source`"},
      {R"({"workspace":{}})", "missing field `source`"},
      {R"({"workspace":{"source":{"none":{}}}})", "missing field `dir`"},
      {R"({"workspace":[]})", "invalid length 0, expected struct Workspace with 2 elements"},
      {R"({"workspace":[{"none":{}}]})",
       "invalid length 1, expected struct Workspace with 2 elements"},
      {R"({"workspace":[{"none":{}},"d",1]})", "trailing characters"},
      {R"({"workspace":{"source":{"none":{}},"dir":"d","dir":"d"}})", "duplicate field `dir`"},
      {R"({"workspace":{"source":"none"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"workspace":{"source":"git"}})", "invalid type: unit variant, expected struct variant"},
      {R"({"workspace":{"source":"Git"}})",
       "unknown variant `Git`, expected one of `git`, `archive`, `path`, `none`"},
      {R"({"workspace":{"source":{"Git":{}}}})",
       "unknown variant `Git`, expected one of `git`, `archive`, `path`, `none`"},
      {R"({"workspace":{"source":{"none":null}}})",
       "invalid type: null, expected struct variant WorkspaceSource::None"},
      {R"({"workspace":{"source":{"none":[1]}}})", "trailing characters"},
      {R"({"workspace":{"source":{"git":["u"]}}})",
       "invalid length 1, expected struct variant WorkspaceSource::Git with 2 elements"},
      {R"({"workspace":{"source":{"archive":[]}}})",
       "invalid length 0, expected struct variant WorkspaceSource::Archive with 2 elements"},
      {R"({"workspace":{"source":{"git":["u",null,1]}}})", "trailing characters"},
      {R"({"workspace":{"source":{"git":{"url":"u","url":"v"}}}})", "duplicate field `url`"},
      {R"({"workspace":{"source":{"git":{"rev":"r"}}}})", "missing field `url`"},
      {R"({"workspace":{"source":{"path":[]}}})",
       "invalid length 0, expected struct variant WorkspaceSource::Path with 1 element"},
      {R"({"workspace":{"source":{"path":{}}}})", "missing field `path`"},
      {R"({"workspace":{"source":{"git":"u"}}})",
       "invalid type: string \"u\", expected struct variant WorkspaceSource::Git"},
      {R"({"workspace":{"source":{"git":{"url":"u"},"path":{}}}})", "expected value"},
      {R"({"workspace":{"source":{}}})", "expected value"},
      {R"({"workspace":{"source":null}})", "expected value"},
      {R"({"workspace":{"source":5}})", "expected value"},
      // Sink, models and scenario.
      {R"({"sink":{"api":"x","api":null}})", "duplicate field `api`"},
      {R"({"sink":{"api":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"sink":"x"})", "invalid type: string \"x\", expected struct Sink"},
      {R"({"models":{"allow":null}})", "invalid type: null, expected a sequence"},
      {R"({"models":{"allow":[1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"models":{"spend_cap_cents":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"models":{"spend_cap_cents":1,"spend_cap_cents":2}})",
       "duplicate field `spend_cap_cents`"},
      {R"({"models":"x"})", "invalid type: string \"x\", expected struct ModelPolicy"},
      {R"({"scenario":{"scenario":"s","version":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"scenario":["s",1]})", "invalid length 2, expected struct ScenarioPin with 4 elements"},
      {R"({"scenario":["s",1,"c","g",5]})", "trailing characters"},
      {R"({"scenario":{"scenario":"s","commit":"c","grading_commit":"g"}})",
       "missing field `version`"},
      {R"({"scenario":{}})", "missing field `scenario`"},
      {R"({"scenario":true})", "invalid type: boolean `true`, expected struct ScenarioPin"},
  });
}

TEST(ManifestJson, ReadsDefaultsNullsAndForms) {
  Manifest m = *read("{" + kMin + "}");
  EXPECT_EQ(m.schema, 1u);
  EXPECT_FALSE(m.min_cli || m.workspace || m.consent_text || m.brief || m.image || m.models ||
               m.scenario || m.require_interviewer || m.lobby_minutes || m.sink.api);
  EXPECT_TRUE(m.observer.empty());
  EXPECT_EQ(m.capture.content, ContentLevel::Full);
  EXPECT_EQ(*read(R"({"min_cli":null,"workspace":null,"consent_text":null,"brief":null,
                      "image":null,"models":null,"scenario":null,"require_interviewer":null,
                      "lobby_minutes":null,"unknown":{"deep":[1,{"x":null}]},)" +
                  kMin + "}"),
            m);
  EXPECT_EQ(*read(R"([1,"s","coding","local","1h"])"), m);
  EXPECT_EQ(*read(R"({"time_lim\u0069t":"1h",)" + kMin.substr(0, kMin.rfind(',')) + "}"), m);
  EXPECT_EQ(read(R"({"schema":4294967295,"session":"s","vertical":"v","profile":{"browser":null},
                     "time_limit":"forever"})")
                ->profile,
            Profile::Browser);

  m = *read(R"({"observer":[{"id":"shell"},["x",true],{"id":"c","config":{"b":1,"a":2,"a":3}}],)" +
            kMin + "}");
  ASSERT_EQ(m.observer.size(), 3u);
  EXPECT_FALSE(m.observer[0].required);
  EXPECT_TRUE(m.observer[0].config.is_null());
  EXPECT_TRUE(m.observer[1].required);
  EXPECT_EQ(json::to_compact(m.observer[2].config), R"({"a":3,"b":1})");

  for (const char* capture : {"{}", "[]", R"({"other":1})"}) {
    EXPECT_EQ(read(std::string(R"({"capture":)") + capture + "," + kMin + "}")->capture.content,
              ContentLevel::Full)
        << capture;
  }
  EXPECT_EQ(read(R"({"capture":["redacted"],)" + kMin + "}")->capture.content,
            ContentLevel::Redacted);

  auto source = [&](std::string json) {
    return read(R"({"workspace":{"source":)" + json + R"(,"dir":"d"},)" + kMin + "}")
        ->workspace->source;
  };
  EXPECT_EQ(source(R"({"none":{"x":1,"url":2}})").kind(), WorkspaceSource::Kind::None);
  EXPECT_EQ(source(R"({"none":[]})").kind(), WorkspaceSource::Kind::None);
  EXPECT_EQ(source(R"({"git":{"url":"u","extra":[1]}})"),
            (WorkspaceSource{WorkspaceSource::Git{"u", std::nullopt}}));
  EXPECT_EQ(source(R"({"git":["u",null]})"),
            (WorkspaceSource{WorkspaceSource::Git{"u", std::nullopt}}));
  EXPECT_EQ(source(R"({"archive":["u","d"]})"),
            (WorkspaceSource{WorkspaceSource::Archive{"u", "d"}}));
  EXPECT_EQ(source(R"({ "path" : { "path" : "p" } })"),
            (WorkspaceSource{WorkspaceSource::Path{"p"}}));
  EXPECT_EQ(read(R"({"workspace":[{"path":["p"]},"d"],)" + kMin + "}")->workspace->dir, "d");
  EXPECT_EQ(read(R"({"models":{},)" + kMin + "}")->models, ModelPolicy{});
  EXPECT_EQ(read(R"({"models":{"spend_cap_cents":null},)" + kMin + "}")->models, ModelPolicy{});
  EXPECT_EQ(read(R"({"models":{"spend_cap_cents":18446744073709551615},)" + kMin + "}")
                ->models->spend_cap_cents,
            18446744073709551615u);
}

TEST(ManifestJson, NestingBudget) {
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  // Document, manifest, observer list and entry take four levels; config may add 123.
  auto doc = [&](int config_levels) {
    return R"({"session":"x","manifest":{)" + kMin + R"(,"observer":[{"id":"a","config":)" +
           nested(config_levels) + "}]}}";
  };
  EXPECT_TRUE(json::read_json<Doc>(doc(123)).ok());
  auto deep = json::read_json<Doc>(doc(124));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message().substr(0, 24), "recursion limit exceeded");
  // A skipped value spends nothing, however deep.
  EXPECT_TRUE(read(R"({"extra":)" + nested(200) + "," + kMin + "}").ok());
}

// ---- writing

std::string write_in_object(const Manifest& m) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("session");
  w.string("x");
  Manifest::serialize_json(w, "manifest", m);
  w.end_object();
  return out;
}

TEST(ManifestJsonWrite, MinimalLayout) {
  Manifest m = *read("{" + kMin + "}");
  EXPECT_EQ(write_in_object(m),
            "{\n"
            "  \"session\": \"x\",\n"
            "  \"manifest\": {\n"
            "    \"schema\": 1,\n"
            "    \"session\": \"s\",\n"
            "    \"vertical\": \"coding\",\n"
            "    \"profile\": \"local\",\n"
            "    \"time_limit\": \"1h\",\n"
            "    \"min_cli\": null,\n"
            "    \"workspace\": null,\n"
            "    \"observer\": [],\n"
            "    \"capture\": {\n"
            "      \"content\": \"full\"\n"
            "    },\n"
            "    \"sink\": {\n"
            "      \"api\": null\n"
            "    },\n"
            "    \"consent_text\": null,\n"
            "    \"brief\": null\n"
            "  }\n"
            "}");
}

TEST(ManifestJsonWrite, FullLayout) {
  Manifest m = *read("{" + kMin + "}");
  m.profile = Profile::Vm;
  m.workspace = Workspace{WorkspaceSource{WorkspaceSource::Git{"u", std::nullopt}}, "task"};
  ObserverSpec shell;
  shell.id = "shell";
  shell.required = true;
  shell.config = nlohmann::json::parse(R"({"b":{},"a":[],"c":[1.5,-2,18446744073709551615]})");
  ObserverSpec mcp;
  mcp.id = "mcp";
  mcp.group = "g";
  m.observer = {shell, mcp};
  m.capture.content = ContentLevel::Metadata;
  m.brief = "line1\nline2 \"q\"\x01";
  m.models = ModelPolicy{};
  m.require_interviewer = false;
  m.lobby_minutes = 0;
  m.image = "img";
  m.scenario = ScenarioPin{"sc", 2, "c", "g"};
  const std::string text = write_in_object(m);
  EXPECT_EQ(text,
            "{\n"
            "  \"session\": \"x\",\n"
            "  \"manifest\": {\n"
            "    \"schema\": 1,\n"
            "    \"session\": \"s\",\n"
            "    \"vertical\": \"coding\",\n"
            "    \"profile\": \"vm\",\n"
            "    \"time_limit\": \"1h\",\n"
            "    \"min_cli\": null,\n"
            "    \"workspace\": {\n"
            "      \"source\": {\n"
            "        \"git\": {\n"
            "          \"url\": \"u\",\n"
            "          \"rev\": null\n"
            "        }\n"
            "      },\n"
            "      \"dir\": \"task\"\n"
            "    },\n"
            "    \"observer\": [\n"
            "      {\n"
            "        \"id\": \"shell\",\n"
            "        \"required\": true,\n"
            "        \"group\": null,\n"
            "        \"config\": {\n"
            "          \"a\": [],\n"
            "          \"b\": {},\n"
            "          \"c\": [\n"
            "            1.5,\n"
            "            -2,\n"
            "            18446744073709551615\n"
            "          ]\n"
            "        }\n"
            "      },\n"
            "      {\n"
            "        \"id\": \"mcp\",\n"
            "        \"required\": false,\n"
            "        \"group\": \"g\"\n"
            "      }\n"
            "    ],\n"
            "    \"capture\": {\n"
            "      \"content\": \"metadata\"\n"
            "    },\n"
            "    \"sink\": {\n"
            "      \"api\": null\n"
            "    },\n"
            "    \"consent_text\": null,\n"
            "    \"brief\": \"line1\\nline2 \\\"q\\\"\\u0001\",\n"
            "    \"image\": \"img\",\n"
            "    \"models\": {\n"
            "      \"allow\": []\n"
            "    },\n"
            "    \"scenario\": {\n"
            "      \"scenario\": \"sc\",\n"
            "      \"version\": 2,\n"
            "      \"commit\": \"c\",\n"
            "      \"grading_commit\": \"g\"\n"
            "    },\n"
            "    \"require_interviewer\": false,\n"
            "    \"lobby_minutes\": 0\n"
            "  }\n"
            "}");
  auto back = json::read_json<Doc>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->manifest, m);

  // The none kind is written as an object, never as a bare name.
  m.workspace->source = WorkspaceSource{WorkspaceSource::None{}};
  std::string compact;
  json::Writer w(compact);
  w.begin_object();
  Manifest::serialize_json(w, "manifest", m);
  w.end_object();
  EXPECT_NE(compact.find(R"("workspace":{"source":{"none":{}},"dir":"task"})"), std::string::npos)
      << compact;
}

// A config read from TOML is kept only as deep as the JSON documents that store the manifest
// can read back: four levels enclose it there, so 123 nested arrays and objects at most.
TEST(ManifestJson, TomlConfigFitsTheJsonBudget) {
  auto toml_text = [](std::size_t levels, std::string inner) {
    return "schema = 1\nsession = \"s\"\nvertical = \"v\"\nprofile = \"local\"\n"
           "time_limit = \"1h\"\n[[observer]]\nid = \"a\"\nconfig = " +
           std::string(levels, '[') + inner + std::string(levels, ']') + "\n";
  };
  auto m = Manifest::parse_toml(toml_text(123, ""));
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto back = json::read_json<Doc>(write_in_object(*m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->manifest, *m);

  // The 124th bracket stands at column 133 of line 8.
  const std::string line = "config = " + std::string(124, '[') + std::string(124, ']');
  EXPECT_EQ(Manifest::parse_toml(toml_text(124, "")).error().message(),
            "TOML parse error at line 8, column 133\n  |\n8 | " + line + "\n  |" +
                std::string(133, ' ') + "^^\nrecursion limit exceeded\n");
  // A date-time becomes an object, so it takes a level too.
  EXPECT_TRUE(Manifest::parse_toml(toml_text(122, "1979-05-27")).ok());
  EXPECT_EQ(Manifest::from_toml_str(toml_text(123, "1979-05-27")).error().message(),
            "recursion limit exceeded");
}

TEST(ManifestJson, EnumerationValuesAndKeys) {
  EXPECT_EQ(json::to_compact(to_value(Profile::Browser)), "\"browser\"");
  EXPECT_EQ(name(ContentLevel::Redacted), "redacted");
  EXPECT_EQ(WorkspaceSource::variant_from_str("archive").value(), 1u);
  EXPECT_EQ(WorkspaceSource::variant_from_str("Git").error().message(),
            "unknown variant `Git`, expected one of `git`, `archive`, `path`, `none`");
}

TEST(ActiveSession, PrettyForm) {
  ActiveSession a;
  a.session = "ses_1";
  EXPECT_EQ(*a.serialize_pretty(),
            "{\n  \"session\": \"ses_1\",\n  \"socket\": null,\n  \"spool\": null,\n"
            "  \"origins\": [],\n  \"off_allowlist\": \"host\",\n  \"adapters_dir\": null\n}");
  a.socket = "/run/s.sock";
  a.spool = "/sp";
  a.origins = {"https://a", "https://b"};
  a.off_allowlist = OffAllowlist::Block;
  a.adapters_dir = "/ad";
  EXPECT_EQ(*a.serialize_pretty(),
            "{\n  \"session\": \"ses_1\",\n  \"socket\": \"/run/s.sock\",\n  \"spool\": \"/sp\",\n"
            "  \"origins\": [\n    \"https://a\",\n    \"https://b\"\n  ],\n"
            "  \"off_allowlist\": \"block\",\n  \"adapters_dir\": \"/ad\"\n}");
}

}  // namespace
}  // namespace vq::schema
