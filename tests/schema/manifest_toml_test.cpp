#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "schema/manifest/manifest.hpp"

namespace vq::schema {
namespace {

// The five required keys on lines 1 to 5.
const std::string kBase =
    "schema = 1\nsession = \"s\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"1h\"\n";

Manifest read_ok(const std::string& text) {
  auto r = Manifest::parse_toml(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : Manifest{};
}

// The rendered report's parts.
struct Report {
  std::size_t line = 0, column = 0, carets = 0;
  std::string message;
};

Report read_fail(const std::string& text) {
  auto r = Manifest::parse_toml(text);
  if (r.ok()) {
    ADD_FAILURE() << "read:\n" << text;
    return {};
  }
  const std::string& rendered = r.error().message();
  Report rep;
  std::size_t l = 0, c = 0;
  EXPECT_EQ(std::sscanf(rendered.c_str(), "TOML parse error at line %zu, column %zu", &l, &c), 2)
      << rendered;
  rep.line = l;
  rep.column = c;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < rendered.size()) {
    std::size_t nl = rendered.find('\n', start);
    lines.push_back(rendered.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(lines.size(), 5u) << rendered;
  EXPECT_EQ(rendered.back(), '\n');
  if (lines.size() == 5) {
    rep.carets = static_cast<std::size_t>(std::count(lines[3].begin(), lines[3].end(), '^'));
    rep.message = lines[4];
  }
  return rep;
}

TEST(ManifestToml, RenderedReportLayout) {
  EXPECT_EQ(Manifest::parse_toml("").error().message(),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | \n"
            "  | ^\n"
            "missing field `schema`\n");
  std::string text = kBase + "\n\n\n\n[[observer]]\nid = \"x\"\nrequired = \"yes\"\n";
  EXPECT_EQ(Manifest::parse_toml(text).error().message(),
            "TOML parse error at line 12, column 12\n"
            "   |\n"
            "12 | required = \"yes\"\n"
            "   |            ^^^^^\n"
            "invalid type: string \"yes\", expected a boolean\n");
  // The unrendered reading keeps the fault's span.
  auto raw = Manifest::from_toml_str("schema = -1\n");
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().message(), "invalid value: integer `-1`, expected u32");
}

struct FailCase {
  std::string text;
  std::string message;
  std::size_t line, column, carets;
};

void check_cases(const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.text);
    Report r = read_fail(c.text);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.column, c.column);
    if (c.carets) {
      EXPECT_EQ(r.carets, c.carets);
    }
  }
}

TEST(ManifestToml, DocumentMessages) {
  check_cases({
      {"session = \"s\"\n", "missing field `schema`", 1, 1, 1},
      {"schema = 1\nsession = \"s\"\nvertical = \"v\"\n", "missing field `profile`", 1, 1, 0},
      {"Schema = 1\nsession = \"s\"\n", "missing field `schema`", 1, 1, 0},
      {"schema = -1\n", "invalid value: integer `-1`, expected u32", 1, 10, 2},
      {"schema = 4294967296\n", "invalid value: integer `4294967296`, expected u32", 1, 10, 10},
      {"schema = 1.0\n", "invalid type: floating point `1.0`, expected u32", 1, 10, 3},
      {"schema = \"1\"\n", "invalid type: string \"1\", expected u32", 1, 10, 3},
      {"schema = 1\nsession = 1\n", "invalid type: integer `1`, expected a string", 2, 11, 1},
      {"schema = 1\nsession = \"s\"\nvertical = \"v\"\nprofile = \"vm\"\ntime_limit = 07:32:00\n",
       "invalid type: map, expected a string", 5, 14, 8},
      {kBase + "min_cli = true\n", "invalid type: boolean `true`, expected a string", 6, 11, 4},
      {kBase + "require_interviewer = 1\n", "invalid type: integer `1`, expected a boolean", 6, 23,
       1},
      {kBase + "lobby_minutes = -5\n", "invalid value: integer `-5`, expected u32", 6, 17, 2},
      // Syntax comes before any typed reading; a repeated key is a syntax fault.
      {"schema = 1\nschema = 1\n", "duplicate key", 2, 1, 6},
  });
  // A syntax fault anywhere wins over a typed fault earlier in the text.
  Report r = read_fail("schema = -1\nx = \"unterminated\n");
  EXPECT_EQ(r.line, 2u);
  EXPECT_EQ(r.message.find("expected u32"), std::string::npos) << r.message;
}

TEST(ManifestToml, EnumerationMessages) {
  auto with_profile = [](std::string value) {
    return "schema = 1\nsession = \"s\"\nvertical = \"v\"\ntime_limit = \"1h\"\nprofile = " +
           value + "\n";
  };
  check_cases({
      {with_profile("\"Local\""),
       "unknown variant `Local`, expected one of `local`, `vm`, `browser`", 5, 11, 7},
      {with_profile("{}"), "wanted exactly 1 element, found 0 elements", 5, 11, 2},
      {with_profile("{ vm = {}, local = {} }"), "wanted exactly 1 element, more than 1 element", 5,
       11, 23},
      {with_profile("{ Vm = {} }"),
       "unknown variant `Vm`, expected one of `local`, `vm`, `browser`", 5, 13, 2},
      {with_profile("1"), "wanted string or table", 5, 11, 1},
      {with_profile("[]"), "wanted string or table", 5, 11, 2},
      {with_profile("1979-05-27"), "wanted string or table", 5, 11, 10},
      {with_profile("{ vm = { a = 1 } }"), "expected empty table", 5, 18, 9},
      {with_profile("{ vm = [1] }"), "expected empty array", 5, 18, 3},
      {with_profile("{ vm = 1 }"), "expected table, found integer", 5, 18, 1},
      {with_profile("{ vm = \"x\" }"), "expected table, found string", 5, 18, 3},
      {with_profile("{ vm = 1979-05-27 }"), "expected table, found datetime", 5, 18, 10},
      {kBase + "[capture]\ncontent = \"all\"\n",
       "unknown variant `all`, expected one of `full`, `redacted`, `metadata`", 7, 11, 5},
      // Keys are read in byte order: `capture` before `profile`.
      {"schema = 1\nsession = \"s\"\nvertical = \"v\"\ntime_limit = \"1h\"\nprofile = \"x\"\n"
       "capture = 1\n",
       "invalid type: integer `1`, expected struct Capture", 6, 11, 1},
      {kBase + "capture = \"full\"\n", "invalid type: string \"full\", expected struct Capture", 6,
       11, 6},
  });
  EXPECT_EQ(read_ok(with_profile("{ vm = {} }")).profile, Profile::Vm);
  EXPECT_EQ(read_ok(with_profile("{ vm = [] }")).profile, Profile::Vm);
  EXPECT_EQ(read_ok(with_profile("\"browser\"")).profile, Profile::Browser);
}

TEST(ManifestToml, ObserverMessages) {
  check_cases({
      {kBase + "[observer]\nid = \"x\"\n", "invalid type: map, expected a sequence", 6, 1, 10},
      {kBase + "[[observer]]\nid = \"a\"\n\n[[observer]]\nrequired = true\n", "missing field `id`",
       9, 1, 12},
      {kBase + "observer = [[]]\n",
       "invalid length 0, expected struct ObserverSpec with 4 elements", 6, 13, 2},
      {kBase + "observer = [1979-05-27]\n", "missing field `id`", 6, 13, 10},
      {kBase + "observer = [\"shell\"]\n",
       "invalid type: string \"shell\", expected struct ObserverSpec", 6, 13, 7},
      {kBase + "observer = 5\n", "invalid type: integer `5`, expected a sequence", 6, 12, 1},
      {kBase + "[[observer]]\nid = \"x\"\ngroup = 1\n",
       "invalid type: integer `1`, expected a string", 8, 9, 1},
      {kBase + "[[observer]]\nid = \"x\"\nconfig = 18446744073709551616\n",
       "JSON number out of range", 8, 10, 20},
      {kBase + "[[observer]]\nid = \"x\"\n[observer.config]\nn = [1, -9223372036854775809]\n",
       "JSON number out of range", 9, 9, 20},
  });
}

TEST(ManifestToml, NumberRangeFaultsAnywhere) {
  check_cases({
      // Under keys that name no field, too.
      {kBase + "zz = 1234567890123456789012345678901234567890\n", "integer number overflowed", 6, 6,
       40},
      {kBase + "[extra]\ndeep = [{ x = 1e400 }]\n", "floating-point number overflowed", 7, 15, 5},
      {kBase + "[sink]\napi = 1e400\n", "floating-point number overflowed", 7, 7, 5},
      // Elements after a record's last field are ignored, but their numbers still count.
      {kBase + "scenario = [\"a\", 1, \"c\", \"d\", " + std::string(41, '9') + "]\n",
       "integer number overflowed", 6, 31, 41},
      {kBase + "[[observer]]\nid = \"x\"\nconfig = 1e400\n", "floating-point number overflowed", 8,
       10, 5},
      // Inside a value refused for its kind, before the type error.
      {kBase + "min_cli = [1, 1e400]\n", "floating-point number overflowed", 6, 15, 5},
      {kBase + "[[observer]]\nid = { x = " + std::string(41, '9') + " }\n",
       "integer number overflowed", 7, 12, 41},
  });
}

TEST(ManifestToml, TableMessages) {
  check_cases({
      {kBase + "sink = \"x\"\n", "invalid type: string \"x\", expected struct Sink", 6, 8, 3},
      {kBase + "[sink]\napi = 5\n", "invalid type: integer `5`, expected a string", 7, 7, 1},
      {kBase + "models = 5\n", "invalid type: integer `5`, expected struct ModelPolicy", 6, 10, 1},
      {kBase + "[models]\nallow = \"x\"\n", "invalid type: string \"x\", expected a sequence", 7, 9,
       3},
      {kBase + "[models]\nallow = [\"a\", 1]\n", "invalid type: integer `1`, expected a string", 7,
       15, 1},
      {kBase + "[models]\nspend_cap_cents = -1\n", "invalid value: integer `-1`, expected u64", 7,
       19, 2},
      {kBase + "[models]\nspend_cap_cents = 1.5\n",
       "invalid type: floating point `1.5`, expected u64", 7, 19, 3},
      {kBase + "scenario = true\n", "invalid type: boolean `true`, expected struct ScenarioPin", 6,
       12, 4},
      {kBase + "[scenario]\nscenario = \"a\"\nversion = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32", 8, 11, 10},
      {kBase + "[scenario]\nscenario = \"a\"\ncommit = \"c\"\ngrading_commit = \"g\"\n",
       "missing field `version`", 6, 1, 10},
      {kBase + "[scenario]\n", "missing field `scenario`", 6, 1, 10},
      {kBase + "scenario = 1979-05-27\n", "missing field `scenario`", 6, 12, 10},
      {kBase + "scenario = [\"a\", 1]\n",
       "invalid length 2, expected struct ScenarioPin with 4 elements", 6, 12, 8},
      {kBase + "[scenario]\nscenario = \"a\"\nversion = 1\ncommit = 2\ngrading_commit = \"g\"\n",
       "invalid type: integer `2`, expected a string", 9, 10, 1},
  });
}

TEST(ManifestToml, WorkspaceMessages) {
  const std::string ws = kBase + "[workspace]\ndir = \"task\"\n";  // [workspace] on line 6
  check_cases({
      {ws + "[workspace.source.git]\nurl = \"u\"\nbranch = \"b\"\n",
       "unexpected keys in table: branch, available keys: url, rev", 10, 1, 6},
      {ws + "[workspace.source.git]\nzeta = 1\nbranch = \"b\"\n",
       "unexpected keys in table: branch, zeta, available keys: url, rev", 10, 1, 6},
      {ws + "[workspace.source.none]\nx = 1\n", "unexpected keys in table: x, available keys: ", 9,
       1, 1},
      {ws + "[workspace.source.git]\nrev = \"r\"\n", "missing field `url`", 8, 1, 22},
      {ws + "[workspace.source.path]\n", "missing field `path`", 8, 1, 23},
      {ws + "source = {}\n", "wanted exactly 1 element, found 0 elements", 8, 10, 2},
      {ws + "[workspace.source.git]\nurl = \"u\"\n[workspace.source.path]\npath = \"p\"\n",
       "wanted exactly 1 element, more than 1 element", 8, 1, 22},
      {ws + "[workspace.source.Git]\nurl = \"u\"\n",
       "unknown variant `Git`, expected one of `git`, `archive`, `path`, `none`", 8, 19, 3},
      {ws + "source = \"none\"\n", "invalid type: unit variant, expected struct variant", 8, 10, 6},
      {ws + "source = \"git\"\n", "invalid type: unit variant, expected struct variant", 8, 10, 5},
      {ws + "source = \"Git\"\n",
       "unknown variant `Git`, expected one of `git`, `archive`, `path`, `none`", 8, 10, 5},
      {ws + "source = 5\n", "wanted string or table", 8, 10, 1},
      {ws + "source = [\"git\"]\n", "wanted string or table", 8, 10, 7},
      {ws + "source = { git = [\"u\"] }\n",
       "invalid length 1, expected struct variant WorkspaceSource::Git with 2 elements", 8, 18, 5},
      // The elements present are read before a missing one is reported.
      {ws + "source = { git = [5] }\n", "invalid type: integer `5`, expected a string", 8, 19, 1},
      {ws + "source = { archive = [] }\n",
       "invalid length 0, expected struct variant WorkspaceSource::Archive with 2 elements", 8, 22,
       2},
      {ws + "source = { path = [] }\n",
       "invalid length 0, expected struct variant WorkspaceSource::Path with 1 element", 8, 19, 2},
      {ws + "source = { git = \"u\" }\n",
       "invalid type: string \"u\", expected struct variant WorkspaceSource::Git", 8, 18, 3},
      {ws + "source = { none = 1 }\n",
       "invalid type: integer `1`, expected struct variant WorkspaceSource::None", 8, 19, 1},
      {ws + "source = { git = 1979-05-27 }\n", "missing field `url`", 8, 18, 10},
      {ws + "source = { git = { url = 5 } }\n", "invalid type: integer `5`, expected a string", 8,
       26, 1},
      {ws + "source = { archive = { url = \"u\", sha256 = 1 } }\n",
       "invalid type: integer `1`, expected a string", 8, 44, 1},
      {kBase + "[workspace]\ndir = \"d\"\n", "missing field `source`", 6, 1, 11},
      {kBase + "[workspace]\n", "missing field `source`", 6, 1, 11},
      {kBase + "[workspace.source.none]\n", "missing field `dir`", 6, 1, 23},
      // `dir` is read first, so its fault wins over the source's.
      {kBase + "[workspace]\ndir = 5\nsource = 1\n", "invalid type: integer `5`, expected a string",
       7, 7, 1},
      {kBase + "workspace = 1979-05-27\n", "missing field `source`", 6, 13, 10},
      {kBase + "workspace = \"x\"\n", "invalid type: string \"x\", expected struct Workspace", 6,
       13, 3},
      {kBase + "workspace = []\n", "invalid length 0, expected struct Workspace with 2 elements", 6,
       13, 2},
      {kBase + "workspace = [{ none = {} }]\n",
       "invalid length 1, expected struct Workspace with 2 elements", 6, 13, 15},
  });
}

TEST(ManifestToml, ReadsDefaultsAndForms) {
  Manifest m = read_ok(kBase);
  EXPECT_EQ(m.schema, 1u);
  EXPECT_EQ(m.session, "s");
  EXPECT_EQ(m.vertical, "coding");
  EXPECT_EQ(m.profile, Profile::Local);
  EXPECT_EQ(m.time_limit, "1h");
  EXPECT_FALSE(m.min_cli || m.workspace || m.consent_text || m.brief || m.image || m.models ||
               m.scenario || m.require_interviewer || m.lobby_minutes || m.sink.api);
  EXPECT_TRUE(m.observer.empty());
  EXPECT_EQ(m.capture.content, ContentLevel::Full);

  // Reading checks only kinds: schema 7 and an odd duration read fine.
  EXPECT_EQ(read_ok("schema = 7\nsession = \"\"\nvertical = \"\"\nprofile = \"vm\"\n"
                    "time_limit = \"forever\"\nunknown = { a = [1, 2] }\n")
                .schema,
            7u);

  // Observer entries: both forms, same ids kept, unknown keys passed over.
  m = read_ok(kBase + "observer = [[\"shell\", true]]\n");
  ASSERT_EQ(m.observer.size(), 1u);
  EXPECT_EQ(m.observer[0].id, "shell");
  EXPECT_TRUE(m.observer[0].required);
  EXPECT_FALSE(m.observer[0].group);
  EXPECT_TRUE(m.observer[0].config.is_null());
  m = read_ok(kBase +
              "[[observer]]\nid = \"x\"\nnote = \"ignored\"\n[[observer]]\nid = \"x\"\n"
              "group = \"g\"\n[observer.config]\nb = 1\na = 1979-05-27T07:32:00Z\nf = inf\n");
  ASSERT_EQ(m.observer.size(), 2u);
  EXPECT_TRUE(m.observer[0].config.is_null());
  EXPECT_EQ(m.observer[1].group, "g");
  EXPECT_EQ(m.observer[1].config.dump(),
            R"({"a":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"b":1,"f":null})");
  EXPECT_TRUE(read_ok(kBase + "observer = []\n").observer.empty());
  EXPECT_EQ(read_ok(kBase + "[[observer]]\nid = \"x\"\nconfig = \"plain\"\n").observer[0].config,
            "plain");

  // Capture: empty array, empty table, date-time all mean full; array by position.
  for (const char* c : {"capture = []\n", "capture = {}\n", "capture = 1979-05-27\n"}) {
    EXPECT_EQ(read_ok(kBase + c).capture.content, ContentLevel::Full) << c;
  }
  EXPECT_EQ(read_ok(kBase + "capture = [\"metadata\"]\n").capture.content, ContentLevel::Metadata);
  EXPECT_EQ(read_ok(kBase + "capture = { content = { redacted = {} } }\n").capture.content,
            ContentLevel::Redacted);

  // Sink, models and scenario forms.
  EXPECT_FALSE(read_ok(kBase + "sink = []\n").sink.api);
  EXPECT_FALSE(read_ok(kBase + "sink = 1979-05-27\n").sink.api);
  EXPECT_EQ(read_ok(kBase + "sink = [\"https://x\"]\n").sink.api, "https://x");
  EXPECT_EQ(read_ok(kBase + "sink.api = \"\"\nsink.other = 5\n").sink.api, "");
  EXPECT_EQ(read_ok(kBase + "models = {}\n").models, ModelPolicy{});
  EXPECT_EQ(read_ok(kBase + "models = 1979-05-27\n").models, ModelPolicy{});
  m = read_ok(kBase +
              "[models]\nallow = [\"a\", \"b\", \"a\"]\nspend_cap_cents = 18446744073709551615\n");
  EXPECT_EQ(m.models->allow, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(m.models->spend_cap_cents, 18446744073709551615u);
  EXPECT_EQ(read_ok(kBase + "models = [[\"m\"], 0]\n").models->spend_cap_cents, 0u);
  m = read_ok(kBase + "scenario = [\"sc\", 4294967295, \"c\", \"g\", \"ignored\"]\n");
  EXPECT_EQ(m.scenario, (ScenarioPin{"sc", 4294967295u, "c", "g"}));

  // Workspace forms.
  const std::string ws = kBase + "[workspace]\ndir = \"task\"\nnote = \"x\"\n";
  m = read_ok(ws + "[workspace.source.none]\n");
  EXPECT_EQ(m.workspace->dir, "task");
  EXPECT_EQ(m.workspace->source.kind(), WorkspaceSource::Kind::None);
  for (const char* src : {"source = { none = {} }\n", "source = { none = [] }\n",
                          "source = { none = [1, 2] }\n", "source = { none = 1979-05-27 }\n"}) {
    EXPECT_EQ(read_ok(ws + src).workspace->source.kind(), WorkspaceSource::Kind::None) << src;
  }
  m = read_ok(ws + "[workspace.source.git]\nurl = \"u\"\n");
  EXPECT_EQ(m.workspace->source, (WorkspaceSource{WorkspaceSource::Git{"u", std::nullopt}}));
  m = read_ok(ws + "source = { git = [\"u\", \"r\"] }\n");
  EXPECT_EQ(m.workspace->source, (WorkspaceSource{WorkspaceSource::Git{"u", "r"}}));
  m = read_ok(ws + "source.archive = { url = \"a\", sha256 = \"d\" }\n");
  EXPECT_EQ(m.workspace->source, (WorkspaceSource{WorkspaceSource::Archive{"a", "d"}}));
  m = read_ok(kBase + "workspace = [{ path = [\"p\"] }, \"dir\", \"extra\"]\n");
  EXPECT_EQ(m.workspace, (Workspace{WorkspaceSource{WorkspaceSource::Path{"p"}}, "dir"}));
}

// ---- writing

TEST(ManifestTomlWrite, ProbeManifest) {
  Manifest m = read_ok(
      "schema = 1\nsession = \"probe\"\nvertical = \"coding\"\nprofile = \"local\"\n"
      "time_limit = \"24h\"\n[[observer]]\nid = \"claude-code\"\n[[observer]]\nid = "
      "\"workspace\"\n");
  EXPECT_EQ(*m.to_toml_string(),
            "schema = 1\n"
            "session = \"probe\"\n"
            "vertical = \"coding\"\n"
            "profile = \"local\"\n"
            "time_limit = \"24h\"\n"
            "\n"
            "[[observer]]\n"
            "id = \"claude-code\"\n"
            "required = false\n"
            "\n"
            "[[observer]]\n"
            "id = \"workspace\"\n"
            "required = false\n"
            "\n"
            "[capture]\n"
            "content = \"full\"\n"
            "\n"
            "[sink]\n");
}

TEST(ManifestTomlWrite, MinimalAndEveryTable) {
  EXPECT_EQ(*read_ok(kBase + "extra = 1\n").to_toml_string(),
            kBase + "observer = []\n\n[capture]\ncontent = \"full\"\n\n[sink]\n");

  Manifest m = read_ok(kBase +
                       "min_cli = \"0.20.0\"\nconsent_text = \"We record.\"\nbrief = 'C:\\task'\n"
                       "image = \"img\"\nrequire_interviewer = false\nlobby_minutes = 0\n"
                       "[workspace]\ndir = \"task\"\n[workspace.source.git]\nurl = \"u\"\n"
                       "[[observer]]\nid = \"shell\"\nrequired = true\ngroup = \"g\"\n"
                       "config = [\"a\", \"b\"]\n"
                       "[capture]\ncontent = \"redacted\"\n[sink]\napi = \"https://x\"\n"
                       "[models]\nallow = [\"m\"]\nspend_cap_cents = 0\n"
                       "[scenario]\nscenario = \"s\"\nversion = 3\ncommit = \"c\"\n"
                       "grading_commit = \"g\"\n");
  EXPECT_EQ(*m.to_toml_string(),
            kBase +
                "min_cli = \"0.20.0\"\n"
                "consent_text = \"We record.\"\n"
                "brief = 'C:\\task'\n"
                "image = \"img\"\n"
                "require_interviewer = false\n"
                "lobby_minutes = 0\n"
                "\n[workspace]\ndir = \"task\"\n"
                "\n[workspace.source.git]\nurl = \"u\"\n"
                "\n[[observer]]\nid = \"shell\"\nrequired = true\ngroup = \"g\"\n"
                "config = [\n    \"a\",\n    \"b\",\n]\n"
                "\n[capture]\ncontent = \"redacted\"\n"
                "\n[sink]\napi = \"https://x\"\n"
                "\n[models]\nallow = [\"m\"]\nspend_cap_cents = 0\n"
                "\n[scenario]\nscenario = \"s\"\nversion = 3\ncommit = \"c\"\n"
                "grading_commit = \"g\"\n");

  m.models->allow = {"a", "b"};
  m.models->spend_cap_cents.reset();
  m.workspace->source = WorkspaceSource{WorkspaceSource::None{}};
  std::string text = *m.to_toml_string();
  EXPECT_NE(text.find("\n[models]\nallow = [\n    \"a\",\n    \"b\",\n]\n\n[scenario]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n[workspace.source.none]\n\n[[observer]]"), std::string::npos) << text;
}

TEST(ManifestTomlWrite, ConfigTables) {
  Manifest m = read_ok(kBase + "[[observer]]\nid = \"x\"\n");
  m.observer[0].config = nlohmann::json::parse(R"({
    "b": 1, "a": "text",
    "nested": {"z": [1, 2.5], "y": {"deep": {"k": true}}},
    "list": [{"n": 1}, {"n": 2, "sub": {"q": "w"}}],
    "mixed": [{"i": 1}, 2],
    "only_sub": {"inner": {"v": 1}},
    "empty": {},
    "key with space": "v"
  })");
  std::string text = *m.to_toml_string();
  EXPECT_EQ(text, kBase +
                      "\n[[observer]]\nid = \"x\"\nrequired = false\n"
                      "\n[observer.config]\n"
                      "a = \"text\"\n"
                      "b = 1\n"
                      "\"key with space\" = \"v\"\n"
                      "mixed = [\n    { i = 1 },\n    2,\n]\n"
                      "\n[observer.config.empty]\n"
                      "\n[[observer.config.list]]\nn = 1\n"
                      "\n[[observer.config.list]]\nn = 2\n"
                      "\n[observer.config.list.sub]\nq = \"w\"\n"
                      "\n[observer.config.nested]\nz = [\n    1,\n    2.5,\n]\n"
                      "\n[observer.config.nested.y.deep]\nk = true\n"
                      "\n[observer.config.only_sub.inner]\nv = 1\n"
                      "\n[capture]\ncontent = \"full\"\n\n[sink]\n");
  EXPECT_EQ(read_ok(text), m);

  // A top-level config that is an array of objects: one [[observer.config]] per element.
  m.observer[0].config = nlohmann::json::parse(R"([{"a": 1}, {"b": [[1], []]}])");
  text = *m.to_toml_string();
  EXPECT_NE(
      text.find("[[observer.config]]\na = 1\n\n[[observer.config]]\nb = [\n    [1],\n    [],\n]\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(read_ok(text), m);
}

// A null inside config has no TOML form; it is left out so the bundle can always be written.
TEST(ManifestTomlWrite, NullsInConfigAreLeftOut) {
  Manifest m = read_ok(kBase + "[[observer]]\nid = \"x\"\n");
  m.observer[0].config = nlohmann::json::parse(
      R"({"keep": 1, "gone": null, "arr": [1, null, 2], "obj": {"n": null, "m": [{"x": null}]},
          "inline": [{"a": null, "b": 1}, 3], "tables": [null, {"t": 1}]})");
  auto text = m.to_toml_string();
  ASSERT_TRUE(text.ok()) << text.error().message();
  Manifest back = read_ok(*text);
  EXPECT_EQ(back.observer[0].config,
            nlohmann::json::parse(R"({"keep": 1, "arr": [1, 2], "obj": {"m": [{}]},
                                      "inline": [{"b": 1}, 3], "tables": [{"t": 1}]})"));

  // A TOML inf becomes null on reading, and so is left out on writing.
  m = read_ok(kBase + "[[observer]]\nid = \"x\"\nconfig = { a = inf, b = [nan] }\n");
  ASSERT_TRUE(m.to_toml_string().ok());
  EXPECT_EQ(read_ok(*m.to_toml_string()).observer[0].config, nlohmann::json::parse(R"({"b": []})"));

  // A config that is itself null writes no config line at all.
  m.observer[0].config = nullptr;
  EXPECT_EQ(m.to_toml_string()->find("config"), std::string::npos);
}

}  // namespace
}  // namespace vq::schema
