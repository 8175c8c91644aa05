// The Windows Credential Manager: one generic credential per (service, account), for the user
// who runs the program, roaming with the user's profile where it roams. Its target is
// "{account}.{service}" and its secret the text as UTF-16LE without a terminator, the form other
// programs reading the same entry expect.
#include "platform/credential_store.hpp"
#include "platform/win32/win.hpp"

// After <windows.h>, which it needs.
#include <wincred.h>

namespace vq::platform {

namespace {

std::wstring target_of(std::string_view service, std::string_view account) {
  return win32::widen(std::string(account) + "." + std::string(service));
}

// The secret's text from its UTF-16LE bytes; none for an odd length or an unpaired surrogate.
std::optional<std::string> secret_text(const BYTE* blob, DWORD size) {
  if (size % 2 != 0) return std::nullopt;
  std::wstring wide(size / 2, L'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<wchar_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  }
  if (wide.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                        out.data(), n, nullptr, nullptr);
  ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
  return out;
}

class CredentialManagerStore final : public CredentialStore {
 public:
  Result<void> store(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    // The Credential Manager keeps at most this much; Windows refuses more, and the caller then
    // keeps the secret where it keeps it without a store.
    if (!credential_blob_fits(secret)) {
      return Error("the secret is longer than the Credential Manager keeps")
          .context("store the secret");
    }
    std::wstring target = target_of(service, account);
    std::wstring user = win32::widen(account);
    std::wstring wide = win32::widen(secret);
    std::string blob;
    blob.reserve(wide.size() * 2);
    for (wchar_t c : wide) {
      blob.push_back(static_cast<char>(c & 0xFF));
      blob.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    const bool written = ::CredWriteW(&credential, 0) != 0;
    const DWORD err = ::GetLastError();
    ::SecureZeroMemory(blob.data(), blob.size());
    ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    if (!written) return win32::system_error(err).context("store the secret");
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
    std::optional<std::string> secret =
        secret_text(found->CredentialBlob, found->CredentialBlobSize);
    ::SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
    ::CredFree(found);
    // A secret that is no UTF-16 text is no token.
    return secret;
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
