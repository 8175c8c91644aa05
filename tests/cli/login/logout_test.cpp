// `logout` driven with a credential store and a terminal handed in: the key leaves the store
// it was kept in, and a store that cannot be reached is named in the warning.
#include <gtest/gtest.h>

#include "cli/login/common.hpp"
#include "cli/support.hpp"
#include "org/creds.hpp"
#include "platform/env.hpp"
#include "session/config.hpp"
#include "support/temp_dir.hpp"

namespace vq::cli::login {
namespace {

constexpr const char* kApi = "http://127.0.0.1:9";

class LogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::unset_env("VANTORQUE_KEYRING");
    // The process remembers what stores answered; each test starts with nothing remembered.
    vq::org::creds::use_store_for_tests(nullptr);
    session::UserConfig config;
    session::LoginInfo login;
    login.api = kApi;
    login.storage = "keychain";
    login.account = "acct";
    config.login = login;
    ASSERT_TRUE(config.save(session::paths::config_file(home)).ok());
  }

  std::string logout_with(platform::CredentialStore& store) {
    LogoutArgs args;
    args.api = kApi;
    auto code = logout(LoginOptions{home, Ui::make(100, false, false, terminal), store}, args);
    EXPECT_TRUE(code.ok() && *code == 0);
    return terminal.out;
  }

  testkit::TempDir dir;
  session::DataHome home = session::DataHome::with_root(dir.path());
  testing::FakeTerminal terminal;
  platform::MemoryCredentialStore store;
};

TEST_F(LogoutTest, TheKeyLeavesTheStoreItWasKeptIn) {
  ASSERT_TRUE(store.store(vq::org::creds::kService, "acct", "tok").ok());
  const std::string out = logout_with(store);
  EXPECT_NE(out.find("Logged out of " + std::string(kApi) + "."), std::string::npos) << out;
  EXPECT_TRUE(store.entries().empty());
  auto config = session::UserConfig::load(session::paths::config_file(home));
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->login.has_value());
}

TEST_F(LogoutTest, ALockedStoreIsNamedWithTheAccountLeftThere) {
  ASSERT_TRUE(store.store(vq::org::creds::kService, "acct", "tok").ok());
  store.set_locked(true);
  const std::string out = logout_with(store);
  EXPECT_NE(out.find("Could not revoke the key or remove it from this machine: the keyring is "
                     "locked."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" under acct; revoke it"), std::string::npos) << out;
  EXPECT_EQ(store.entries().size(), 1u);
}

}  // namespace
}  // namespace vq::cli::login
