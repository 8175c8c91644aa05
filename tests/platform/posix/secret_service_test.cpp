// The Secret Service behind the credential store, against a real keyring on a private bus.
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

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

// A bus that takes the connection and never says a word: every call ends within the bound,
// and once one went unanswered the others fail at once, naming the bus.
TEST(SecretServiceStore, ABusThatNeverAnswersCostsTheBoundOnce) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const std::string address = "unix:path=" + path;
  // The library connects to the bus of this process's environment.
  const char* before = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> earlier =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "DBUS_SESSION_BUS_ADDRESS") return address;
    return std::nullopt;
  };
  auto store = secret_service_store(env, std::chrono::milliseconds(500));
  const auto started = std::chrono::steady_clock::now();
  auto read = store->read("vantorque", "a");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find<StoreDidNotAnswer>(), nullptr);
  EXPECT_EQ(read.error().to_string(),
            "the session bus at " + address + " did not answer within 500 ms");
  auto stored = store->store("vantorque", "a", "t");
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.error().find<StoreDidNotAnswer>(), nullptr);
  EXPECT_FALSE(store->forget("vantorque", "a").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  ::close(listener);
  if (earlier) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", earlier->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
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

  // Locked: no prompt; a store fails, and a read or a delete of a locked entry says so.
  ASSERT_TRUE(bus.lock());
  EXPECT_FALSE(store->store("vantorque", "https://api.example#k3", "vqk_three").ok());
  auto locked = store->read("vantorque", "https://api.example#k2");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().to_string(), "the keyring is locked");
  EXPECT_FALSE(store->forget("vantorque", "https://api.example#k2").ok());
  EXPECT_EQ(*store->read("vantorque", "https://api.example#none"), std::nullopt);
}

}  // namespace
}  // namespace vq::platform
