#include "observers/install/hooks_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/crypto.hpp"
#include "observers/fs_fixture.hpp"
#include "observers/hook/hook_command.hpp"
#include "support/modes.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace hooks_file_test {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::put;
using testing::slurp;
using testing::tree;

constexpr std::string_view kCmd = "/usr/bin/vantorque hook claude-code --session ses_1";

Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().to_string();
  return v ? *v : Value();
}

class HooksFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    auto txn = InstallTxn::load(tmp_.path() / "session" / "install.json");
    ASSERT_TRUE(txn);
    txn_ = std::move(*txn);
  }
  Result<void> install_nested(const fs::path& path) {
    return util::install_nested_hooks(txn_, "claude-code", path,
                                      {{"PreToolUse", true}, {"Stop", false}}, kCmd);
  }
  Result<void> install_flat(const fs::path& path) {
    return util::install_flat_hooks(txn_, "cursor", path, {"beforeShellExecution", "stop"}, kCmd);
  }
  std::vector<std::string> rollback() {
    return txn_.rollback({std::make_shared<testing::UnhookObserver>("claude-code"),
                          std::make_shared<testing::UnhookObserver>("cursor")});
  }

  testkit::TempDir tmp_{"vq-hooks"};
  fs::path work_ = tmp_.path() / "work";
  InstallTxn txn_;
};

TEST_F(HooksFileTest, NoFileIsCreatedWithItsFolderAndBothGoAtRollback) {
  fs::create_directories(work_);
  const fs::path file = work_ / ".claude" / "settings.local.json";
  ASSERT_TRUE(install_nested(file));
  const std::string written = slurp(file);
  EXPECT_EQ(written, R"({
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "/usr/bin/vantorque hook claude-code --session ses_1",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "command": "/usr/bin/vantorque hook claude-code --session ses_1",
            "type": "command"
          }
        ]
      }
    ]
  }
}
)");
  ASSERT_EQ(txn_.steps().size(), 2u);
  EXPECT_EQ(txn_.steps()[0], UndoStep(RemoveDir{work_ / ".claude", false}));
  // The folder around the tool's folder is held by its identity.
  CustomStep step = std::get<CustomStep>(txn_.steps()[1]);
  const Value held = step.data["held_folder"];
  EXPECT_EQ(held["path"], work_.string());
  EXPECT_TRUE(held["id"].is_string());
  step.data.erase("held_folder");
  EXPECT_EQ(step,
            (CustomStep{"claude-code", Value{{"op", "unhook"},
                                             {"path", file.string()},
                                             {"command", kCmd},
                                             {"previous_existed", false},
                                             {"previous_text", nullptr},
                                             {"written_sha256", crypto::sha256_hex(written)}}}));
  EXPECT_TRUE(rollback().empty());
  EXPECT_TRUE(tree(work_).empty());
}

// The tools' settings folders the install makes are never writable by others, whatever the
// candidate's umask: another user could rename a file of theirs over the hooks file in one.
TEST_F(HooksFileTest, MadeSettingsFoldersAreClosedToOthersWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    const fs::path root = work_ / ("m" + std::to_string(mask));
    fs::create_directories(root);
    ASSERT_TRUE(install_nested(root / ".claude" / "settings.local.json"));
    ASSERT_TRUE(install_flat(root / "deep" / ".cursor" / "hooks.json"));
    for (const fs::path& made : {root / ".claude", root / "deep", root / "deep" / ".cursor"}) {
      EXPECT_EQ(testkit::permission_bits(made).value_or(0755) & 022, 0u) << made;
    }
  }
  ::umask(022);
}

// A workspace moved away after the install, with another folder put at its name: the file there
// is not the one written and is left alone, and the rollback says the hooks are still installed
// instead of calling them removed. Once the workspace is back, they go. A tool folder deleted
// (and made again) inside the workspace took them with it.
TEST_F(HooksFileTest, AFolderSwappedInIsNotUnhookedAndTheHooksAreNotCalledRemoved) {
  const fs::path moved = tmp_.path() / "moved";
  const fs::path file = work_ / ".claude" / "settings.local.json";
  const std::string theirs = "{\"hooks\": {\"Stop\": []}}\n";
  fs::create_directories(work_);
  ASSERT_TRUE(install_nested(file));
  fs::rename(work_, moved);
  put(file, theirs);

  const std::vector<std::string> problems = rollback();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(work_.string() +
                             " is not the folder the hooks were written into: it was moved or "
                             "replaced since, and the hooks are still in that folder"),
            std::string::npos)
      << problems[0];
  EXPECT_EQ(slurp(file), theirs);
  EXPECT_EQ(txn_.steps().size(), 1u);  // the unhook step, kept for the next rollback

  // Back where it was, the workspace loses the hooks (the tool's folder, emptied, may stay).
  fs::remove_all(work_);
  fs::rename(moved, work_);
  EXPECT_TRUE(rollback().empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(txn_.steps().empty());

  ASSERT_TRUE(install_nested(file));
  fs::remove_all(work_ / ".claude");
  const std::string own = "{\"permissions\": {\"allow\": [\"Bash\"]}}\n";
  put(file, own);
  EXPECT_TRUE(rollback().empty());
  EXPECT_EQ(parse(slurp(file)), parse(own));
}

TEST_F(HooksFileTest, UntouchedFilesGetTheirExactTextBack) {
  // Blank text merges like no file but comes back as it was; installing twice adds no second
  // entry, and the two steps rolled back end with the text from before the first.
  const std::vector<std::string> befores = {
      " \n\t\n",
      "{\"z\":1,   \"hooks\": {\"Stop\": [{\"matcher\": \"Bash\", \"hooks\": [{\"type\": "
      "\"command\","
      " \"command\": \"/usr/bin/vantorque hook claude-code --session ses_1\"}]}]}, \"a\": [1.50]}",
  };
  for (const std::string& before : befores) {
    SCOPED_TRACE(before);
    const fs::path file = work_ / "settings.json";
    put(file, before);
    ASSERT_TRUE(install_nested(file));
    const std::string once = slurp(file);
    ASSERT_TRUE(install_nested(file));
    EXPECT_EQ(slurp(file), once);
    Value v = parse(once);
    EXPECT_EQ(v["hooks"]["PreToolUse"].size(), 1u);
    EXPECT_EQ(v["hooks"]["Stop"].size(), 1u);  // already there under another matcher
    EXPECT_EQ(txn_.steps().size(), 2u);
    EXPECT_TRUE(rollback().empty());
    EXPECT_EQ(slurp(file), before);
  }
}

TEST_F(HooksFileTest, FilesThatCannotBeMergedAreLeftAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"hooks": []})", "\"hooks\" is not an object"},
      {R"([1, 2])", "hooks file is not a JSON object"},
      {R"({"hooks": {"Stop": {}}})", "hooks.Stop is not an array"},
      {R"({"hooks": )", " is not valid JSON; refusing to overwrite it"},
      // Half a character would come back changed: the file is not rewritten.
      {R"({"note": "cut \ud83d", "hooks": {}})", " is not valid JSON; refusing to overwrite it"},
  };
  const fs::path file = work_ / "settings.json";
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    put(file, text);
    auto r = install_nested(file);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(message)) << r.error().message();
    EXPECT_EQ(slurp(file), text);
    EXPECT_TRUE(txn_.steps().empty());
  }
  auto flat = install_flat(file);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message(), file.string() + " is not valid JSON; refusing to overwrite it");
  EXPECT_EQ(flat.error().chain().size(), 2u);  // the reader's message as its cause
}

TEST_F(HooksFileTest, AUserEditSinceTheInstallKeepsTheUsersChange) {
  const fs::path file = work_ / "settings.json";
  put(file, R"({"permissions": {"allow": ["Bash"]}})");
  ASSERT_TRUE(install_nested(file));
  Value edited = parse(slurp(file));
  edited["hooks"]["Stop"].push_back(
      Value{{"hooks", Value::array({Value{{"command", "./mine.sh"}, {"type", "command"}}})}});
  edited["model"] = "x";
  put(file, json::to_compact(edited));

  EXPECT_TRUE(rollback().empty());
  EXPECT_EQ(slurp(file), R"({
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "command": "./mine.sh",
            "type": "command"
          }
        ]
      }
    ]
  },
  "model": "x",
  "permissions": {
    "allow": [
      "Bash"
    ]
  }
}
)");
}

TEST_F(HooksFileTest, ReformattedButEqualContentGetsTheEarlierTextBack) {
  const fs::path file = work_ / "settings.json";
  const std::string before = "{\"b\": [1, 2.5],\n \"a\": {\"y\": -3, \"x\": 1e2}}\n";
  put(file, before);
  ASSERT_TRUE(install_nested(file));
  put(file, json::to_compact(parse(slurp(file))));  // same content, other layout
  EXPECT_TRUE(rollback().empty());
  EXPECT_EQ(slurp(file), before);

  // An integer written with a fraction is another value: the rest is written, not the old text.
  put(file, R"({"n": 1})");
  ASSERT_TRUE(install_nested(file));
  Value v = parse(slurp(file));
  v["n"] = 1.0;
  put(file, json::to_compact(v));
  EXPECT_TRUE(rollback().empty());
  EXPECT_EQ(slurp(file), "{\n  \"n\": 1.0\n}\n");
}

TEST_F(HooksFileTest, AnEmptiedFileKeepsTheStepForTheNextRollback) {
  const fs::path file = work_ / "settings.json";
  put(file, "{}");
  ASSERT_TRUE(install_nested(file));
  put(file, "");
  const std::vector<std::string> problems = rollback();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("could not undo the claude-code observer's change to " +
                                      file.string() + ": " + file.string() +
                                      " is no longer valid JSON: "))
      << problems[0];
  EXPECT_EQ(problems[0].find("previous_text"), std::string::npos);
  EXPECT_EQ(txn_.steps().size(), 1u);
  EXPECT_EQ(slurp(file), "");

  // Gone by the next rollback: nothing left to do.
  fs::remove(file);
  EXPECT_TRUE(rollback().empty());
  EXPECT_TRUE(txn_.steps().empty());
}

TEST_F(HooksFileTest, FlatShapeAddsAndTakesBackTheVersion) {
  fs::create_directories(work_);
  const fs::path created = work_ / "hooks.json";
  ASSERT_TRUE(install_flat(created));
  Value v = parse(slurp(created));
  EXPECT_EQ(v, (Value{{"version", 1},
                      {"hooks",
                       {{"beforeShellExecution", Value::array({{{"command", kCmd}}})},
                        {"stop", Value::array({{{"command", kCmd}}})}}}}));
  const Value& data = std::get<CustomStep>(txn_.steps().back()).data;
  EXPECT_EQ(data["shape"], "flat");
  EXPECT_EQ(data["added_version"], true);
  put(created, json::to_compact(v));  // only reformatted
  EXPECT_TRUE(rollback().empty());
  EXPECT_FALSE(fs::exists(created));

  const fs::path versioned = work_ / "versioned.json";
  put(versioned, R"({"version": 1, "hooks": {"stop": [{"command": "mine"}]}})");
  ASSERT_TRUE(install_flat(versioned));
  EXPECT_EQ(std::get<CustomStep>(txn_.steps().back()).data["added_version"], false);
  Value edited = parse(slurp(versioned));
  edited["extra"] = true;
  put(versioned, json::to_compact(edited));
  EXPECT_TRUE(rollback().empty());
  EXPECT_EQ(parse(slurp(versioned)),
            (Value{{"extra", true},
                   {"version", 1},
                   {"hooks", {{"stop", Value::array({{{"command", "mine"}}})}}}}));
}

TEST_F(HooksFileTest, RemovalTakesOnlyTheProgramsEntries) {
  Value nested = parse(R"({"hooks": {
      "A": [{"hooks": [{"command": "C"}, {"command": "mine"}]}, {"hooks": [{"command": "C"}]}],
      "B": [{"matcher": "x"}, {"hooks": [{"command": "C"}]}],
      "E": [],
      "N": "not an array"}})");
  util::remove_nested_hooks(nested, "C");
  EXPECT_EQ(nested, parse(R"({"hooks": {"A": [{"hooks": [{"command": "mine"}]}],
                                         "B": [{"matcher": "x"}], "N": "not an array"}})"));
  Value only_ours = parse(R"({"hooks": {"A": [{"hooks": [{"command": "C"}]}]}, "k": 1})");
  util::remove_nested_hooks(only_ours, "C");
  EXPECT_EQ(only_ours, parse(R"({"k": 1})"));

  Value flat = parse(R"({"version": 1, "hooks": {"a": [{"command": "C"}, {"command": 5}]}})");
  util::remove_flat_hooks(flat, "C", true);
  EXPECT_EQ(flat, parse(R"({"version": 1, "hooks": {"a": [{"command": 5}]}})"));
  Value flat_gone = parse(R"({"version": 1, "hooks": {"a": [{"command": "C"}]}})");
  util::remove_flat_hooks(flat_gone, "C", true);
  EXPECT_EQ(flat_gone, Value::object());
}

TEST_F(HooksFileTest, MalformedUnhookDataIsRefusedWithoutShowingIt) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value{{"op", "rewrite"}, {"previous_text", "token=s3cr3t"}},
       "unknown undo step \"rewrite\""},
      {Value{{"previous_text", "token=s3cr3t"}}, "unknown undo step null"},
      {Value{{"op", "unhook"}}, "undo step without path"},
      {Value{{"op", "unhook"}, {"path", "/p"}}, "undo step without command"},
  };
  for (const auto& [data, message] : cases) {
    auto r = util::undo_hook_install(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), message);
  }
}

// Earlier builds left a program path holding "=" bare on the hook line; it is quoted now. A
// settings file with the old line still runs our hook, and its install is still taken back.
TEST_F(HooksFileTest, AHookLineAnEarlierBuildWroteIsStillOurs) {
  const std::string old_line = "/opt/a=b/vantorque hook claude-code --session ses_1";
  const auto new_line = util::format_hook_command("/opt/a=b/vantorque", "claude-code", "ses_1",
                                                  std::nullopt, util::HookShell::kPosix);
  ASSERT_TRUE(new_line);
  EXPECT_EQ(*new_line, "'/opt/a=b/vantorque' hook claude-code --session ses_1");
  const fs::path file = work_ / "settings.json";
  put(file, "{\"k\": 1}");
  ASSERT_TRUE(util::install_nested_hooks(txn_, "claude-code", file, {{"Stop", false}}, old_line));
  EXPECT_NE(slurp(file).find(old_line), std::string::npos);
  EXPECT_TRUE(util::managed_hooks_present(file, "claude-code"));
  EXPECT_TRUE(util::runs_our_hook("\"command\": \"" + *new_line + "\"", "claude-code"));
  put(file, slurp(file) + "\n");  // edited since: only our entries go
  EXPECT_TRUE(rollback().empty());
  EXPECT_EQ(parse(slurp(file)), parse("{\"k\": 1}"));
}

TEST(JsonEqual, KeepsIntegersAndFractionsApart) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1e0", true},
      {"-1", "-1", true},
      {"18446744073709551615", "-1", false},
      {"5", "-5", false},
      {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":[1]}", "{\"a\":[1.0]}", false},
      {"null", "false", false},
      {"\"x\"", "\"x\"", true},
  };
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(util::json_equal(parse(a), parse(b)), equal) << a << " vs " << b;
  }
}

// The program's own hook lines on Windows name it by its path, quoted for cmd or PowerShell, as
// they stand in a JSON file.
TEST(ManagedHooks, TakesTheProgramsWindowsHookLines) {
  const std::pair<const char*, bool> cases[] = {
      {R"("command": "vantorque hook claude-code --session s")", true},
      {R"("command": "\"C:\\Program Files\\vq\\vantorque.exe\" hook claude-code --session s")",
       true},
      {R"("command": "C:\\tools\\VANTORQUE.EXE hook claude-code --session s")", true},
      {R"("command": "& 'C:\\tools\\vantorque.exe' hook claude-code --session s")", true},
      {R"(cmd: "/opt/vq/vantorque" hook claude-code --session s)", true},
      {R"("command": "C:\\tools\\myvantorque.exe hook claude-code --session s")", false},
      {R"("command": "vantorque.exe hook claude-codex --session s")", false},
      {R"("command": "vantorque.exe hooks claude-code --session s")", false},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(util::runs_our_hook(text, "claude-code"), want) << text;
}

TEST(ManagedHooks, LooksForTheHookOfTheSource) {
  testkit::TempDir tmp{"vq-managed"};
  const fs::path file = tmp.path() / "managed.json";
  put(file, R"({"hooks": {"x": [{"command": "vantorque hook codex --session ses_1"}]}})");
  EXPECT_TRUE(util::managed_hooks_present(file, "codex"));
  EXPECT_FALSE(util::managed_hooks_present(file, "cursor"));
  put(file, "run vantorque hook codex");
  EXPECT_FALSE(util::managed_hooks_present(file, "codex"));
  put(file, "vantorque hook codex \xff");
  EXPECT_FALSE(util::managed_hooks_present(file, "codex"));
  EXPECT_FALSE(util::managed_hooks_present(tmp.path() / "missing", "codex"));
}

}  // namespace
}  // namespace hooks_file_test
}  // namespace vq::observers
