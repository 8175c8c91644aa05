#include "observers/install/install_txn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observers/fs_fixture.hpp"
#include "observers/install/hooks_file.hpp"
#include "support/links.hpp"
#include "support/odd_paths.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace install_txn_test {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::put;
using testing::slurp;
using testing::tree;

constexpr std::string_view kEmptyTxn = "{\n  \"steps\": []\n}";

// An observer whose custom steps succeed or fail as told; it remembers what it undid.
class FakeObserver : public Observer {
 public:
  explicit FakeObserver(std::string id, bool fails = false) : id_(std::move(id)), fails_(fails) {}
  std::string_view id() const override { return id_; }
  Detection detect(const ObserverContext&) const override { return {}; }
  Result<void> uninstall(const Value& data) const override {
    undone->push_back(data);
    if (fails_) return Error("denied").context("undo " + id_);
    return ok();
  }
  ObserverRun start(std::shared_ptr<const Observer>, ObserverContext,
                    EnvelopeSender) const override {
    return finished_run();
  }

  std::shared_ptr<std::vector<Value>> undone = std::make_shared<std::vector<Value>>();

 private:
  std::string id_;
  bool fails_;
};

class InstallTxnTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }

  testkit::TempDir tmp_{"vq-txn"};
  fs::path session_ = tmp_.path() / "home" / "sessions" / "ses_1";
  fs::path file_ = session_ / "install.json";
  fs::path work_ = tmp_.path() / "work";
};

TEST_F(InstallTxnTest, LoadStartsEmptyAndSavesAtOnce) {
  for (const char* before : std::initializer_list<const char*>{"", " \n\t\u00a0", nullptr}) {
    SCOPED_TRACE(before ? before : "(missing)");
    fs::remove_all(session_);
    if (before) put(file_, before);
    auto txn = InstallTxn::load(file_);
    ASSERT_TRUE(txn) << txn.error().to_string();
    EXPECT_TRUE(txn->steps().empty());
    EXPECT_EQ(slurp(file_), kEmptyTxn);
  }
}

TEST_F(InstallTxnTest, FileFormKeepsOpFirstAndReadsBack) {
  InstallTxn txn = *InstallTxn::from_json(kEmptyTxn);
  ASSERT_TRUE(txn.push(RestoreFile{"/w/a \"b\".txt", std::nullopt}));
  ASSERT_TRUE(txn.push(RestoreFile{"/w/c", "line\n"}));
  ASSERT_TRUE(txn.push(RemoveDir{"/w/d", true}));
  ASSERT_TRUE(txn.push(CustomStep{"codex", Value{{"path", "/w/x"}, {"op", "unhook"}, {"a", 1}}}));
  auto text = txn.to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "steps": [
    {
      "op": "restore_file",
      "path": "/w/a \"b\".txt",
      "previous": null
    },
    {
      "op": "restore_file",
      "path": "/w/c",
      "previous": "line\n"
    },
    {
      "op": "remove_dir",
      "path": "/w/d",
      "recursive": true
    },
    {
      "op": "custom",
      "observer": "codex",
      "data": {
        "a": 1,
        "op": "unhook",
        "path": "/w/x"
      }
    }
  ]
})");
  auto back = InstallTxn::from_json(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->steps(), txn.steps());

  // Loading rewrites a file in another layout into the canonical one.
  put(file_,
      R"({"other": [1], "steps": [{"path": "/w/c", "previous": "line\n", "op": "restore_file"},
     {"recursive": true, "op": "remove_dir", "path": "/w/d", "extra": {}}]})");
  auto loaded = InstallTxn::load(file_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->steps(), (std::vector<UndoStep>{txn.steps()[1], txn.steps()[2]}));
  EXPECT_EQ(slurp(file_), *loaded->to_json());

  InstallTxn bad;
  ASSERT_TRUE(bad.push(RestoreFile{fs::path("/w") / testkit::path_without_text("x"),
                                   std::nullopt}));  // unbound: nothing saved
  ASSERT_FALSE(bad.to_json());
  EXPECT_EQ(bad.to_json().error().to_string(), "path contains invalid UTF-8 characters");
}

TEST_F(InstallTxnTest, ReaderIsStrict) {
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"steps": [{"op": "restore_file", "path": "/p"}]})", ""},
      {R"({"steps": [{"op": "custom", "observer": "x", "data": null}]})", ""},
      {R"({"steps": [{"op": "move", "path": "/p"}]})",
       "unknown variant `move`, expected one of `restore_file`, `remove_dir`, `custom` at line 1 "
       "column 24"},
      {R"({"steps": [{"path": "/p"}]})", "missing field `op` at line 1 column 25"},
      {R"({"steps": [{"op": "remove_dir", "path": "/p"}]})", "missing field `recursive`"},
      {R"({"steps": [{"op": "custom", "observer": "x"}]})", "missing field `data`"},
      {R"({"steps": [{"op": "restore_file"}]})", "missing field `path`"},
      {R"({"steps": [], "steps": []})", "duplicate field `steps`"},
      {R"({"steps": [{"op": "restore_file", "path": "/a", "path": "/b"}]})",
       "duplicate field `path`"},
      {R"({"other": 1})", "missing field `steps`"},
      {R"({"steps": []} x)", "trailing characters"},
      {R"({"steps": {}})", "invalid type: map, expected a sequence"},
      {R"({"steps": [{"op": "remove_dir", "path": "/p", "recursive": "yes"}]})",
       "invalid type: string \"yes\""},
      // The outermost object is level 1, so data may open 124 more levels but not 125; ignored
      // members count as well.
      {R"({"steps": [{"op": "custom", "observer": "x", "data": )" + nest(124) + "}]}", ""},
      {R"({"steps": [{"op": "custom", "observer": "x", "data": )" + nest(125) + "}]}",
       "recursion limit exceeded"},
      {R"({"junk": )" + nest(127) + R"(, "steps": []})", "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = InstallTxn::from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }

  // A file that does not read is left as it was.
  const std::string bad = R"({"steps": [{"op": "move"}]})";
  put(file_, bad);
  auto loaded = InstallTxn::load(file_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain().front(), "parse " + file_.string());
  EXPECT_EQ(slurp(file_), bad);
  put(file_, "{\"steps\": [\xff]}");
  auto not_text = InstallTxn::load(file_);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message(), "read " + file_.string());
}

TEST_F(InstallTxnTest, WriteFileRecordsFirstAndRollbackPutsTheTreeBack) {
  put(work_ / "exclude", "# user\r\nbuild/\n");
  put(work_ / "keep" / "file", "k");
  const auto before = tree(work_);
  auto txn = InstallTxn::load(file_);
  ASSERT_TRUE(txn);

  const fs::path deep = work_ / "a" / "b" / "c" / "hook.sh";
  ASSERT_TRUE(txn->write_file(deep, "#!/bin/sh\n"));
  ASSERT_TRUE(txn->write_file(work_ / "exclude", "first"));
  ASSERT_TRUE(txn->write_file(work_ / "exclude", "second"));
  ASSERT_TRUE(txn->create_dir_all(work_ / "keep"));  // exists: nothing recorded
  ASSERT_TRUE(txn->create_dir_all(work_ / "profile" / "x"));
  EXPECT_EQ(txn->steps(), (std::vector<UndoStep>{
                              RemoveDir{work_ / "a", false},
                              RestoreFile{deep, std::nullopt},
                              RestoreFile{work_ / "exclude", "# user\r\nbuild/\n"},
                              RestoreFile{work_ / "exclude", "first"},
                              RemoveDir{work_ / "profile", false},
                          }));
  EXPECT_EQ(*InstallTxn::from_json(slurp(file_))->to_json(), *txn->to_json());
  EXPECT_EQ(slurp(work_ / "exclude"), "second");

  // Something put later into a created directory keeps that directory (and only it).
  put(work_ / "a" / "b" / "mine", "m");
  fs::create_directories(work_ / "a" / "b" / "empty" / "deeper");
  EXPECT_TRUE(txn->rollback({}).empty());
  auto after = before;
  const auto key = [](const char* generic) { return fs::path(generic).make_preferred().string(); };
  after[key("a")] = tree(tmp_.path())[key("work/a")];
  after[key("a/b")] = tree(tmp_.path())[key("work/a/b")];
  after[key("a/b/mine")] = tree(tmp_.path())[key("work/a/b/mine")];
  EXPECT_EQ(tree(work_), after);
  EXPECT_EQ(slurp(file_), kEmptyTxn);
}

TEST_F(InstallTxnTest, WriteFileOfATextThatIsNotUtf8ChangesNothing) {
  put(work_ / "bin",
      "\x7f"
      "ELF\xff\xfe");
  auto txn = InstallTxn::load(file_);
  ASSERT_TRUE(txn);
  auto r = txn->write_file(work_ / "bin", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), (work_ / "bin").string() + " is not UTF-8");
  EXPECT_TRUE(txn->steps().empty());
  EXPECT_EQ(slurp(work_ / "bin"),
            "\x7f"
            "ELF\xff\xfe");
}

TEST_F(InstallTxnTest, RollbackKeepsWhatFailsForTheNextOne) {
  auto good = std::make_shared<FakeObserver>("codex");
  auto bad = std::make_shared<FakeObserver>("cursor", true);
  auto txn = InstallTxn::load(file_);
  ASSERT_TRUE(txn);
  put(work_ / "gone-later", "x");
  ASSERT_TRUE(txn->push(RestoreFile{work_ / "never-made", std::nullopt}));
  ASSERT_TRUE(txn->push(RemoveDir{work_ / "no-such-dir", true}));
  ASSERT_TRUE(txn->push(CustomStep{"ghost", Value{{"op", "unhook"}, {"path", "/w/h.json"}}}));
  const Value secret = {{"op", "unhook"},
                        {"path", "/w/.cursor/hooks.json"},
                        {"previous_text", "{\"token\": \"s3cr3t\"}"}};
  ASSERT_TRUE(txn->push(CustomStep{"cursor", secret}));
  ASSERT_TRUE(txn->push(CustomStep{"codex", Value{{"n", 1}}}));
  ASSERT_TRUE(txn->push(RemoveDir{work_, true}));

  const std::vector<std::string> problems = txn->rollback({good, bad});
  EXPECT_EQ(
      problems,
      (std::vector<std::string>{
          "could not undo the cursor observer's change to /w/.cursor/hooks.json: undo cursor: "
          "denied",
          "could not undo the ghost observer's change to /w/h.json: no observer ghost to undo "
          "this step",
      }));
  EXPECT_FALSE(fs::exists(work_));
  ASSERT_EQ(good->undone->size(), 1u);
  EXPECT_EQ(good->undone->front(), (Value{{"n", 1}}));
  EXPECT_EQ(txn->steps(), (std::vector<UndoStep>{
                              CustomStep{"ghost", Value{{"op", "unhook"}, {"path", "/w/h.json"}}},
                              CustomStep{"cursor", secret},
                          }));
  EXPECT_EQ(InstallTxn::from_json(slurp(file_))->steps(), txn->steps());

  // The next rollback retries only those; with their observer back they go.
  auto ghost = std::make_shared<FakeObserver>("ghost");
  auto reloaded = InstallTxn::load(file_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->rollback({good, bad, ghost}).size(), 1u);
  EXPECT_EQ(reloaded->steps().size(), 1u);
  EXPECT_EQ(good->undone->size(), 1u);
}

TEST_F(InstallTxnTest, ProblemTextsShowPathsOnOneLine) {
  EXPECT_EQ(describe_step(RestoreFile{"/w/a\"b\\c\nd", "secret text"}),
            "put back what /w/a\"b\\c d held before");
  EXPECT_EQ(describe_step(RestoreFile{"/w/\x1b[2J", std::nullopt}),
            "remove /w/\xef\xbf\xbd[2J, which was not there before");
  EXPECT_EQ(describe_step(RemoveDir{"/p", false}), "remove the folder /p if nothing is left in it");
  EXPECT_EQ(describe_step(RemoveDir{"/p", true}), "remove the folder /p and what is in it");
  const UndoStep custom = CustomStep{"mcp", Value::array({1, 2})};
  EXPECT_EQ(describe_step(custom), "undo the mcp observer's change");
}

TEST_F(InstallTxnTest, PruneEmptyDirsNeverEntersAJunctionOnTheSeam) {
  fs::create_directories(work_ / "d" / "e");
  fs::create_directories(work_ / "d" / "junction" / "inner");
  testkit::FakeJunctions fake{{work_ / "d" / "junction"}};
  EXPECT_FALSE(util::prune_empty_dirs(work_ / "d", fake.links()));
  EXPECT_FALSE(fs::exists(work_ / "d" / "e"));
  EXPECT_TRUE(fs::exists(work_ / "d" / "junction" / "inner"));
  EXPECT_FALSE(fake.was_asked(work_ / "d" / "junction" / "inner"));
}

TEST_F(InstallTxnTest, PruneEmptyDirsNeverFollowsLinks) {
  fs::create_directories(work_ / "d" / "e" / "f");
  fs::create_directories(tmp_.path() / "elsewhere" / "empty");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", work_ / "d" / "link");
  EXPECT_FALSE(util::prune_empty_dirs(work_ / "d"));
  EXPECT_FALSE(fs::exists(work_ / "d" / "e"));
  EXPECT_TRUE(fs::is_symlink(work_ / "d" / "link"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere" / "empty"));
  EXPECT_FALSE(util::prune_empty_dirs(work_ / "d" / "link"));
  fs::remove(work_ / "d" / "link");
  EXPECT_TRUE(util::prune_empty_dirs(work_ / "d"));
  EXPECT_TRUE(util::prune_empty_dirs(work_ / "d"));  // already gone
  EXPECT_FALSE(fs::exists(work_ / "d"));
}

// Arming writes one step after another and goes on when one fails; whatever failed where, the
// rollback must give the user's tree back byte for byte.
void multi_step_install(InstallTxn& txn, const fs::path& work) {
  (void)txn.write_file(work / "new" / "tree" / "script.sh", "echo hi\n");
  (void)txn.write_file(work / "existing.txt", "changed once");
  (void)txn.write_file(work / "existing.txt", "changed twice");
  (void)txn.create_dir_all(work / "profile" / "default");
  (void)txn.write_file(work / "profile" / "default" / "prefs", "{}");
  (void)txn.write_file(work / ".git" / "info" / "exclude", "# ours\n");
  const std::string cmd = "/bin/vantorque hook claude-code --session ses_1";
  (void)util::install_nested_hooks(txn, "claude-code", work / ".claude" / "settings.local.json",
                                   {{"PreToolUse", true}}, cmd);
  (void)util::install_nested_hooks(txn, "codex", work / "settings.json", {{"Stop", false}}, cmd);
  (void)util::install_flat_hooks(txn, "cursor", work / ".cursor" / "hooks.json", {"stop"}, cmd);
}

TEST_F(InstallTxnTest, RollbackRestoresTheTreeWhicheverWriteOrRenameFails) {
  auto fixture = [&] {
    fs::remove_all(work_);
    fs::remove_all(session_);
    put(work_ / "existing.txt", "original\r\nwith no final line end");
    put(work_ / ".git" / "info" / "exclude", "# user's own\n*.log\n");
    put(work_ / "settings.json", "{\"hooks\": {\"Stop\": []},\n\"x\": 1}");
    fs::permissions(work_ / "existing.txt", fs::perms(0600));
    fs::create_directories(work_ / ".git" / "hooks");
  };
  fixture();
  const auto before = tree(work_);
  const ObserverList hook_observers = {std::make_shared<testing::UnhookObserver>("claude-code"),
                                       std::make_shared<testing::UnhookObserver>("codex"),
                                       std::make_shared<testing::UnhookObserver>("cursor")};

  testing::FailNthOps counter;
  {
    auto txn = InstallTxn::load(file_, counter);
    ASSERT_TRUE(txn);
    multi_step_install(*txn, work_);
  }
  ASSERT_GT(counter.writes, 8);
  ASSERT_EQ(counter.writes, counter.renames);

  for (auto kind : {testing::FailNthOps::Kind::Write, testing::FailNthOps::Kind::Rename}) {
    for (int n = 1; n <= counter.writes; ++n) {
      SCOPED_TRACE(std::string(kind == testing::FailNthOps::Kind::Write ? "write " : "rename ") +
                   std::to_string(n));
      fixture();
      testing::FailNthOps ops;
      ops.kind = kind;
      ops.fail_at = n;
      auto txn = InstallTxn::load(file_, ops);
      if (!txn) {
        EXPECT_EQ(tree(work_), before);
        continue;
      }
      multi_step_install(*txn, work_);
      EXPECT_TRUE(txn->rollback(hook_observers).empty());
      EXPECT_EQ(tree(work_), before);
      EXPECT_EQ(slurp(file_), kEmptyTxn);
    }
  }
}

}  // namespace
}  // namespace install_txn_test
}  // namespace vq::observers
