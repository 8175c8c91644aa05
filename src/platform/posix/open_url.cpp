#include "platform/open_url.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace vq::platform {

namespace {

constexpr std::chrono::seconds kOpenerPatience{3};

}  // namespace

Result<void> open_url(std::string_view url) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  std::string opener;
  while (opener.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty()) {
      const std::string candidate = dir + "/xdg-open";
      if (::access(candidate.c_str(), X_OK) == 0) opener = candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  if (opener.empty()) return Error("no xdg-open on PATH");
  Spawn spawn;
  spawn.program = opener;
  spawn.args = {std::string(url)};
  spawn.group = ChildGroup::kDetached;
  auto child = start(spawn);
  if (!child.ok()) return std::move(child).error();
  // The opener hands the page over and ends; one that fails says so by its exit status. One
  // still running after a while is taken to have opened it (it may run the browser itself).
  const auto give_up = std::chrono::steady_clock::now() + kOpenerPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    auto status = child->try_wait();
    if (!status.ok()) return ok();
    if (*status) {
      if (**status == 0) return ok();
      return Error(opener + " exited with status " + std::to_string(**status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

}  // namespace vq::platform
