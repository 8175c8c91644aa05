#include "platform/open_url.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/sync/wait.hpp"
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
  std::optional<int> exited;
  wait::poll_until(wait::real_clock(), wait::real_clock().after(kOpenerPatience),
                   wait::Backoff::fixed(std::chrono::milliseconds(20)), [&] {
                     auto status = child->try_wait();
                     if (!status.ok()) return true;
                     exited = *status;
                     return exited.has_value();
                   });
  if (exited && *exited != 0)
    return Error(opener + " exited with status " + std::to_string(*exited));
  return ok();
}

}  // namespace vq::platform
