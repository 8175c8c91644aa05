// The Credential Manager's generic credentials, through the store of this platform.
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "platform/win32/win.hpp"

// After <windows.h>, which it needs.
#include <wincred.h>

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

// The entry other programs look for: target "{account}.{service}", the account as user name,
// enterprise persistence, the token as UTF-16LE without a terminator; and one written so by
// another program is read.
TEST(CredentialManager, EntriesAreInTheSharedForm) {
  auto store = system_credential_store();
  const std::string account = "https://api.example#K" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(store->store("vantorque", account, "vqk_\xC3\xA9").ok());
  const std::wstring target = win32::widen(account + ".vantorque");
  PCREDENTIALW found = nullptr;
  ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found));
  EXPECT_EQ(found->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(win32::narrow(found->UserName), account);
  const std::string blob(reinterpret_cast<const char*>(found->CredentialBlob),
                         found->CredentialBlobSize);
  EXPECT_EQ(blob, std::string("v\0q\0k\0_\0\xE9\0", 10));
  ::CredFree(found);

  const std::string other = account + "-other";
  std::wstring other_target = win32::widen(other + ".vantorque");
  std::wstring user = win32::widen(other);
  std::wstring token = L"vqk_from_elsewhere";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = other_target.data();
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(token.size() * 2);
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(token.data());
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  ASSERT_TRUE(::CredWriteW(&credential, 0));
  EXPECT_EQ(*store->read("vantorque", other), std::optional<std::string>("vqk_from_elsewhere"));

  EXPECT_TRUE(store->forget("vantorque", account).ok());
  EXPECT_TRUE(store->forget("vantorque", other).ok());
  EXPECT_FALSE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found));
}

// Windows refuses a secret past the blob limit, Wine keeps it: the store refuses it itself, so
// the token takes the road of a store that refused (kept in config.toml).
TEST(CredentialManager, ATokenPastTheBlobLimitIsRefused) {
  auto store = system_credential_store();
  const std::string account = "https://api.example#big" + std::to_string(::GetCurrentProcessId());
  EXPECT_FALSE(store->store("vantorque", account, std::string(1281, 't')).ok());
  EXPECT_EQ(*store->read("vantorque", account), std::nullopt);
  ASSERT_TRUE(store->store("vantorque", account, std::string(1280, 't')).ok());
  EXPECT_TRUE(store->forget("vantorque", account).ok());
}

}  // namespace
}  // namespace vq::platform
