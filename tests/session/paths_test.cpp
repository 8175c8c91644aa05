#include "session/paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/text/path_rules.hpp"
#include "base/text/path_text.hpp"
#include "ipc/transport.hpp"
#include "platform/files.hpp"
#include "platform/local_pipe.hpp"
#include "platform/system.hpp"
#include "session/fixture.hpp"
#include "support/modes.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;
using testing::TempHomeTest;

class PathsTest : public TempHomeTest {};

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST_F(PathsTest, DataHomeComesFromTheEnvironmentAndIsAbsolute) {
  const fs::path cwd = fs::current_path();
  const std::string odd = "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9";
  struct Case {
    std::map<std::string, std::string> vars;
    fs::path user_home;
    fs::path root;
  };
  const std::vector<Case> cases = {
      {{{"HOME", "/h/ann"}}, "/h/ann", "/h/ann/.vantorque"},
      {{{"USERPROFILE", "/p/bo"}, {"HOME", "/h/ann"}}, "/p/bo", "/p/bo/.vantorque"},
      {{{"HOME", "/h/ann"}, {"VANTORQUE_HOME", ""}}, "/h/ann", "/h/ann/.vantorque"},
      {{{"HOME", "/h/ann"}, {"VANTORQUE_HOME", "/data/vq"}}, "/h/ann", "/data/vq"},
      {{{"HOME", "/h/ann"}, {"VANTORQUE_HOME", "rel/vq"}}, "/h/ann", cwd / "rel" / "vq"},
      {{}, ".", cwd / ".vantorque"},
      {{{"USERPROFILE", ""}, {"HOME", "/h/ann"}}, "", cwd / ".vantorque"},
      // The text is UTF-8, also where paths are UTF-16.
      {{{"USERPROFILE", "/p/" + odd}},
       path_from_text("/p/" + odd),
       path_from_text("/p/" + odd) / ".vantorque"},
      {{{"HOME", "/h/" + odd}},
       path_from_text("/h/" + odd),
       path_from_text("/h/" + odd) / ".vantorque"},
      {{{"HOME", "/h/ann"}, {"VANTORQUE_HOME", "/d/" + odd}},
       "/h/ann",
       path_from_text("/d/" + odd)},
  };
  for (const Case& c : cases) {
    DataHome home = DataHome::from_env(env_of(c.vars));
    EXPECT_EQ(home.user_home, c.user_home);
    // Made absolute: on Windows a rooted path gets the current drive.
    EXPECT_EQ(home.root, fs::absolute(c.root));
  }

  DataHome given = DataHome::with_root("./given/", env_of({{"HOME", "/h/ann"}}));
  EXPECT_EQ(given.root, cwd / "given");
  EXPECT_EQ(given.user_home, fs::path("/h/ann"));
}

TEST_F(PathsTest, LayoutUnderTheRoot) {
  const fs::path r = home_.root;
  EXPECT_EQ(r, base_ / "user" / ".vantorque");
  EXPECT_EQ(paths::config_file(home_), r / "config.toml");
  EXPECT_EQ(paths::sessions_dir(home_), r / "sessions");
  EXPECT_EQ(paths::session_dir(home_, "ses_a.b"), r / "sessions" / "ses_a_b");
  EXPECT_EQ(paths::state_file(home_, "ses_1"), r / "sessions" / "ses_1" / "state.json");
  EXPECT_EQ(paths::spool_dir(home_), r / "spool");
  EXPECT_EQ(paths::spool_file(home_, "../x"), r / "spool" / "___x.ndjson");
  EXPECT_EQ(paths::run_dir(home_), r / "run");
}

TEST_F(PathsTest, ControlEndpointIsTheTransportsSocketUnderRun) {
  const std::string endpoint = paths::control_endpoint(home_, "ses_a.b/c d");
  EXPECT_EQ(endpoint, ipc::endpoint_path(paths::run_dir(home_), "ses_a.b/c d").path);
  if (!platform::kPipesAreFiles) {
    EXPECT_EQ(endpoint, R"(\\.\pipe\vantorque-ses_abcd)");
  } else if (endpoint.size() <= ipc::kMaxSocketPath) {
    EXPECT_EQ(fs::path(endpoint), paths::run_dir(home_) / "vantorque-ses_abcd.sock");
  }
}

TEST(SanitizeName, KeepsSafeCharactersAndReplacesEachOtherCharacter) {
  struct Case {
    std::string id, name;
  };
  const std::vector<Case> cases = {
      {"ses_AZ-az_09", "ses_AZ-az_09"},
      {"a.b/c", "a_b_c"},
      {"..\\x", "___x"},
      {"\xc3\xa9", "_"},  // one two-byte character
      {"a\xe2\x82\xac"
       "b",
       "a_b"},  // one three-byte character
      {"", "_"},
      {" ", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(paths::sanitize_name(c.id), c.name) << c.id;
}

TEST_F(PathsTest, CurrentPointer) {
  EXPECT_EQ(paths::current_session(home_), std::nullopt);  // no file

  ASSERT_TRUE(paths::set_current(home_, "ses_one"));
  EXPECT_EQ(slurp(home_.root / "current"), "ses_one");
  EXPECT_EQ(testkit::permission_bits(home_.root / "current").value_or(0600), 0600u);
  // No state.json yet: a pointer to nothing reads as none and is left in place.
  EXPECT_EQ(paths::current_session(home_), std::nullopt);
  EXPECT_TRUE(fs::exists(home_.root / "current"));

  spit(paths::state_file(home_, "ses_one"), "{}");
  spit(home_.root / "current", "  ses_one\r\n");
  EXPECT_EQ(paths::current_session(home_), "ses_one");

  // state.json as a directory does not count.
  fs::create_directories(paths::state_file(home_, "ses_two"));
  spit(home_.root / "current", "ses_two");
  EXPECT_EQ(paths::current_session(home_), std::nullopt);

  spit(home_.root / "current", "\xff\xfe");
  EXPECT_EQ(paths::current_session(home_), std::nullopt);
  spit(home_.root / "current", " \n");
  EXPECT_EQ(paths::current_session(home_), std::nullopt);
}

TEST_F(PathsTest, SetCurrentRefusesIdsOutsideTheSessionIdForm) {
  auto r = paths::set_current(home_, "../../etc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid session id \"../../etc\"");
  EXPECT_FALSE(fs::exists(home_.root / "current"));
}

TEST_F(PathsTest, ClearCurrentRemovesOnlyThatSessionsPointer) {
  paths::clear_current(home_, "ses_one");  // missing file: nothing happens
  spit(home_.root / "current", "ses_one\n");
  paths::clear_current(home_, "ses_other");
  EXPECT_EQ(slurp(home_.root / "current"), "ses_one\n");
  paths::clear_current(home_, "ses_on");
  EXPECT_TRUE(fs::exists(home_.root / "current"));
  paths::clear_current(home_, "ses_one");
  EXPECT_FALSE(fs::exists(home_.root / "current"));
}

TEST_F(PathsTest, ListSessionsOldestFirstThenByName) {
  EXPECT_TRUE(paths::list_sessions(home_).empty());  // no sessions folder

  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    spit(paths::sessions_dir(home_) / name / "state.json", "{}");
    fs::last_write_time(paths::sessions_dir(home_) / name, t0 - age);
  };
  make("ses_b", std::chrono::seconds(10));
  make("ses_a", std::chrono::seconds(10));
  make("ses_new", std::chrono::seconds(0));
  make("ses_old", std::chrono::seconds(100));
  fs::create_directories(paths::sessions_dir(home_) / "claim-abc123");  // no state.json
  fs::create_directories(paths::sessions_dir(home_) / "ses_dir" / "state.json");
  spit(paths::sessions_dir(home_) / "stray-file", "x");

  EXPECT_EQ(paths::list_sessions(home_),
            (std::vector<std::string>{"ses_old", "ses_a", "ses_b", "ses_new"}));
}

TEST_F(PathsTest, AbsoluteDirResolvesWhatExistsAndJoinsWhatDoesNot) {
  EXPECT_EQ(paths::absolute_dir("no-such-dir-here"), fs::current_path() / "no-such-dir-here");
  fs::create_directories(base_ / "real" / "sub");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  EXPECT_EQ(paths::absolute_dir(base_ / "link" / "sub" / ".." / "."),
            fs::canonical(base_ / "real"));
  EXPECT_EQ(paths::absolute_dir(base_ / "gone" / ".."), base_ / "gone" / "..");
}

// Windows drops the dots and blanks that end a name: a folder asked for as "new " is made as
// "new", so a folder joined under the name as given would not be found. POSIX keeps the names.
TEST_F(PathsTest, AbsoluteDirNamesFoldersAsTheSystemMakesThem) {
  fs::create_directories(base_ / "work2");
  const bool windows = platform::kPathRules == PathRules::kWindows;
  const std::pair<fs::path, fs::path> cases[] = {
      {base_ / "new ", windows ? base_ / "new" : base_ / "new "},
      {base_ / "work2.", windows ? fs::canonical(base_ / "work2") : base_ / "work2."},
      {base_ / "a. " / "b", windows ? base_ / "a" / "b" : base_ / "a. " / "b"},
  };
  for (const auto& [given, want] : cases) {
    const fs::path dir = paths::absolute_dir(given);
    EXPECT_EQ(path_lossy(dir), path_lossy(want)) << path_lossy(given);
    // What goes under it is where the folder is.
    EXPECT_TRUE(platform::real_file_ops().create_directories(dir / "task", 0700));
    EXPECT_TRUE(fs::is_directory(dir / "task")) << path_lossy(dir);
  }
}

TEST(SessionId, FormIsCheckedBeforeAnyPathIsBuilt) {
  for (std::string ok : {"ses_1", "ses_local_0a1b", "ses_A-b_C"}) {
    EXPECT_TRUE(paths::is_session_id(ok)) << ok;
    EXPECT_TRUE(paths::check_session_id(ok));
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "ses_", "ses", "SES_12", "xses_1", "ses_a/b", "ses_..",
                                "ses_a b", "ses_\xc3\xa9", std::string("ses_a\0b", 7)}) {
    EXPECT_FALSE(paths::is_session_id(bad)) << bad;
    EXPECT_FALSE(paths::check_session_id(bad));
  }
  EXPECT_EQ(paths::check_session_id("ses_\x1b[2J").error().message(),
            "invalid session id \"ses_\\u001b[2J\"");
}

}  // namespace
}  // namespace vq::session
