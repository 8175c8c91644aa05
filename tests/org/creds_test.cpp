#include "org/creds.hpp"

#include <gtest/gtest.h>

#include "org/fixture.hpp"

namespace vq::org {
namespace {

using testing::login;

class CredsTest : public testing::StoreTest {};

TEST(KeychainEnabled, OnlyTheWordFileInAnyCaseSwitchesItOff) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{"", true}, Case{"keychain", true}, Case{"file ", true},
        Case{"file", false}, Case{"FiLe", false}, Case{"FILE", false}}) {
    auto env = [&](const char*) { return c.value; };
    EXPECT_EQ(creds::keychain_enabled(env), c.enabled) << c.value.value_or("(unset)");
  }
}

TEST(KeychainAccount, ExplicitThenApiForMainOrWithoutOrgThenApiAndOrg) {
  auto main = login("A", "keychain", "o1");
  EXPECT_EQ(creds::keychain_account(main, true), "A");
  EXPECT_EQ(creds::keychain_account(main, false), "A#o1");
  EXPECT_EQ(creds::keychain_account(login("A", "keychain"), false), "A");
  main.account = "A#k9";
  EXPECT_EQ(creds::keychain_account(main, false), "A#k9");
}

TEST_F(CredsTest, StoreTokenUsesTheKeyIdOrRandomHexAndFallsBackToTheFile) {
  auto kept = *creds::store_token("https://a.example", std::string("key_1"), "vqk_secret");
  EXPECT_EQ(kept.storage, "keychain");
  EXPECT_EQ(kept.account, std::optional<std::string>("https://a.example#key_1"));
  EXPECT_EQ(kept.token, std::nullopt);
  EXPECT_EQ(store_.entries().at({"vantorque", "https://a.example#key_1"}), "vqk_secret");
  // Cached: reading it back does not ask the store.
  const auto reads = store_.reads();
  EXPECT_EQ(creds::read_keychain_token("https://a.example#key_1"),
            std::optional<std::string>("vqk_secret"));
  EXPECT_EQ(store_.reads(), reads);

  auto one = *creds::store_token("https://a.example", std::nullopt, "t1");
  auto two = *creds::store_token("https://a.example", std::nullopt, "t2");
  ASSERT_TRUE(one.account && two.account);
  EXPECT_NE(*one.account, *two.account);
  EXPECT_EQ(one.account->size(), std::string("https://a.example#").size() + 12);

  store_.set_locked(true);
  auto locked = *creds::store_token("https://a.example", std::string("key_2"), "vqk_x");
  EXPECT_EQ(locked.storage, "file");
  EXPECT_EQ(locked.account, std::nullopt);
  EXPECT_EQ(locked.token, std::optional<std::string>("vqk_x"));

  store_.set_locked(false);
  ASSERT_TRUE(platform::set_env("VANTORQUE_KEYRING", "FiLe"));
  EXPECT_EQ(creds::store_token("https://a.example", std::string("key_3"), "vqk_y")->storage,
            "file");
  EXPECT_FALSE(store_.entries().contains({"vantorque", "https://a.example#key_3"}));
}

TEST_F(CredsTest, ReadsAskTheStoreOncePerAccountAbsencesToo) {
  put("acct", "vqk_t");
  EXPECT_EQ(creds::read_keychain_token("acct"), std::optional<std::string>("vqk_t"));
  EXPECT_EQ(creds::read_keychain_token("acct"), std::optional<std::string>("vqk_t"));
  EXPECT_EQ(creds::read_keychain_token("none"), std::nullopt);
  EXPECT_EQ(creds::read_keychain_token("none"), std::nullopt);
  EXPECT_EQ(store_.reads(), 2u);
}

TEST_F(CredsTest, ForgottenAccountStaysAbsentInTheProcessEvenWhenDeletingFailed) {
  put("acct", "vqk_t");
  EXPECT_EQ(creds::read_keychain_token("acct"), std::optional<std::string>("vqk_t"));
  store_.set_unavailable(true);
  (void)creds::forget_token("acct");
  creds::cache_token("acct", std::nullopt);
  store_.set_unavailable(false);
  EXPECT_EQ(creds::read_keychain_token("acct"), std::nullopt);
}

TEST_F(CredsTest, UnavailableOrSwitchedOffStoreReadsNothing) {
  put("acct", "vqk_t");
  ASSERT_TRUE(platform::set_env("VANTORQUE_KEYRING", "file"));
  EXPECT_EQ(creds::read_keychain_token("acct"), std::nullopt);
  EXPECT_EQ(store_.reads(), 0u);
  ASSERT_TRUE(platform::unset_env("VANTORQUE_KEYRING"));
  store_.set_unavailable(true);
  EXPECT_EQ(creds::read_keychain_token("other"), std::nullopt);
}

TEST_F(CredsTest, LoginTokenOrder) {
  session::UserConfig config;
  config.org_token = "vqk_legacy";
  auto main = login("A", "keychain");
  // Nothing in the store: the main login falls back to org_token, another login does not.
  EXPECT_EQ(creds::login_token(config, main, true), std::optional<std::string>("vqk_legacy"));
  EXPECT_EQ(creds::login_token(config, login("B", "keychain", "o"), false), std::nullopt);
  put("B#p", "vqk_b");
  EXPECT_EQ(creds::login_token(config, login("B", "keychain", "p"), false),
            std::optional<std::string>("vqk_b"));
  // A record's own token wins; a main file login never asks the store.
  auto own = login("A", "file");
  own.token = "vqk_own";
  EXPECT_EQ(creds::login_token(config, own, true), std::optional<std::string>("vqk_own"));
  put("C", "vqk_c");
  const auto reads = store_.reads();
  config.org_token = "";
  EXPECT_EQ(creds::login_token(config, login("C", "file"), true), std::nullopt);
  EXPECT_EQ(store_.reads(), reads);
}

}  // namespace
}  // namespace vq::org
