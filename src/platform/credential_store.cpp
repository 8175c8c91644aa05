#include "platform/credential_store.hpp"

namespace vq::platform {

namespace {

class FileStore final : public CredentialStore {
 public:
  Result<void> store(std::string_view, std::string_view, std::string_view) override {
    return Error("the credential store is switched off (VANTORQUE_KEYRING=file)");
  }
  Result<std::optional<std::string>> read(std::string_view, std::string_view) override {
    return std::optional<std::string>{};
  }
  Result<void> forget(std::string_view, std::string_view) override { return ok(); }
};

}  // namespace

bool credential_blob_fits(std::string_view secret) {
  // Two bytes per UTF-16 unit: one unit for a character below U+10000, two above (four UTF-8
  // bytes); a character is counted at its first byte.
  std::size_t units = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const auto c = static_cast<unsigned char>(secret[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units * 2 <= kCredentialBlobLimit;
}

std::unique_ptr<CredentialStore> file_store() {
  return std::make_unique<FileStore>();
}

Result<void> MemoryCredentialStore::store(std::string_view service, std::string_view account,
                                          std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return Error("no credential store");
  if (locked_) return Error("the keyring is locked");
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return ok();
}

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service,
                                                               std::string_view account) {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (unavailable_) return Error("no credential store");
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>{};
  if (locked_) return Error("the keyring is locked");
  return std::optional<std::string>{it->second};
}

Result<void> MemoryCredentialStore::forget(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return Error("no credential store");
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return ok();
  if (locked_) return Error("the keyring is locked");
  entries_.erase(it);
  return ok();
}

void MemoryCredentialStore::set_unavailable(bool on) {
  std::lock_guard lock(mutex_);
  unavailable_ = on;
}

void MemoryCredentialStore::set_locked(bool on) {
  std::lock_guard lock(mutex_);
  locked_ = on;
}

std::size_t MemoryCredentialStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::map<std::pair<std::string, std::string>, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace vq::platform
