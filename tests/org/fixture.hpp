// What the organisation tests share: an in-memory credential store in the process's place, a
// clean VANTORQUE_KEYRING, and small builders of login records.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "org/creds.hpp"
#include "platform/credential_store.hpp"
#include "platform/env.hpp"
#include "session/config.hpp"

namespace vq::org::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::unset_env("VANTORQUE_KEYRING");
    creds::use_store_for_tests(&store_);
  }
  void TearDown() override {
    creds::use_store_for_tests(nullptr);
    (void)platform::unset_env("VANTORQUE_KEYRING");
  }
  void put(const std::string& account, const std::string& token) {
    ASSERT_TRUE(store_.store(creds::kService, account, token).ok());
  }

  platform::MemoryCredentialStore store_;
};

inline session::LoginInfo login(std::string api, std::string storage,
                                std::optional<std::string> org_id = std::nullopt,
                                std::optional<std::string> org_name = std::nullopt) {
  session::LoginInfo l;
  l.api = std::move(api);
  l.storage = std::move(storage);
  l.org_id = std::move(org_id);
  l.org_name = std::move(org_name);
  return l;
}

}  // namespace vq::org::testing
