// The Secret Service through libsecret. Only calls that never prompt are used: a locked
// default collection refuses stores, searches do not unlock (a locked item's secret is not
// loaded, so it reads as absent), and clearing removes unlocked items only.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include "platform/credential_store.hpp"

namespace vq::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "dev.vantorque.Credential";
    // Items are found by their two attributes alone, whatever wrote them.
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

Error take_error(GError* error, std::string_view what) {
  std::string message(what);
  if (error != nullptr) {
    if (error->message != nullptr) message += std::string(": ") + error->message;
    g_error_free(error);
  }
  return Error(std::move(message));
}

// Attributes of one entry; the strings must outlive the table.
struct Attributes {
  std::string service, account;
  GHashTable* table = nullptr;

  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

template <class T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p != nullptr) g_object_unref(p);
  }
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(bool bus) : bus_(bus) {}

  Result<void> store(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    Unref<SecretService> svc;
    VQ_TRY(open(svc));
    GError* error = nullptr;
    Unref<SecretCollection> collection{secret_collection_for_alias_sync(
        svc.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error)};
    if (collection.p == nullptr) return take_error(error, "no default keyring");
    if (secret_collection_get_locked(collection.p)) return Error("the keyring is locked");
    Attributes attributes(service, account);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = std::string(service) + " " + std::string(account);
    Unref<SecretItem> item{secret_item_create_sync(collection.p, schema(), attributes.table,
                                                   label.c_str(), value, SECRET_ITEM_CREATE_REPLACE,
                                                   nullptr, &error)};
    secret_value_unref(value);
    if (item.p == nullptr) return take_error(error, "store the secret");
    return ok();
  }

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    Unref<SecretService> svc;
    VQ_TRY(open(svc));
    Attributes attributes(service, account);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(svc.p, schema(), attributes.table,
                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    if (error != nullptr) return take_error(error, "search the keyring");
    std::optional<std::string> found;
    for (GList* it = items; it != nullptr && !found; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      if (bytes != nullptr) found = std::string(bytes, length);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
  }

  Result<void> forget(std::string_view service, std::string_view account) override {
    Unref<SecretService> svc;
    VQ_TRY(open(svc));
    Attributes attributes(service, account);
    GError* error = nullptr;
    secret_service_clear_sync(svc.p, schema(), attributes.table, nullptr, &error);
    if (error != nullptr) return take_error(error, "delete from the keyring");
    return ok();
  }

 private:
  Result<void> open(Unref<SecretService>& into) {
    if (!bus_) return Error("no session bus");
    GError* error = nullptr;
    // A service of its own, not the shared one: its collections and their locked state are
    // read afresh, never from properties cached by an earlier call.
    SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                  SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (svc == nullptr) return take_error(error, "no Secret Service");
    into.p = svc;
    return ok();
  }

  bool bus_;
};

// Whether a session bus is named without starting one: an address that would launch a bus
// ("autolaunch:") does not count.
bool session_bus_named(const EnvLookup& env) {
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
    return address->rfind("autolaunch:", 0) != 0;
  }
  if (auto dir = env("XDG_RUNTIME_DIR"); dir && !dir->empty()) {
    struct stat st {};
    const std::string socket = *dir + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

}  // namespace

std::string_view credential_store_name() {
  return "Secret Service keyring";
}

std::unique_ptr<CredentialStore> secret_service_store(const EnvLookup& env) {
  return std::make_unique<SecretServiceStore>(session_bus_named(env));
}

std::unique_ptr<CredentialStore> system_credential_store(const EnvLookup& env) {
  return secret_service_store(env);
}

}  // namespace vq::platform
