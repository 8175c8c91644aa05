// Writing a manifest and reading it back gives the same manifest, in TOML and in JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json.hpp"
#include "base/json/json_record.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::schema {
namespace {

Manifest base(std::string session) {
  Manifest m;
  m.schema = 1;
  m.session = std::move(session);
  m.vertical = "coding";
  m.time_limit = "1h30m";
  return m;
}

ObserverSpec spec(std::string id, json::Value config = nullptr) {
  ObserverSpec s;
  s.id = std::move(id);
  s.config = std::move(config);
  return s;
}

// Nested objects and arrays, `depth` levels of each, with scalars of every kind on the way.
json::Value deep_config(int depth) {
  json::Value v = {{"leaf", "end"}, {"n", -1}, {"f", 0.25}};
  for (int i = 0; i < depth; ++i) {
    json::Value next = json::Value::object();
    next["level" + std::to_string(i)] = v;
    next["arr"] = json::Value::array({i, json::Value::array({std::to_string(i), true}), v});
    next["tables"] = json::Value::array({json::Value::object({{"i", i}}), v});
    v = std::move(next);
  }
  return v;
}

std::vector<Manifest> manifests() {
  std::vector<Manifest> out;
  out.push_back(base("minimal"));

  Manifest texts = base("ses_\"quoted\" \\ back\tslash");
  texts.vertical = "multi\nline\ntext";
  texts.time_limit = "it's";
  texts.min_cli = "";
  texts.consent_text = "We record:\n- your \"prompts\"\n- the 'files'\n\nThanks.\n";
  texts.brief = "both ' and \" and \\ and\nnewline";
  texts.image = "ends with quotes\n\"\"";
  texts.sink.api = "contains ''' and \"\"\" and \n";
  texts.profile = Profile::Browser;
  texts.capture.content = ContentLevel::Redacted;
  texts.require_interviewer = false;
  texts.lobby_minutes = 0;
  texts.models = ModelPolicy{
      {"control\x01char", "del\x7f", "cr\r\nlf", "\u00fcn\u00efcode \U0001F600", "", "\n"}, 0};
  texts.scenario = ScenarioPin{"\\\n", 4294967295u, "'''\n", "tab\there"};
  out.push_back(texts);

  Manifest full = base("full");
  full.profile = Profile::Vm;
  full.workspace =
      Workspace{WorkspaceSource{WorkspaceSource::Git{"https://git/x", "main"}}, "task"};
  full.observer = {
      spec("claude-code"),
      spec("shell", json::Value::parse(R"({"b":[1,2.5,"x",null],"a":{"c":{}}})")),
      spec("browser", "plain string"),
      spec("mcp", 18446744073709551615u),
      spec("workspace", json::Value::parse(R"([{"a":1},{"b":{"c":[{"d":2}]}}])")),
      spec("x", json::Value::parse(R"([[],{},[{}], -0.0, 1e300, 5e-324])")),
      spec("keys", json::Value::parse(
                       R"({"":1,"a.b":2,"with \"quote\"":3,"it's":4,"both'\"":5,"line\nkey":6,
                           "tab\tkey":7,"\u00fc":{"\u00e9":[{"k":"v"}]},"$__toml_private_datetime":"1979-05-27"})")),
      spec("deep", deep_config(6)),
  };
  full.observer[1].required = true;
  full.observer[1].group = "grp";
  full.observer[2].group = "";
  full.capture.content = ContentLevel::Metadata;
  full.sink.api = "http://127.0.0.1:8080";
  full.models = ModelPolicy{};
  full.require_interviewer = true;
  full.lobby_minutes = 4294967295u;
  out.push_back(full);

  for (WorkspaceSource src :
       {WorkspaceSource{WorkspaceSource::Git{"u", std::nullopt}},
        WorkspaceSource{WorkspaceSource::Archive{"https://a/x.tar.gz", std::nullopt}},
        WorkspaceSource{WorkspaceSource::Archive{"", "abc"}},
        WorkspaceSource{WorkspaceSource::Path{"C:\\tasks\\one"}},
        WorkspaceSource{WorkspaceSource::None{}}}) {
    Manifest m = base("ws");
    m.workspace = Workspace{src, "dir with space"};
    m.models = ModelPolicy{{"a", "a"}, std::nullopt};
    out.push_back(m);
  }
  return out;
}

// Equal manifests, and configs equal in their exact JSON text (so 1 and 1.0 differ).
void expect_same(const Manifest& a, const Manifest& b) {
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.observer.size(), b.observer.size());
  for (std::size_t i = 0; i < a.observer.size(); ++i) {
    EXPECT_EQ(json::to_compact(a.observer[i].config), json::to_compact(b.observer[i].config))
        << a.observer[i].id;
  }
}

TEST(ManifestRoundTrip, Toml) {
  for (const Manifest& m : manifests()) {
    SCOPED_TRACE(m.session);
    auto text = m.to_toml_string();
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto back = Manifest::parse_toml(*text);
    ASSERT_TRUE(back.ok()) << *text << "\n" << back.error().message();
    // Null array elements inside config have no TOML form; none of these configs hold one
    // except observer "shell", whose null element is left out.
    Manifest want = m;
    for (ObserverSpec& s : want.observer) {
      if (s.id == "shell") s.config["b"] = json::Value::parse(R"([1,2.5,"x"])");
    }
    expect_same(back.value(), want);
    EXPECT_EQ(*back->to_toml_string(), *text);
  }
}

TEST(ManifestRoundTrip, Json) {
  for (const Manifest& m : manifests()) {
    SCOPED_TRACE(m.session);
    for (auto style : {json::Writer::Style::Pretty, json::Writer::Style::Compact}) {
      std::string text;
      json::Writer w(text, style);
      json::write_record(w, Manifest::json_record(), m);
      auto back = json::read_json<Manifest>(text);
      ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message();
      expect_same(back.value(), m);
      // Through TOML and back into JSON: the same text (nulls aside, which TOML cannot hold).
      if (m.session != "full") {
        auto via_toml = Manifest::parse_toml(*m.to_toml_string());
        ASSERT_TRUE(via_toml.ok());
        std::string again;
        json::Writer w2(again, style);
        json::write_record(w2, Manifest::json_record(), via_toml.value());
        EXPECT_EQ(again, text);
      }
    }
  }
}

}  // namespace
}  // namespace vq::schema
