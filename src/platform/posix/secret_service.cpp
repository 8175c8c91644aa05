// The Secret Service through libsecret. Only calls that never prompt are used: a locked
// default collection refuses stores, searches do not unlock (a locked item's secret is not
// loaded, so it reads as absent), and clearing removes unlocked items only.
//
// Every call runs on a thread of its own with a cancellable that each libsecret call gets, and
// the caller waits for it at most the store's bound: a bus that accepts and never answers (its
// handshake blocks for ever) costs that bound once, then the call is cancelled and left to end
// on its own, and the store answers every later call at once with the same failure.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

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

// A service of its own, not the shared one: its collections and their locked state are read
// afresh, never from properties cached by an earlier call.
Result<void> open_service(Unref<SecretService>& into, GCancellable* cancel) {
  GError* error = nullptr;
  SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                SECRET_SERVICE_OPEN_SESSION, cancel, &error);
  if (svc == nullptr) return take_error(error, "no Secret Service");
  into.p = svc;
  return ok();
}

Result<void> store_secret(const std::string& service, const std::string& account,
                          const std::string& secret, GCancellable* cancel) {
  Unref<SecretService> svc;
  VQ_TRY(open_service(svc, cancel));
  GError* error = nullptr;
  Unref<SecretCollection> collection{secret_collection_for_alias_sync(
      svc.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &error)};
  if (collection.p == nullptr) return take_error(error, "no default keyring");
  if (secret_collection_get_locked(collection.p)) return Error("the keyring is locked");
  Attributes attributes(service, account);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  const std::string label = service + " " + account;
  Unref<SecretItem> item{secret_item_create_sync(collection.p, schema(), attributes.table,
                                                 label.c_str(), value, SECRET_ITEM_CREATE_REPLACE,
                                                 cancel, &error)};
  secret_value_unref(value);
  if (item.p == nullptr) return take_error(error, "store the secret");
  return ok();
}

Result<std::optional<std::string>> read_secret(const std::string& service,
                                               const std::string& account, GCancellable* cancel) {
  Unref<SecretService> svc;
  VQ_TRY(open_service(svc, cancel));
  Attributes attributes(service, account);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(svc.p, schema(), attributes.table,
                                            SECRET_SEARCH_LOAD_SECRETS, cancel, &error);
  if (error != nullptr) return take_error(error, "search the keyring");
  std::optional<std::string> found;
  bool locked = false;
  for (GList* it = items; it != nullptr && !found; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (bytes != nullptr) found = std::string(bytes, length);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (!found && locked) return Error("the keyring is locked");
  return found;
}

Result<void> forget_secret(const std::string& service, const std::string& account,
                           GCancellable* cancel) {
  Unref<SecretService> svc;
  VQ_TRY(open_service(svc, cancel));
  Attributes attributes(service, account);
  GError* error = nullptr;
  // Clearing skips locked items without a word: a locked entry is a failure, as it stays.
  GList* items = secret_service_search_sync(svc.p, schema(), attributes.table, SECRET_SEARCH_ALL,
                                            cancel, &error);
  if (error != nullptr) return take_error(error, "search the keyring");
  bool locked = false;
  for (GList* it = items; it != nullptr; it = it->next) {
    locked = locked || secret_item_get_locked(static_cast<SecretItem*>(it->data));
  }
  g_list_free_full(items, g_object_unref);
  if (locked) return Error("the keyring is locked");
  secret_service_clear_sync(svc.p, schema(), attributes.table, cancel, &error);
  if (error != nullptr) return take_error(error, "delete from the keyring");
  return ok();
}

// What the calling thread and the thread of one call share; the last of the two frees it.
template <class T>
struct CallState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<T>> result;
  GCancellable* cancel = g_cancellable_new();

  ~CallState() { g_object_unref(cancel); }
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::optional<std::string> bus, std::chrono::milliseconds bound)
      : bus_(std::move(bus)), bound_(bound) {}

  Result<void> store(std::string_view service, std::string_view account,
                     std::string_view secret) override {
    auto stored = bounded<std::monostate>(
        [s = std::string(service), a = std::string(account),
         v = std::string(secret)](GCancellable* cancel) -> Result<std::monostate> {
          VQ_TRY(store_secret(s, a, v, cancel));
          return std::monostate{};
        });
    if (!stored.ok()) return std::move(stored).error();
    return ok();
  }

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    return bounded<std::optional<std::string>>(
        [s = std::string(service), a = std::string(account)](GCancellable* cancel) {
          return read_secret(s, a, cancel);
        });
  }

  Result<void> forget(std::string_view service, std::string_view account) override {
    auto forgot = bounded<std::monostate>([s = std::string(service), a = std::string(account)](
                                              GCancellable* cancel) -> Result<std::monostate> {
      VQ_TRY(forget_secret(s, a, cancel));
      return std::monostate{};
    });
    if (!forgot.ok()) return std::move(forgot).error();
    return ok();
  }

 private:
  // Runs `work` on a thread of its own and waits for it within the bound.
  template <class T>
  Result<T> bounded(std::function<Result<T>(GCancellable*)> work) {
    if (!bus_) return Error("no session bus");
    if (gave_up_.load()) return no_answer();
    auto state = std::make_shared<CallState<T>>();
    try {
      std::thread([state, work = std::move(work)] {
        Result<T> result = work(state->cancel);
        std::lock_guard lock(state->mutex);
        state->result.emplace(std::move(result));
        state->done.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return Error(std::string("start a thread for the keyring: ") + e.what());
    }
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, bound_, [&] { return state->result.has_value(); })) {
      // Cancelled, the call ends where libsecret and the bus honour it; it is not waited for.
      g_cancellable_cancel(state->cancel);
      gave_up_.store(true);
      return no_answer();
    }
    return std::move(*state->result);
  }

  Error no_answer() const {
    const auto ms = bound_.count();
    const std::string bound =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return Error::with(StoreDidNotAnswer{},
                       "the session bus at " + *bus_ + " did not answer within " + bound);
  }

  std::optional<std::string> bus_;  // the bus's address; none without one
  std::chrono::milliseconds bound_;
  std::atomic<bool> gave_up_{false};
};

// The session bus's address, without starting one: an address that would launch a bus
// ("autolaunch:") does not count.
std::optional<std::string> session_bus(const EnvLookup& env) {
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) {
    if (address->rfind("autolaunch:", 0) == 0) return std::nullopt;
    return address;
  }
  if (auto dir = env("XDG_RUNTIME_DIR"); dir && !dir->empty()) {
    struct stat st {};
    const std::string socket = *dir + "/bus";
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

}  // namespace

std::string_view credential_store_name() {
  return "Secret Service keyring";
}

std::unique_ptr<CredentialStore> secret_service_store(const EnvLookup& env,
                                                      std::chrono::milliseconds bound) {
  return std::make_unique<SecretServiceStore>(session_bus(env), bound);
}

std::unique_ptr<CredentialStore> system_credential_store(const EnvLookup& env) {
  return secret_service_store(env);
}

}  // namespace vq::platform
