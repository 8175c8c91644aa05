// A real Secret Service for one test: a private session bus (dbus-run-session) with an
// unlocked keyring daemon on it, its files in a temporary folder, stopped with the value.
//
//   testkit::SecretServiceBus bus;
//   if (!bus.ready()) GTEST_SKIP() << bus.why_not();
//   bus.use_in_this_process();  // before the first call into the store
//   ... store and read ...
//   bus.lock();                 // the default keyring locked, as after a screen lock
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace vq::testkit {

class SecretServiceBus {
 public:
  SecretServiceBus();
  ~SecretServiceBus();
  SecretServiceBus(const SecretServiceBus&) = delete;
  SecretServiceBus& operator=(const SecretServiceBus&) = delete;

  bool ready() const { return !address_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const std::string& address() const { return address_; }
  // The variables a child process needs to reach this bus and nothing else.
  std::map<std::string, std::string> env() const;
  // Points this process's environment at the bus.
  void use_in_this_process() const;
  // Locks the default collection; false when that failed.
  bool lock() const;

 private:
  TempDir dir_{"vq-keyring"};
  pid_t pid_ = -1;
  std::string address_;
  std::string why_not_;
};

}  // namespace vq::testkit
