// The Secret Service behind the credential store, against a real keyring on a private bus.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "support/secret_service.hpp"

namespace vq::platform {
namespace {

TEST(SecretServiceStore, WithoutASessionBusIsUnavailableAtOnce) {
  auto env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto store = secret_service_store(env);
  EXPECT_FALSE(store->store("vantorque", "a", "t").ok());
  EXPECT_FALSE(store->read("vantorque", "a").ok());
  EXPECT_FALSE(store->forget("vantorque", "a").ok());
  // An address that would launch a bus does not count as one.
  auto autolaunch = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "DBUS_SESSION_BUS_ADDRESS") return "autolaunch:";
    return std::nullopt;
  };
  EXPECT_FALSE(secret_service_store(autolaunch)->read("vantorque", "a").ok());
}

TEST(SecretServiceStore, StoresReadsForgetsAndRefusesALockedKeyring) {
  testkit::SecretServiceBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  bus.use_in_this_process();
  auto store = secret_service_store();
  auto first = store->store("vantorque", "https://api.example#k1", "vqk_one");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(store->store("vantorque", "https://api.example#k2", "vqk_two").ok());
  // Replacing an entry keeps one secret per account.
  ASSERT_TRUE(store->store("vantorque", "https://api.example#k1", "vqk_new").ok());
  auto read = store->read("vantorque", "https://api.example#k1");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, std::optional<std::string>("vqk_new"));
  EXPECT_EQ(*store->read("vantorque", "https://api.example#k2"),
            std::optional<std::string>("vqk_two"));
  EXPECT_EQ(*store->read("other", "https://api.example#k1"), std::nullopt);

  ASSERT_TRUE(store->forget("vantorque", "https://api.example#k1").ok());
  EXPECT_EQ(*store->read("vantorque", "https://api.example#k1"), std::nullopt);
  EXPECT_TRUE(store->forget("vantorque", "missing").ok());

  // Locked: no prompt, a store fails and a read finds nothing.
  ASSERT_TRUE(bus.lock());
  EXPECT_FALSE(store->store("vantorque", "https://api.example#k3", "vqk_three").ok());
  auto locked = store->read("vantorque", "https://api.example#k2");
  EXPECT_TRUE(!locked.ok() || !*locked);
}

}  // namespace
}  // namespace vq::platform
