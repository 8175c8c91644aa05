// The Windows Credential Manager: one generic credential per (service, account), for the user
// who runs the program, kept on this machine.
#include "platform/credential_store.hpp"
#include "platform/win32/win.hpp"

// After <windows.h>, which it needs.
#include <wincred.h>

namespace vq::platform {

namespace {

std::wstring target_of(std::string_view service, std::string_view account) {
  return win32::widen(std::string(service) + ":" + std::string(account));
}

class CredentialManagerStore final : public CredentialStore {
 public:
  Result<void> store(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    std::wstring target = target_of(service, account);
    std::wstring user = win32::widen(account);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&credential, 0)) {
      return win32::last_error().context("store the secret");
    }
    return ok();
  }

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    const std::wstring target = target_of(service, account);
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NOT_FOUND) return std::optional<std::string>();
      return win32::system_error(err).context("read the Credential Manager");
    }
    std::string secret(reinterpret_cast<const char*>(found->CredentialBlob),
                       found->CredentialBlobSize);
    ::SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
    ::CredFree(found);
    return std::optional<std::string>(std::move(secret));
  }

  Result<void> forget(std::string_view service, std::string_view account) override {
    const std::wstring target = target_of(service, account);
    if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NOT_FOUND) return ok();
      return win32::system_error(err).context("delete from the Credential Manager");
    }
    return ok();
  }
};

}  // namespace

std::string_view credential_store_name() {
  return "Windows Credential Manager";
}

std::unique_ptr<CredentialStore> system_credential_store(const EnvLookup&) {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace vq::platform
