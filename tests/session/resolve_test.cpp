#include "session/resolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "schema/manifest/manifest.hpp"
#include "support/temp_dir.hpp"

namespace vq::session::resolve {
namespace {

namespace fs = std::filesystem;
using schema::Manifest;
using schema::ObserverSpec;
using schema::Workspace;
using schema::WorkspaceSource;

// A manifest that passes every check.
Manifest clean() {
  Manifest m;
  m.schema = 1;
  m.session = "practice";
  m.vertical = "coding";
  m.profile = schema::Profile::Local;
  m.time_limit = "45m";
  m.workspace = Workspace{WorkspaceSource{WorkspaceSource::None{}}, "work"};
  m.observer = {ObserverSpec{"workspace", true, std::nullopt, nullptr},
                ObserverSpec{"shell", true, std::nullopt, nullptr}};
  return m;
}

ObserverSpec observer(std::string id, bool required = false,
                      std::optional<std::string> group = std::nullopt) {
  return ObserverSpec{std::move(id), required, std::move(group), nullptr};
}

ManifestIssue E(std::string message) {
  return {std::move(message), true};
}
ManifestIssue W(std::string message) {
  return {std::move(message), false};
}

std::string show(const std::vector<ManifestIssue>& issues) {
  std::string out;
  for (const auto& i : issues) out += (i.error ? "E " : "W ") + i.message + "\n";
  return out;
}

struct Case {
  const char* name;
  std::function<void(Manifest&)> change;
  std::vector<ManifestIssue> expected;
};

TEST(ValidateManifest, EachCheckAlone) {
  const std::vector<Case> cases = {
      {"clean", [](Manifest&) {}, {}},
      {"schema 2",
       [](Manifest& m) { m.schema = 2; },
       {E("schema 2 is not supported (expected 1)")}},
      {"schema 0",
       [](Manifest& m) { m.schema = 0; },
       {E("schema 0 is not supported (expected 1)")}},
      {"zero time limit",
       [](Manifest& m) { m.time_limit = "0m"; },
       {E("time_limit must be positive")}},
      {"empty time limit",
       [](Manifest& m) { m.time_limit = ""; },
       {E("time_limit must be positive")}},
      {"bad time limit",
       [](Manifest& m) { m.time_limit = "45"; },
       {E("time_limit: duration 45 needs a unit")}},
      {"bad unit",
       [](Manifest& m) { m.time_limit = "3d"; },
       {E("time_limit: bad duration unit d in 3d")}},
      {"min_cli newer",
       [](Manifest& m) { m.min_cli = "0.30.0"; },
       {W("min_cli 0.30.0 is newer than this CLI (0.22.0)")}},
      {"min_cli v0.22", [](Manifest& m) { m.min_cli = "v0.22"; }, {}},
      {"min_cli older", [](Manifest& m) { m.min_cli = "0.21.9"; }, {}},
      {"codex three times",
       [](Manifest& m) {
         m.observer.push_back(observer("codex"));
         m.observer.push_back(observer("codex"));
         m.observer.push_back(observer("codex"));
       },
       {E("observer \"codex\" is listed twice"), E("observer \"codex\" is listed twice")}},
      {"unknown observer",
       [](Manifest& m) { m.observer.push_back(observer("emacs")); },
       {W("observer \"emacs\" is unknown to this CLI and will be skipped")}},
      {"every known id",
       [](Manifest& m) {
         for (const char* id : {"claude-code", "codex", "cursor", "browser", "mcp", "llm-gateway"})
           m.observer.push_back(observer(id));
       },
       {}},
      {"required in a group",
       [](Manifest& m) {
         m.observer.push_back(observer("codex", true, "agents"));
         m.observer.push_back(observer("cursor", false, "agents"));
       },
       {W("observer \"codex\" is both required and in a group; required wins")}},
      {"single-member groups in byte order",
       [](Manifest& m) {
         m.observer.push_back(observer("codex", false, "g2"));
         m.observer.push_back(observer("cursor", false, "g2"));
         m.observer.push_back(observer("claude-code", false, "g1"));
         m.observer.push_back(observer("mcp", false, "Z"));
       },
       {W("group \"Z\" has a single observer; use required = true instead"),
        W("group \"g1\" has a single observer; use required = true instead")}},
      {"a repeated entry makes a group of two",
       [](Manifest& m) {
         m.observer.push_back(observer("codex", false, "g"));
         m.observer.push_back(observer("codex", false, "g"));
       },
       {E("observer \"codex\" is listed twice")}},
      {"no workspace, local",
       [](Manifest& m) { m.workspace.reset(); },
       {W("no [workspace]: the session records in an empty directory")}},
      {"no workspace, browser",
       [](Manifest& m) {
         m.workspace.reset();
         m.profile = schema::Profile::Browser;
       },
       {}},
      {"nested dir", [](Manifest& m) { m.workspace->dir = "work/repo"; }, {}},
      {"dotted name", [](Manifest& m) { m.workspace->dir = "work/./..repo"; }, {}},
      {"leading dot",
       [](Manifest& m) { m.workspace->dir = "./work"; },
       {E("workspace.dir \"./work\" must be a plain relative directory name")}},
      {"device name",
       [](Manifest& m) { m.workspace->dir = "work/Aux.txt"; },
       {E("workspace.dir \"work/Aux.txt\" must be a plain relative directory name")}},
      {"NUL inside",
       [](Manifest& m) { m.workspace->dir = std::string("x\0y", 3); },
       {E("workspace.dir \"x\\0y\" must be a plain relative directory name")}},
      {"parent dir",
       [](Manifest& m) { m.workspace->dir = "../repo"; },
       {E("workspace.dir \"../repo\" must be a plain relative directory name")}},
      {"inner parent dir",
       [](Manifest& m) { m.workspace->dir = "work/../.."; },
       {E("workspace.dir \"work/../..\" must be a plain relative directory name")}},
      {"backslash parent dir",
       [](Manifest& m) { m.workspace->dir = "work\\..\\x"; },
       {E("workspace.dir \"work\\\\..\\\\x\" must be a plain relative directory name")}},
      {"empty dir",
       [](Manifest& m) { m.workspace->dir = ""; },
       {E("workspace.dir \"\" must be a plain relative directory name")}},
      {"absolute dir",
       [](Manifest& m) { m.workspace->dir = "/tmp/work"; },
       {E("workspace.dir \"/tmp/work\" must be a plain relative directory name")}},
      {"drive dir",
       [](Manifest& m) { m.workspace->dir = "C:\\work"; },
       {E("workspace.dir \"C:\\\\work\" must be a plain relative directory name")}},
      {"git without url",
       [](Manifest& m) {
         m.workspace->source.value = WorkspaceSource::Git{"", "main"};
       },
       {E("workspace source url is empty")}},
      {"archive without url",
       [](Manifest& m) {
         m.workspace->source.value = WorkspaceSource::Archive{"", std::nullopt};
       },
       {E("workspace source url is empty")}},
      {"git with url",
       [](Manifest& m) {
         m.workspace->source.value = WorkspaceSource::Git{"https://git.example/r", std::nullopt};
       },
       {}},
      {"git remote on this machine",
       [](Manifest& m) {
         m.workspace->source.value = WorkspaceSource::Git{"/srv/r.git", {}};
       },
       {}},
      {"git:// remote",
       [](Manifest& m) {
         m.workspace->source.value = WorkspaceSource::Git{"git://git.example/r", std::nullopt};
       },
       {E("the git remote's scheme git is not supported; a workspace is cloned over http or "
          "https")}},
      {"ssh remote",
       [](Manifest& m) {
         m.workspace->source.value = WorkspaceSource::Git{"SSH://git@git.example/r", {}};
       },
       {E("the git remote's scheme ssh is not supported; a workspace is cloned over http or "
          "https")}},
      {"ssh's host:path remote",
       [](Manifest& m) {
         m.workspace->source.value = WorkspaceSource::Git{"git@host:r.git", {}};
       },
       {E("the git remote's scheme ssh is not supported; a workspace is cloned over http or "
          "https")}},
      {"empty path source",
       [](Manifest& m) { m.workspace->source.value = WorkspaceSource::Path{""}; },
       {}},
      {"coding without workspace observer",
       [](Manifest& m) { m.observer.erase(m.observer.begin()); },
       {W("coding sessions should include the workspace observer (edit attribution)")}},
      {"Coding is another vertical",
       [](Manifest& m) {
         m.vertical = "Coding";
         m.observer.erase(m.observer.begin());
       },
       {}},
      {"https sink", [](Manifest& m) { m.sink.api = "https://x"; }, {}},
      {"upper-case scheme",
       [](Manifest& m) { m.sink.api = "HTTPS://x"; },
       {E("sink.api \"HTTPS://x\" is not an http(s) URL")}},
      {"empty sink",
       [](Manifest& m) { m.sink.api = ""; },
       {E("sink.api \"\" is not an http(s) URL")}},
      {"http sink off this machine",
       [](Manifest& m) { m.sink.api = "http://api.example.com"; },
       {E("sink.api \"http://api.example.com\" must use https:// (plain http:// only to "
          "localhost, 127.0.0.0/8 or [::1])")}},
      {"http sink behind user-info",
       [](Manifest& m) { m.sink.api = "http://127.0.0.1@evil.test"; },
       {E("sink.api \"http://127.0.0.1@evil.test\" must use https:// (plain http:// only to "
          "localhost, 127.0.0.0/8 or [::1])")}},
      {"http localhost", [](Manifest& m) { m.sink.api = "http://localhost:8080/api"; }, {}},
      {"http 127.x", [](Manifest& m) { m.sink.api = "http://127.1.2.3:9/"; }, {}},
      {"http ::1", [](Manifest& m) { m.sink.api = "http://[::1]:8080"; }, {}},
  };
  for (const Case& c : cases) {
    Manifest m = clean();
    c.change(m);
    EXPECT_EQ(show(validate_manifest(m)), show(c.expected)) << c.name;
  }
}

TEST(ValidateManifest, QuotedValuesEscapeQuotesBackslashesAndControls) {
  Manifest m = clean();
  m.observer.push_back(observer("a\"b\\c\n\x1b\t\xc2\x85\xc3\xa9"));
  EXPECT_EQ(validate_manifest(m),
            std::vector<ManifestIssue>{
                W("observer \"a\\\"b\\\\c\\n\\u{1b}\\t\\u{85}\xc3\xa9\" is unknown to this CLI "
                  "and will be skipped")});
}

TEST(ValidateManifest, EveryCheckRunsInOrder) {
  Manifest m = clean();
  m.schema = 3;
  m.time_limit = "0s";
  m.min_cli = "1.0";
  m.observer = {observer("codex", true, "solo"), observer("codex"), observer("vim")};
  m.workspace = Workspace{WorkspaceSource{WorkspaceSource::Git{"", std::nullopt}}, "/abs"};
  m.sink.api = "ftp://x";
  EXPECT_EQ(show(validate_manifest(m)),
            show({E("schema 3 is not supported (expected 1)"), E("time_limit must be positive"),
                  W("min_cli 1.0 is newer than this CLI (0.22.0)"),
                  W("observer \"codex\" is both required and in a group; required wins"),
                  E("observer \"codex\" is listed twice"),
                  W("observer \"vim\" is unknown to this CLI and will be skipped"),
                  W("group \"solo\" has a single observer; use required = true instead"),
                  E("workspace.dir \"/abs\" must be a plain relative directory name"),
                  E("workspace source url is empty"),
                  W("coding sessions should include the workspace observer (edit attribution)"),
                  E("sink.api \"ftp://x\" is not an http(s) URL")}));
}

class LoadManifestFile : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  testkit::TempDir tmp_{"vq-resolve"};
  const fs::path& dir_ = tmp_.path();
};

const std::string kHead =
    "schema = 1\nsession = \"p\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"30m\"\n";
const std::string kTail =
    "[workspace]\ndir = \"work\"\nsource = { none = {} }\n"
    "[[observer]]\nid = \"workspace\"\nrequired = true\n";

TEST_F(LoadManifestFile, AcceptsACleanFileAndIgnoresWarnings) {
  auto clean_file = load_manifest_file(write("ok.toml", kHead + kTail));
  ASSERT_TRUE(clean_file.ok()) << clean_file.error().to_string();
  EXPECT_EQ(clean_file->time_limit, "30m");

  // An unknown observer and no workspace table: warnings only.
  auto warned = load_manifest_file(write("warn.toml", kHead + "[[observer]]\nid = \"vim\"\n"));
  ASSERT_TRUE(warned.ok()) << warned.error().to_string();
  EXPECT_EQ(warned->observer.at(0).id, "vim");
}

TEST_F(LoadManifestFile, RefusesAtTheFirstError) {
  std::string text = kHead + kTail + "[sink]\napi = \"ftp://x\"\n";
  text.replace(text.find("schema = 1"), 10, "schema = 2");
  const std::string path = write("bad.toml", text);
  auto r = load_manifest_file(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), path + ": schema 2 is not supported (expected 1)");
}

TEST_F(LoadManifestFile, ParseAndReadFailures) {
  const std::string syntax = write("syntax.toml", "schema = \n");
  auto parsed = load_manifest_file(syntax);
  ASSERT_FALSE(parsed.ok());
  const std::string rendered = schema::Manifest::parse_toml("schema = \n").error().message();
  EXPECT_EQ(parsed.error().to_string(), syntax + ": " + rendered);

  auto missing = load_manifest_file(dir_ / "none.toml");
  ASSERT_FALSE(missing.ok());
  ASSERT_EQ(missing.error().chain().size(), 2u);
  EXPECT_EQ(missing.error().chain()[0], "read " + (dir_ / "none.toml").string());
  EXPECT_TRUE(platform::is_not_found(missing.error())) << missing.error().to_string();
  EXPECT_NE(missing.error().chain()[1].find("(os error 2)"), std::string::npos);

  auto not_text = load_manifest_file(write("latin1.toml", kHead + "brief = \"caf\xe9\"\n"));
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().to_string(),
            "read " + (dir_ / "latin1.toml").string() + ": stream did not contain valid UTF-8");

  auto directory = load_manifest_file(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir_.string());
}

TEST_F(LoadManifestFile, KeepsThePathAsGiven) {
  write("rel.toml", "schema = 7\n" + kHead.substr(kHead.find('\n') + 1) + kTail);
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto r = load_manifest_file("./rel.toml");
  fs::current_path(before);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "./rel.toml: schema 7 is not supported (expected 1)");
}

}  // namespace
}  // namespace vq::session::resolve
