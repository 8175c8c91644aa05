#include "session/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "session/fixture.hpp"
#include "support/modes.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;

LoginInfo login(std::string api, std::string storage) {
  LoginInfo l;
  l.api = std::move(api);
  l.storage = std::move(storage);
  return l;
}

const fs::path kGolden = fs::path(__FILE__).parent_path() / "golden";

class ConfigTest : public testing::TempHomeTest {
 protected:
  fs::path file() const { return paths::config_file(home_); }

  // Loads `text` as config.toml; returns the failure's messages joined, or "" on success.
  std::string load_error(const std::string& text) {
    spit(file(), text);
    auto r = UserConfig::load(file());
    return r ? "" : r.error().to_string();
  }
};

TEST_F(ConfigTest, GoldenFileReadsAndWritesBackUnchanged) {
  const std::string golden = slurp(kGolden / "config.toml");
  spit(file(), golden);
  auto config = UserConfig::load(file());
  ASSERT_TRUE(config) << config.error().to_string();

  EXPECT_EQ(config->api, "https://api.example.test");
  EXPECT_EQ(config->org_token, "org_tok_123");
  ASSERT_TRUE(config->login);
  EXPECT_EQ(config->login->org_name, "Acme Labs");
  EXPECT_EQ(config->login->storage, "file");
  EXPECT_EQ(config->login->token, "tok_secret_9f8e");
  EXPECT_EQ(config->login->account, std::nullopt);
  ASSERT_EQ(config->other_logins.size(), 2u);
  EXPECT_EQ(config->other_logins[0].org_name, "Other \"Co\"");
  EXPECT_EQ(config->other_logins[0].token, std::nullopt);
  EXPECT_EQ(config->other_logins[1].api, "http://127.0.0.1:8080");

  EXPECT_EQ(config->to_toml(), golden);
  fs::remove(file());
  ASSERT_TRUE(config->save(file()));
  EXPECT_EQ(slurp(file()), golden);
  EXPECT_EQ(testkit::permission_bits(file()).value_or(0600), 0600u);
}

TEST_F(ConfigTest, MissingOrEmptyFileIsTheEmptyConfiguration) {
  auto missing = UserConfig::load(file());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, UserConfig{});
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(missing->save(file()));
  EXPECT_EQ(slurp(file()), "");
  EXPECT_EQ(testkit::permission_bits(home_.root).value_or(0700), 0700u);

  spit(file(), "# only a comment\n\n");
  auto comments = UserConfig::load(file());
  ASSERT_TRUE(comments);
  EXPECT_EQ(*comments, UserConfig{});
}

TEST_F(ConfigTest, WritesOnlyWhatIsPresent) {
  UserConfig only_api;
  only_api.api = "https://a.test/";
  EXPECT_EQ(only_api.to_toml(), "api = \"https://a.test/\"\n");

  UserConfig keychain;
  keychain.login = login("https://a.test", "keychain");
  keychain.login->account = "vantorque:org_1";
  EXPECT_EQ(keychain.to_toml(),
            "[login]\napi = \"https://a.test\"\nstorage = \"keychain\"\n"
            "account = \"vantorque:org_1\"\n");
  auto back = UserConfig::from_toml(keychain.to_toml());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, keychain);
}

TEST_F(ConfigTest, ReadingIsTolerantOfFormAndUnknownKeys) {
  spit(file(),
       "future = 1\n"
       "login = { storage = 'whatever', api = 'https://a.test', extra = [1, 2] }\n"
       "api = '''https://b.test'''\n");
  auto config = UserConfig::load(file());
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(config->api, "https://b.test");
  ASSERT_TRUE(config->login);
  EXPECT_EQ(config->login->storage, "whatever");
  ASSERT_TRUE(config->save(file()));
  EXPECT_EQ(slurp(file()),
            "api = \"https://b.test\"\n\n[login]\napi = \"https://a.test\"\n"
            "storage = \"whatever\"\n");

  // The positional form of a login: all eight values in field order.
  auto positional =
      UserConfig::from_toml("login = ['https://a.test', 'o', 'n', 'e', 'k', 'file', 't', 'acc']\n");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->login->key_id, "k");
  EXPECT_EQ(positional->login->account, "acc");
}

TEST_F(ConfigTest, ParseFailuresNameTheFileAndTheCause) {
  const std::string parse = "parse " + file().string() + ": ";
  struct Case {
    std::string text;
    std::string cause;  // must occur in the message after "parse {path}: "
  };
  const std::vector<Case> cases = {
      {"api = \n", "TOML parse error at line 1, column"},
      {"[login]\nstorage = \"file\"\n", "missing field `api`"},
      {"[login]\napi = \"x\"\n", "missing field `storage`"},
      {"api = \"a\"\napi = \"b\"\n", "duplicate key `api`"},
      {"api = 5\n", "invalid type: integer `5`, expected a string"},
      {"login = \"x\"\n", "expected struct LoginInfo"},
      {"other_logins = \"x\"\n", "expected a sequence"},
      {"[[login]]\napi = \"x\"\nstorage = \"y\"\n",
       "invalid length 1, expected struct LoginInfo with 8 elements"},
      {"login = ['a', 'b']\n", "invalid length 2, expected struct LoginInfo with 8 elements"},
      {"[[other_logins]]\napi = 1\n", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = load_error(c.text);
    ASSERT_EQ(message.rfind(parse, 0), 0u) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
  }
}

TEST_F(ConfigTest, TokensNeverAppearInErrors) {
  const std::vector<std::string> texts = {
      "[login]\napi = \"x\"\nstorage = \"file\"\ntoken = \"tok_s3cret\" junk\n",
      "org_token = \"tok_s3cret\nmore\n",
      "login = \"tok_s3cret\"\n",
      "other_logins = [\"tok_s3cret\"]\n",
      "[login]\ntoken = \"tok_s3cret\"\nstorage = \"file\"\n",
  };
  for (const std::string& text : texts) {
    const std::string message = load_error(text);
    EXPECT_FALSE(message.empty()) << text;
    EXPECT_EQ(message.find("tok_s3cret"), std::string::npos) << message;
  }
}

TEST_F(ConfigTest, UnreadableFilesFailWithRead) {
  fs::create_directories(file());
  auto dir = UserConfig::load(file());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + file().string());
  fs::remove(file());

  spit(file(), "api = \"\xff\"\n");
  auto bad = UserConfig::load(file());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read " + file().string());
}

TEST_F(ConfigTest, ApiBasePrecedence) {
  UserConfig with_api;
  with_api.api = "https://file.test//";
  UserConfig empty_api;
  empty_api.api = "";
  const UserConfig none;

  struct Case {
    const UserConfig* config;
    std::optional<std::string_view> option;
    std::optional<std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {&with_api, "https://opt.test///", "https://env.test", "https://opt.test"},
      {&with_api, "", "https://env.test", ""},
      {&with_api, std::nullopt, "https://env.test/", "https://env.test"},
      {&with_api, std::nullopt, "", "https://file.test"},
      {&with_api, std::nullopt, "\xff", "https://file.test"},
      {&empty_api, std::nullopt, std::nullopt, ""},
      {&none, std::nullopt, std::nullopt, std::string(config::kDefaultApiBase)},
  };
  for (const Case& c : cases) {
    vars_.erase("VANTORQUE_API");
    if (c.env) vars_["VANTORQUE_API"] = *c.env;
    EXPECT_EQ(config::api_base(*c.config, c.option, env()), c.expected);
  }
}

TEST(LoginMatches, ByIdExactlyOrByNameIgnoringAsciiCase) {
  LoginInfo by_id = login("a", "file");
  by_id.org_id = "org_1";
  EXPECT_TRUE(by_id.matches("org_1"));
  EXPECT_FALSE(by_id.matches(" org_1"));
  EXPECT_FALSE(by_id.matches("ORG_1"));

  LoginInfo by_name = login("a", "file");
  by_name.org_id = "org_2";
  by_name.org_name = "Acme Labs";
  EXPECT_TRUE(by_name.matches("acme labs"));
  EXPECT_TRUE(by_name.matches("  ACME LABS\t"));
  EXPECT_FALSE(by_name.matches("Acme  Labs"));
  EXPECT_TRUE(by_name.matches("org_2"));

  LoginInfo unicode = login("a", "file");
  unicode.org_name = "Ärzte";
  EXPECT_TRUE(unicode.matches("Ärzte"));
  EXPECT_FALSE(unicode.matches("äRZTE"));

  LoginInfo neither = login("a", "file");
  EXPECT_FALSE(neither.matches(""));
}

}  // namespace
}  // namespace vq::session
