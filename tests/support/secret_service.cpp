#include "support/secret_service.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/spawn.hpp"

namespace vq::testkit {

namespace {

bool on_path(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

SecretServiceBus::SecretServiceBus() {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!on_path(tool)) {
      why_not_ = std::string(tool) + " is not installed (scripts/install-deps installs it)";
      return;
    }
  }
  const auto root = dir_.path();
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  const std::string address_file = (root / "address").string();
  // The keyring's password comes on standard input. The address is published only once a
  // secret could be stored, so a test never races the keyring's start; the shell then keeps
  // the bus alive.
  const std::string script =
      "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
      "i=0; until printf x | secret-tool store --label=ready vq-ready 1 2>/dev/null; do "
      "i=$((i+1)); [ $i -gt 300 ] && break; sleep 0.1; done; "
      "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" > '" +
      address_file + ".tmp' && mv '" + address_file + ".tmp' '" + address_file +
      "'; exec sleep 3600";
  std::vector<std::string> words = {"dbus-run-session", "--", "sh", "-c", script};
  const char* path = ::getenv("PATH");
  std::vector<std::string> env = {
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + root.string(),
      "XDG_DATA_HOME=" + (root / "data").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string()};
  pid_ = spawn(words, env, {.out = root / "bus.log", .append = true, .own_group = true});
  if (pid_ < 0) {
    pid_ = -1;
    why_not_ = "cannot start dbus-run-session";
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(address_file);
    std::string line;
    if (std::getline(in, line) && !line.empty()) {
      address_ = line;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (address_.empty()) why_not_ = "the session bus did not start";
}

SecretServiceBus::~SecretServiceBus() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::map<std::string, std::string> SecretServiceBus::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}};
}

void SecretServiceBus::use_in_this_process() const {
  for (const auto& [name, value] : env()) ::setenv(name.c_str(), value.c_str(), 1);
}

bool SecretServiceBus::lock() const {
  // A connection of its own to this bus: the library's shared service and session bus stay
  // bound to the first bus a process used.
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  auto call = [&](const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  };
  bool locked = false;
  if (GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"))) {
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    if (path != nullptr && std::string(path) != "/") {
      const gchar* paths[] = {path};
      GVariant* done = call("Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
      if (done != nullptr) {
        GVariant* objects = nullptr;
        g_variant_get(done, "(@aoo)", &objects, nullptr);
        locked = objects != nullptr && g_variant_n_children(objects) > 0;
        if (objects) g_variant_unref(objects);
        g_variant_unref(done);
      }
    }
    g_variant_unref(alias);
  }
  g_object_unref(bus);
  return locked;
}

}  // namespace vq::testkit
