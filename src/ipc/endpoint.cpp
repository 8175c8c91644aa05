#include "ipc/endpoint.hpp"

#include <system_error>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "platform/local_pipe.hpp"

namespace vq::ipc {

namespace fs = std::filesystem;

namespace endpoint_cpp {
namespace {

constexpr std::size_t kPipeNameMax = 24;

}  // namespace
}  // namespace endpoint_cpp

std::string pipe_name(std::string_view session_id) {
  std::string name;
  for (char c : session_id) {
    if (name.size() == endpoint_cpp::kPipeNameMax) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  return name;
}

fs::path default_fallback_dir() {
  return platform::user_pipe_folder();
}

Endpoint endpoint_path(const fs::path& dir, std::string_view session_id) {
  return endpoint_path(dir, session_id, default_fallback_dir());
}

Endpoint endpoint_path(const fs::path& dir, std::string_view session_id,
                       const fs::path& fallback_dir) {
  if constexpr (!platform::kPipesAreFiles) {
    std::string name(platform::kPipeNamespace);
    name += "vantorque-";
    name += pipe_name(session_id);
    return Endpoint{std::move(name)};
  }
  fs::path full = dir / path_from_text("vantorque-" + pipe_name(session_id) + ".sock");
  std::error_code ec;
  fs::path absolute = fs::absolute(full, ec);
  if (!ec) full = std::move(absolute);
  std::string text = path_bytes(full);
  if (text.size() <= kMaxSocketPath) return Endpoint{std::move(text)};
  // Too long for sun_path: a stand-in named by the long path, the same in every process.
  std::string hash = crypto::sha256_hex(text).substr(0, 32);
  return Endpoint{path_bytes(fallback_dir / path_from_text(hash + ".sock"))};
}

fs::path lock_path(const Endpoint& endpoint) {
  if constexpr (!platform::kPipesAreFiles) return fs::path();  // the pipe's name is its lock
  return path_from_text(endpoint.path + ".lock");
}

}  // namespace vq::ipc
