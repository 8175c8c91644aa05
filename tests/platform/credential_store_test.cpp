#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

namespace vq::platform {
namespace {

TEST(CredentialBlob, FitsByTheSecretsUtf16Size) {
  EXPECT_TRUE(credential_blob_fits(std::string(1280, 'a')));
  EXPECT_FALSE(credential_blob_fits(std::string(1281, 'a')));
  std::string accented;
  for (int i = 0; i < 1280; ++i) accented += "\xC3\xA9";  // two UTF-8 bytes, one unit
  EXPECT_TRUE(credential_blob_fits(accented));
  std::string astral;
  for (int i = 0; i < 640; ++i) astral += "\xF0\x9F\x98\x80";  // two units each
  EXPECT_TRUE(credential_blob_fits(astral));
  EXPECT_FALSE(credential_blob_fits(astral + "a"));
}

TEST(FileStore, HoldsNothing) {
  auto store = file_store();
  EXPECT_FALSE(store->store("vantorque", "a", "t").ok());
  EXPECT_EQ(*store->read("vantorque", "a"), std::nullopt);
  EXPECT_TRUE(store->forget("vantorque", "a").ok());
}

TEST(MemoryCredentialStore, KeepsEntriesAndActsLockedOrUnavailable) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.store("vantorque", "a", "t").ok());
  EXPECT_EQ(*store.read("vantorque", "a"), std::optional<std::string>("t"));
  store.set_locked(true);
  EXPECT_FALSE(store.store("vantorque", "b", "t").ok());
  EXPECT_FALSE(store.read("vantorque", "a").ok());
  EXPECT_EQ(*store.read("vantorque", "b"), std::nullopt);
  EXPECT_FALSE(store.forget("vantorque", "a").ok());
  EXPECT_TRUE(store.forget("vantorque", "b").ok());
  store.set_locked(false);
  store.set_unavailable(true);
  EXPECT_FALSE(store.read("vantorque", "a").ok());
  store.set_unavailable(false);
  ASSERT_TRUE(store.forget("vantorque", "a").ok());
  EXPECT_TRUE(store.entries().empty());
  EXPECT_EQ(store.reads(), 4u);
}

}  // namespace
}  // namespace vq::platform
