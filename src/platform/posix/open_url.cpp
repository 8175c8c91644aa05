#include "platform/open_url.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace vq::platform {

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
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return Error("cannot open /dev/null");
  auto child = spawn_detached(DetachedCommand{opener, {std::string(url)}, null_fd});
  ::close(null_fd);
  if (!child.ok()) return std::move(child).error();
  return ok();
}

}  // namespace vq::platform
