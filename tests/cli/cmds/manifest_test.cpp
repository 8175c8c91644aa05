// `vantorque dev manifest validate` run as the built executable over a table of manifest files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/support.hpp"
#include "platform/files.hpp"

namespace vq::cli::testing {
namespace manifest_test {
namespace {

using nlohmann::json;

// The parts of a manifest file; the defaults give a clean one.
struct Doc {
  std::string schema = "1";
  std::string vertical = "coding";
  std::string profile = "local";
  std::string time_limit = "\"10m\"";
  std::string top;  // further top-level lines
  std::string workspace = "[workspace]\ndir = \"work\"\n[workspace.source.none]\n";
  std::string observers = "[[observer]]\nid = \"workspace\"\nrequired = true\n";
  std::string tail;  // further tables

  std::string text() const {
    return "schema = " + schema + "\nsession = \"t\"\nvertical = \"" + vertical +
           "\"\nprofile = \"" + profile + "\"\ntime_limit = " + time_limit + "\n" + top +
           workspace + observers + tail;
  }
};

struct Finding {
  bool error;
  std::string message;
};

// The report without colour or Unicode, as the command prints it.
std::string report(const std::vector<Finding>& findings, const std::string& file) {
  std::string out;
  bool valid = true;
  for (const auto& f : findings) {
    out += f.error ? "x error: " : "! warning: ";
    out += f.message + "\n";
    valid = valid && !f.error;
  }
  return out + (valid ? "+ " : "x ") + file + (valid ? ": valid\n" : ": invalid\n");
}

json document(const std::vector<Finding>& findings, const std::string& file) {
  json problems = json::array();
  bool valid = true;
  for (const auto& f : findings) {
    problems.push_back({{"error", f.error}, {"message", f.message}});
    valid = valid && !f.error;
  }
  return {{"file", file}, {"problems", problems}, {"valid", valid}};
}

class ManifestValidate : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Checks the human report, the JSON document and the exit code of both forms.
  void expect(const std::string& name, const std::string& text,
              const std::vector<Finding>& findings) {
    const std::string file = write(name + ".toml", text);
    const int code = report(findings, file).ends_with(": valid\n") ? 0 : 1;
    RunResult human = run_vantorque({"dev", "manifest", "validate", file});
    EXPECT_EQ(human.out, report(findings, file)) << name;
    EXPECT_EQ(human.err, "") << name;
    EXPECT_EQ(human.code, code) << name;
    RunResult machine = run_vantorque({"dev", "manifest", "validate", file, "--json"});
    EXPECT_EQ(machine.code, code) << name;
    EXPECT_EQ(machine.err, "") << name;
    json parsed = json::parse(machine.out, nullptr, false);
    EXPECT_EQ(parsed, document(findings, file)) << name << "\n" << machine.out;
  }
  TempDir dir_;
};

const char* const kHttpsOnly =
    " must use https:// (plain http:// only to localhost, 127.0.0.0/8 or [::1])";

TEST_F(ManifestValidate, EachFindingAlone) {
  struct Case {
    std::string name;
    Doc doc;
    std::vector<Finding> findings;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto change, std::vector<Finding> findings) {
    Doc d;
    change(d);
    cases.push_back({std::move(name), d, std::move(findings)});
  };
  add("clean", [](Doc&) {}, {});
  add("schema", [](Doc& d) { d.schema = "2"; }, {{true, "schema 2 is not supported (expected 1)"}});
  add("zero", [](Doc& d) { d.time_limit = "\"0h0m\""; }, {{true, "time_limit must be positive"}});
  add("unit", [](Doc& d) { d.time_limit = "\"10\""; },
      {{true, "time_limit: duration 10 needs a unit"}});
  add("min_cli", [](Doc& d) { d.top = "min_cli = \"0.30.0\"\n"; },
      {{false, "min_cli 0.30.0 is newer than this CLI (0.22.0)"}});
  add("twice", [](Doc& d) { d.observers += "[[observer]]\nid = \"workspace\"\n"; },
      {{true, "observer \"workspace\" is listed twice"}});
  add("unknown", [](Doc& d) { d.observers += "[[observer]]\nid = \"vim\"\n"; },
      {{false, "observer \"vim\" is unknown to this CLI and will be skipped"}});
  add("required in group",
      [](Doc& d) {
        d.observers +=
            "[[observer]]\nid = \"codex\"\nrequired = true\ngroup = \"ai\"\n"
            "[[observer]]\nid = \"cursor\"\ngroup = \"ai\"\n";
      },
      {{false, "observer \"codex\" is both required and in a group; required wins"}});
  add("single group",
      [](Doc& d) { d.observers += "[[observer]]\nid = \"codex\"\ngroup = \"ai\"\n"; },
      {{false, "group \"ai\" has a single observer; use required = true instead"}});
  add("dir",
      [](Doc& d) { d.workspace = "[workspace]\ndir = \"../up\"\n[workspace.source.none]\n"; },
      {{true, "workspace.dir \"../up\" must be a plain relative directory name"}});
  add("url",
      [](Doc& d) {
        d.workspace = "[workspace]\ndir = \"w\"\n[workspace.source.git]\nurl = \"\"\n";
      },
      {{true, "workspace source url is empty"}});
  add("no workspace", [](Doc& d) { d.workspace.clear(); },
      {{false, "no [workspace]: the session records in an empty directory"}});
  add("coding", [](Doc& d) { d.observers = "[[observer]]\nid = \"shell\"\n"; },
      {{false, "coding sessions should include the workspace observer (edit attribution)"}});
  add("not http", [](Doc& d) { d.tail = "[sink]\napi = \"HTTPS://api.example.com\"\n"; },
      {{true, "sink.api \"HTTPS://api.example.com\" is not an http(s) URL"}});
  add("plain http", [](Doc& d) { d.tail = "[sink]\napi = \"http://api.example.com\"\n"; },
      {{true, std::string("sink.api \"http://api.example.com\"") + kHttpsOnly}});
  add("loopback http", [](Doc& d) { d.tail = "[sink]\napi = \"http://127.0.0.1:8080\"\n"; }, {});
  // The browser's origin patterns are judged as the browser will judge them: the first it
  // refuses is named.
  const std::pair<const char*, const char*> origins[] = {
      {"exa mple.com", "bad host in origin exa mple.com"},
      {".example.com", "bad host in origin .example.com"},
      {"a..b", "bad host in origin a..b"},
      {"https://example.com/app", "origin https://example.com/app must not have a path"},
  };
  for (const auto& [pattern, why] : origins) {
    add(std::string("origin ") + pattern,
        [&](Doc& d) {
          d.observers += std::string(
                             "[[observer]]\nid = \"browser\"\nconfig = { origins = "
                             "[\"example.com\", \"") +
                         pattern + "\"] }\n";
        },
        {{true, std::string("observer \"browser\": ") + why}});
  }
  add("origins",
      [](Doc& d) {
        d.observers += "[[observer]]\nid = \"browser\"\nconfig = { origins = [\"example.com\"] }\n";
      },
      {});
  for (const Case& c : cases) expect(c.name, c.doc.text(), c.findings);
}

TEST_F(ManifestValidate, SeveralFindingsAtOnce) {
  Doc bad;
  bad.schema = "2";
  bad.workspace.clear();
  bad.observers = "[[observer]]\nid = \"vim\"\n[[observer]]\nid = \"vim\"\n";
  bad.tail = "[sink]\napi = \"http://10.0.0.1/\"\n";
  expect("several", bad.text(),
         {{true, "schema 2 is not supported (expected 1)"},
          {false, "observer \"vim\" is unknown to this CLI and will be skipped"},
          {true, "observer \"vim\" is listed twice"},
          {false, "observer \"vim\" is unknown to this CLI and will be skipped"},
          {false, "no [workspace]: the session records in an empty directory"},
          {false, "coding sessions should include the workspace observer (edit attribution)"},
          {true, std::string("sink.api \"http://10.0.0.1/\"") + kHttpsOnly}});

  Doc warned;
  warned.vertical = "writing";
  warned.top = "min_cli = \"v1\"\n";
  warned.workspace.clear();
  expect("warnings", warned.text(),
         {{false, "min_cli v1 is newer than this CLI (0.22.0)"},
          {false, "no [workspace]: the session records in an empty directory"}});
}

TEST_F(ManifestValidate, ReaderErrorsAreTheOneFinding) {
  // The reader's whole rendered text is the finding; its closing line feed leaves an empty
  // line before the verdict.
  const std::string rendered =
      "TOML parse error at line 2, column 9\n"
      "  |\n"
      "2 | schema =\n"
      "  |         ^\n"
      "unexpected newline, expected a value\n";
  expect("syntax", "# x\nschema =\n", {{true, rendered}});
  const std::string file = (dir_.path() / "syntax.toml").string();
  EXPECT_EQ(run_vantorque({"dev", "manifest", "validate", file}).out,
            "x error: " + rendered + "\nx " + file + ": invalid\n");

  // A typed failure stops the checks as well: schema 2 is not reported.
  expect("missing", "schema = 2\nsession = \"t\"\nvertical = \"coding\"\nprofile = \"local\"\n",
         {{true,
           "TOML parse error at line 1, column 1\n  |\n1 | schema = 2\n  | ^\n"
           "missing field `time_limit`\n"}});
}

TEST_F(ManifestValidate, ManifestTextCannotDriveTheTerminal) {
  // A control character reaches a finding through the time limit's reason.
  Doc d;
  d.time_limit = "\"1\\u001b[2Jh\"";
  const std::string file = write("esc.toml", d.text());
  RunResult human = run_vantorque({"dev", "manifest", "validate", file}, {{"TERM", "xterm"}});
  EXPECT_EQ(human.out,
            "✗ error: time_limit: bad duration unit \xef\xbf\xbd in 1\xef\xbf\xbd[2Jh\n"
            "✗ " +
                file + ": invalid\n");
  RunResult machine = run_vantorque({"dev", "manifest", "validate", file, "--json"});
  EXPECT_NE(machine.out.find("\"time_limit: bad duration unit \\u001b in 1\\u001b[2Jh\""),
            std::string::npos)
      << machine.out;

  // And through the source line of a syntax error.
  const std::string raw = write("raw.toml", "schema = 1\x1b[31m\n");
  RunResult syntax = run_vantorque({"dev", "manifest", "validate", raw});
  EXPECT_EQ(syntax.out.find('\x1b'), std::string::npos) << syntax.out;
  EXPECT_NE(syntax.out.find("1 | schema = 1\xef\xbf\xbd[31m\n"), std::string::npos) << syntax.out;
}

TEST_F(ManifestValidate, JsonLayoutAndVerdictGlyphs) {
  const std::string file = write("ok.toml", Doc{}.text());
  RunResult r = run_vantorque({"dev", "manifest", "validate", file, "--json"});
  EXPECT_EQ(r.out, "{\n  \"file\": " + json(file).dump() +
                       ",\n  \"problems\": [],\n  \"valid\": true\n}\n");

  Doc bad;
  bad.schema = "2";
  bad.workspace.clear();
  const std::string bad_file = write("bad.toml", bad.text());
  r = run_vantorque({"dev", "manifest", "validate", bad_file, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "{\n  \"file\": " + json(bad_file).dump() +
                ",\n  \"problems\": [\n    {\n      \"error\": true,\n"
                "      \"message\": \"schema 2 is not supported (expected 1)\"\n    },\n"
                "    {\n      \"error\": false,\n      \"message\": \"no [workspace]: the "
                "session records in an empty directory\"\n    }\n  ],\n  \"valid\": false\n}\n");

  r = run_vantorque({"dev", "manifest", "validate", bad_file}, {{"TERM", "xterm"}});
  EXPECT_EQ(r.out,
            "✗ error: schema 2 is not supported (expected 1)\n"
            "! warning: no [workspace]: the session records in an empty directory\n"
            "✗ " +
                bad_file + ": invalid\n");
  r = run_vantorque({"--color", "always", "dev", "manifest", "validate", bad_file});
  EXPECT_EQ(r.out,
            "\x1b[1;31mx\x1b[0m error: schema 2 is not supported (expected 1)\n"
            "\x1b[33m!\x1b[0m warning: no [workspace]: the session records in an empty directory\n"
            "\x1b[1;31mx\x1b[0m " +
                bad_file + ": invalid\n");
  r = run_vantorque({"dev", "manifest", "validate", file}, {{"TERM", "xterm"}});
  EXPECT_EQ(r.out, "✓ " + file + ": valid\n");
}

// Runs with the working directory changed for the call.
RunResult run_in(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  RunResult r = run_vantorque(args);
  fs::current_path(before);
  return r;
}

TEST_F(ManifestValidate, FileIsNamedAsTyped) {
  write("sub/m.toml", Doc{}.text());
  RunResult r = run_in(dir_.path(), {"dev", "manifest", "validate", "sub/../sub/m.toml"});
  EXPECT_EQ(r.out, "+ sub/../sub/m.toml: valid\n");
  r = run_in(dir_.path(), {"dev", "manifest", "validate", "./sub/m.toml", "--json"});
  EXPECT_EQ(json::parse(r.out)["file"], "./sub/m.toml");
}

TEST_F(ManifestValidate, UnreadableFileIsAnError) {
  const std::string missing = (dir_.path() / "none.toml").string();
  for (bool as_json : {false, true}) {
    std::vector<std::string> args = {"dev", "manifest", "validate", missing};
    if (as_json) args.push_back("--json");
    RunResult r = run_vantorque(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The system's own words for a missing file.
    EXPECT_EQ(r.err, "x read " + missing + "\n  caused by: " +
                         platform::read_file(missing).error().to_string() + "\n");
  }
  RunResult dir = run_vantorque({"dev", "manifest", "validate", dir_.path().string()});
  EXPECT_EQ(dir.code, 1);
  EXPECT_EQ(dir.err, "x read " + dir_.path().string() + "\n  caused by: " +
                         platform::read_file(dir_.path()).error().to_string() + "\n");

  const std::string latin1 = write("latin1.toml", Doc{}.text() + "brief = \"caf\xe9\"\n");
  RunResult bytes = run_vantorque({"dev", "manifest", "validate", latin1});
  EXPECT_EQ(bytes.code, 1);
  EXPECT_EQ(bytes.err, "x read " + latin1 + "\n  caused by: stream did not contain valid UTF-8\n");
}

TEST_F(ManifestValidate, UsageErrors) {
  RunResult other = run_vantorque({"dev", "manifest", "validate", "m.toml", "--yes"});
  EXPECT_EQ(other.code, 2);
  EXPECT_EQ(other.out, "");
  RunResult none = run_vantorque({"dev", "manifest", "validate"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
}

TEST(ManifestValidateExample, PracticeManifestIsValid) {
  const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  ASSERT_TRUE(fs::exists(root / "examples" / "practice.toml")) << root;
  RunResult r = run_in(root, {"dev", "manifest", "validate", "examples/practice.toml"});
  EXPECT_EQ(r.out, "+ examples/practice.toml: valid\n");
  EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace manifest_test
}  // namespace vq::cli::testing
