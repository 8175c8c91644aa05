#include "org/login_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "org/fixture.hpp"
#include "support/modes.hpp"
#include "support/temp_dir.hpp"

namespace vq::org {
namespace {

using testing::login;

class LoginRecordsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    home_.root = dir_.path() / "home";
    home_.user_home = dir_.path();
  }
  StoredLogin store(std::string api, LoginIdentity identity, std::string token = "vqk_new") {
    auto r = store_login_record(home_, config_, api, identity, token);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    auto saved = session::UserConfig::load(session::paths::config_file(home_));
    EXPECT_TRUE(saved.ok() && *saved == config_);
    return r.ok() ? *r : StoredLogin{};
  }
  session::LoginInfo keyed(std::string api, std::string org, std::string key) {
    auto l = login(std::move(api), "keychain", std::move(org));
    l.key_id = std::move(key);
    return l;
  }

  testkit::TempDir dir_;
  session::DataHome home_;
  session::UserConfig config_;
};

TEST_F(LoginRecordsTest, EmptyConfigurationGetsTheMainLoginInTheStore) {
  StoredLogin s = store("A", {.org_id = "o1", .key_id = "k1"});
  EXPECT_EQ(s.storage, "keychain");
  EXPECT_EQ(s.replaced_key, std::nullopt);
  ASSERT_TRUE(config_.login);
  EXPECT_EQ(config_.login->account, std::optional<std::string>("A#k1"));
  EXPECT_EQ(config_.login->token, std::nullopt);
  EXPECT_TRUE(config_.other_logins.empty());
  EXPECT_EQ(s.record, *config_.login);
}

TEST_F(LoginRecordsTest, SameOrgReplacesTheMainLoginAndClearsOrgToken) {
  config_.login = keyed("A", "o1", "k1");
  config_.org_token = "old";
  EXPECT_EQ(replaced_key_ids(config_, "A"), std::vector<std::string>{"k1"});
  StoredLogin s = store("A", {.org_id = "o1", .key_id = "k2"});
  EXPECT_EQ(s.replaced_key, std::optional<std::string>("k1"));
  EXPECT_EQ(config_.org_token, std::nullopt);
  EXPECT_EQ(config_.login->key_id, std::optional<std::string>("k2"));
  EXPECT_TRUE(config_.other_logins.empty());
}

TEST_F(LoginRecordsTest, AnotherOrgMovesTheMainLoginWithItsImplicitRulesMadeExplicit) {
  config_.login = login("A", "keychain", "o1");
  store("A", {.org_id = "o2", .key_id = "k2"});
  ASSERT_EQ(config_.other_logins.size(), 1u);
  EXPECT_EQ(config_.other_logins[0].account, std::optional<std::string>("A"));
  EXPECT_EQ(config_.login->org_id, std::optional<std::string>("o2"));

  // A file main login without a token takes org_token along.
  config_ = {};
  config_.login = login("A", "file", "o1");
  config_.org_token = "t";
  store("A", {.org_id = "o2"});
  ASSERT_EQ(config_.other_logins.size(), 1u);
  EXPECT_EQ(config_.other_logins[0].token, std::optional<std::string>("t"));
  EXPECT_EQ(config_.other_logins[0].account, std::nullopt);
  EXPECT_EQ(config_.org_token, std::nullopt);
}

TEST_F(LoginRecordsTest, OtherApiAndOtherLoginsOfTheSameOrg) {
  config_.login = keyed("B", "ob", "kb");
  config_.other_logins = {keyed("A", "o2", "k7"), keyed("A", "o2", "k8")};
  EXPECT_EQ(replaced_key_ids(config_, "A"), (std::vector<std::string>{"k7", "k8"}));
  StoredLogin s = store("A", {.org_id = "o2", .key_id = "k9"});
  EXPECT_EQ(s.replaced_key, std::optional<std::string>("k7"));
  EXPECT_EQ(config_.login->api, "B");
  ASSERT_EQ(config_.other_logins.size(), 2u);
  EXPECT_EQ(config_.other_logins[0].key_id, std::optional<std::string>("k8"));
  EXPECT_EQ(config_.other_logins[1].key_id, std::optional<std::string>("k9"));
  EXPECT_EQ(s.record, config_.other_logins[1]);
}

TEST_F(LoginRecordsTest, AStaticTokenReplacesAnAnonymousMainLoginOrMovesAnOrgOne) {
  config_.login = login("A", "file");
  config_.org_token = "old";
  store("A", {});
  EXPECT_TRUE(config_.other_logins.empty());
  EXPECT_EQ(config_.org_token, std::nullopt);

  config_ = {};
  config_.login = login("A", "keychain", "o1");
  store("A", {});
  ASSERT_EQ(config_.other_logins.size(), 1u);
  EXPECT_EQ(config_.login->org_id, std::nullopt);
}

TEST_F(LoginRecordsTest, TheFileFallbackIsReadableOnlyByTheUser) {
  ASSERT_TRUE(platform::set_env("VANTORQUE_KEYRING", "file").ok());
  StoredLogin s = store("A", {.key_id = "k1"}, "vqk_secret");
  EXPECT_EQ(s.storage, "file");
  EXPECT_EQ(config_.login->token, std::optional<std::string>("vqk_secret"));
  ASSERT_TRUE(std::filesystem::exists(session::paths::config_file(home_)));
  EXPECT_EQ(testkit::permission_bits(session::paths::config_file(home_)).value_or(0600), 0600u);
  EXPECT_EQ(testkit::permission_bits(home_.root).value_or(0700), 0700u);
}

}  // namespace
}  // namespace vq::org
