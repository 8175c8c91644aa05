// The browser observer's configuration, its capture rules and the active-browser pointer.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/json/json_reader.hpp"
#include "browser/config.hpp"
#include "browser/native_host/pointer.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace observer_config_test {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

json::Value value(std::string_view text) {
  return *json::parse(text);
}

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BrowserConfig, NullMissingAndEmptyGiveTheDefaults) {
  const BrowserConfig defaults;
  EXPECT_EQ(defaults.title_marker, std::optional<std::string>("● REC · "));
  EXPECT_EQ(defaults.title_marker->size(), 11u);
  EXPECT_EQ(*BrowserConfig::parse(json::Value()), defaults);
  EXPECT_EQ(*BrowserConfig::parse(value("{}")), defaults);
  EXPECT_EQ(*BrowserConfig::parse(value("[]")), defaults);
}

TEST(BrowserConfig, ObjectAndArrayForms) {
  auto full = BrowserConfig::parse(value(
      R"({"origins":["a.test"],"off_allowlist":{"block":null},"adapters_dir":"/ad","headless":true,
          "start_url":"http://x/","extra_args":["--a"],"title_marker":null,"extension":true})"));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->origins, std::vector<std::string>{"a.test"});
  EXPECT_EQ(full->off_allowlist, OffAllowlist::Block);
  EXPECT_EQ(full->adapters_dir, fs::path("/ad"));
  EXPECT_TRUE(full->headless);
  EXPECT_EQ(full->start_url, "http://x/");
  EXPECT_EQ(full->extra_args, std::vector<std::string>{"--a"});
  EXPECT_FALSE(full->title_marker);
  EXPECT_TRUE(full->extension);

  EXPECT_EQ(BrowserConfig::parse(value(R"({"title_marker":""})"))->title_marker, "");
  auto two = BrowserConfig::parse(value(R"([["b.test"],"none"])"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->origins, std::vector<std::string>{"b.test"});
  EXPECT_EQ(two->off_allowlist, OffAllowlist::None);
  EXPECT_EQ(two->title_marker, std::optional<std::string>(std::string(kDefaultTitleMarker)));
  EXPECT_FALSE(two->extension);
}

TEST(BrowserConfig, ErrorsNameTheConfigFirst) {
  struct Case {
    const char* config;
    const char* message;
  };
  const Case cases[] = {
      {R"({"headles":true})",
       "browser observer config: unknown field `headles`, expected one of `origins`, "
       "`off_allowlist`, `adapters_dir`, `headless`, `start_url`, `extra_args`, `title_marker`, "
       "`extension`"},
      {R"({"headless":"true"})",
       "browser observer config: invalid type: string \"true\", expected a boolean"},
      {R"({"headless":null})", "browser observer config: invalid type: null, expected a boolean"},
      {R"({"start_url":5})",
       "browser observer config: invalid type: integer `5`, expected a string"},
      {R"({"origins":[1]})",
       "browser observer config: invalid type: integer `1`, expected a string"},
      {"true",
       "browser observer config: invalid type: boolean `true`, expected struct "
       "BrowserConfig"},
      {R"([[],"host",null,false,null,[],null,false,1])",
       "browser observer config: invalid length 9, expected struct BrowserConfig with 8 "
       "elements"},
  };
  for (const Case& c : cases) {
    auto read = BrowserConfig::parse(value(c.config));
    ASSERT_FALSE(read.ok()) << c.config;
    EXPECT_EQ(read.error().to_string(), c.message);
  }
}

TEST(BrowserConfig, AdapterChoiceAndCaptureRules) {
  TempDir dir;
  std::ofstream(dir.path() / "one.toml")
      << "id = \"only\"\nversion = 1\ndescription = \"d\"\norigins = [\"only.test\"]\n";
  BrowserConfig config;
  auto builtins = observer::load_adapters(config, env_of({}));
  ASSERT_TRUE(builtins.ok());
  EXPECT_EQ(builtins->size(), 3u);

  // An empty variable still names a directory: no falling back to the built-ins.
  EXPECT_FALSE(observer::load_adapters(config, env_of({{"VANTORQUE_ADAPTERS", ""}})).ok());
  auto from_env =
      observer::load_adapters(config, env_of({{"VANTORQUE_ADAPTERS", dir.path().string()}}));
  ASSERT_TRUE(from_env.ok()) << from_env.error().to_string();
  ASSERT_EQ(from_env->size(), 1u);

  config.adapters_dir = dir.path();
  config.origins = {"a.test", "https://b.test:8443"};
  auto rules = observer::capture_context(config, env_of({{"VANTORQUE_ADAPTERS", "/nowhere"}}));
  ASSERT_TRUE(rules.ok()) << rules.error().to_string();
  EXPECT_EQ(rules->adapters.size(), 1u);
  EXPECT_EQ(rules->allowlist.patterns().size(), 2u);
  EXPECT_EQ(rules->max_body_bytes, 2'097'152u);

  config.origins = {"https://a.test/path"};
  auto bad = observer::capture_context(config, env_of({}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "origin https://a.test/path must not have a path");
}

TEST(ActivePointer, StrictReading) {
  using native_host::deserialize_active_session;
  auto minimal = deserialize_active_session(R"({"session": "s1"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->session, "s1");
  EXPECT_TRUE(minimal->origins.empty());
  EXPECT_EQ(minimal->off_allowlist, schema::OffAllowlist::Host);
  EXPECT_FALSE(minimal->socket || minimal->spool || minimal->adapters_dir);

  auto full = deserialize_active_session(
      R"({"session":"s","socket":null,"spool":"/sp","origins":["a"],"off_allowlist":{"none":null},
          "adapters_dir":"/ad","note":1}
 )");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->spool, fs::path("/sp"));
  EXPECT_EQ(full->off_allowlist, schema::OffAllowlist::None);
  EXPECT_EQ(full->adapters_dir, fs::path("/ad"));

  for (const char* bad :
       {"", "nope", R"({"session":"a","session":"b"})", R"({"session":"a","off_allowlist":null})",
        R"({"session":"a","off_allowlist":"Host"})", R"({"session":"a","origins":"x"})",
        R"({"session":"a"} x)", R"({"socket":"x"})", R"({"session":1})"}) {
    EXPECT_FALSE(deserialize_active_session(bad).ok()) << bad;
  }
}

TEST(ActivePointer, WrittenFormReadsBackUnderTheUserHome) {
  TempDir home;
  schema::ActiveSession active;
  active.session = "ses_abcde";
  active.spool = home.path() / "x" / "native-host.ndjson";
  active.off_allowlist = schema::OffAllowlist::Block;
  const fs::path path = native_host::active_session_path(home.path());
  EXPECT_EQ(path, home.path() / ".vantorque" / "active-browser.json");
  EXPECT_FALSE(native_host::read_active_session(home.path()));
  fs::create_directories(path.parent_path());
  std::ofstream(path) << *active.serialize_pretty();
  EXPECT_EQ(native_host::read_active_session(home.path()), active);
}

}  // namespace
}  // namespace observer_config_test
}  // namespace vq::browser
