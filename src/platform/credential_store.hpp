// The operating system's credential store: one secret per (service, account). On Linux it is the
// Secret Service (the desktop keyring over the session bus), on Windows the Credential Manager's
// generic credentials; the file store stands for a store that is switched off, so tokens stay in
// config.toml; the memory store is for tests.
//
// Every operation answers quickly or fails: without a session bus the Secret Service is
// unavailable at once (no bus is started for it), a locked keyring fails instead of asking
// the user to unlock it, and a bus that does not answer fails the call after a bound (5 s).
// Callers treat every failure as "no store".
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace vq::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Writes the secret, replacing an earlier one under the same service and account.
  virtual Result<void> store(std::string_view service, std::string_view account,
                             std::string_view secret) = 0;
  // The secret, or none when there is no such entry; an entry that cannot be read without
  // unlocking fails ("the keyring is locked").
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;
  // Deletes the entry; a missing entry is no failure, a locked one is.
  virtual Result<void> forget(std::string_view service, std::string_view account) = 0;
};

// What texts call the store of this platform ("Secret Service keyring", "Windows Credential
// Manager").
std::string_view credential_store_name();

// The root of the error of a call that the store did not answer within its bound, so a caller
// can tell a store that hangs (the call may or may not have taken effect) from one that
// refuses. Once a call went unanswered, every later call of that store fails at once.
struct StoreDidNotAnswer {};

inline constexpr std::chrono::milliseconds kCredentialStoreBound{5000};

// The Credential Manager keeps a secret of at most 2,560 bytes, a text there being its UTF-16LE
// bytes; whether it keeps `secret` (UTF-8). Its store refuses a longer secret itself, as Windows
// would (Wine keeps any), so the caller takes the road of a store that refused.
inline constexpr std::size_t kCredentialBlobLimit = 2560;
bool credential_blob_fits(std::string_view secret);

// The store of this platform for the user who runs the program.
std::unique_ptr<CredentialStore> system_credential_store(const EnvLookup& env = process_env());

#ifndef _WIN32
// The Secret Service, reached over the session bus named by `env` (DBUS_SESSION_BUS_ADDRESS,
// else the bus socket in XDG_RUNTIME_DIR); every call ends within `bound`, the error of one
// that did not saying which bus did not answer.
std::unique_ptr<CredentialStore> secret_service_store(
    const EnvLookup& env = process_env(), std::chrono::milliseconds bound = kCredentialStoreBound);
#endif

// The store behind VANTORQUE_KEYRING=file: it holds nothing and refuses to store, so a token
// is kept in the configuration file instead.
std::unique_ptr<CredentialStore> file_store();

// An in-memory store for tests, which can be made unavailable or locked and counts its reads.
class MemoryCredentialStore : public CredentialStore {
 public:
  Result<void> store(std::string_view service, std::string_view account,
                     std::string_view secret) override;
  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Result<void> forget(std::string_view service, std::string_view account) override;

  // Unavailable: every operation fails. Locked: entries exist but cannot be read or written.
  void set_unavailable(bool on);
  void set_locked(bool on);
  std::size_t reads() const;
  std::map<std::pair<std::string, std::string>, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  bool unavailable_ = false;
  bool locked_ = false;
  std::size_t reads_ = 0;
};

}  // namespace vq::platform
