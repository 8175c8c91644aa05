// The Credential Manager's generic credentials, through the store of this platform.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"

namespace vq::platform {
namespace {

TEST(CredentialManager, StoresReplacesReadsAndForgets) {
  EXPECT_EQ(credential_store_name(), "Windows Credential Manager");
  auto store = system_credential_store();
  const std::string account =
      "https://api.example#k1-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto first = store->store("vantorque-test", account, "vqk_one");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(store->store("vantorque-test", account + "-2", "vqk_two").ok());
  ASSERT_TRUE(store->store("vantorque-test", account, std::string("vqk_\0new", 8)).ok());
  auto read = store->read("vantorque-test", account);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, std::optional<std::string>(std::string("vqk_\0new", 8)));
  EXPECT_EQ(*store->read("vantorque-test", account + "-2"), std::optional<std::string>("vqk_two"));
  EXPECT_EQ(*store->read("other-service", account), std::nullopt);

  ASSERT_TRUE(store->forget("vantorque-test", account).ok());
  EXPECT_EQ(*store->read("vantorque-test", account), std::nullopt);
  EXPECT_TRUE(store->forget("vantorque-test", account).ok());
  ASSERT_TRUE(store->forget("vantorque-test", account + "-2").ok());
}

}  // namespace
}  // namespace vq::platform
