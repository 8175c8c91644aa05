#include "ipc/endpoint.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/text/path_text.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/local_pipe.hpp"
#include "platform/random.hpp"

namespace vq::ipc {

namespace fs = std::filesystem;

namespace endpoint_cpp {
namespace {

constexpr std::size_t kPipeNameMax = 24;
// How many random names a fresh folder tries before giving up on a temporary folder full of
// others' names.
constexpr int kFreshFolderAttempts = 16;

// `dir`/"vantorque-{pipe name}.sock" made absolute, as text.
std::string socket_path(const fs::path& dir, std::string_view session_id) {
  fs::path full = dir / path_from_text("vantorque-" + pipe_name(session_id) + ".sock");
  std::error_code ec;
  fs::path absolute = fs::absolute(full, ec);
  if (!ec) full = std::move(absolute);
  return path_bytes(full);
}

// "vantorque-{12 hex digits}" made in the shared temporary folder for this user alone; a name
// that is taken (by anyone) is never used.
Result<fs::path> fresh_private_folder() {
  const fs::path base = platform::shared_temp_folder();
  for (int attempt = 0;; ++attempt) {
    VQ_ASSIGN(crypto::Bytes bytes, crypto::random_bytes(6, platform::system_random_source()));
    const fs::path folder = base / path_from_text("vantorque-" + crypto::hex_encode(bytes));
    auto made = platform::create_private_dir(folder);
    if (made.ok()) return folder;
    if (platform::io_error_code(made.error()) != EEXIST || attempt + 1 == kFreshFolderAttempts) {
      return std::move(made).error().context(ctx::create(path_lossy(folder)));
    }
  }
}

// Whether `folder` is one that fresh_private_folder makes: named "vantorque-{12 hex digits}"
// directly in the shared temporary folder.
bool is_fresh_folder(const fs::path& folder) {
  const std::string name = path_bytes(folder.filename());
  constexpr std::string_view kPrefix = "vantorque-";
  return folder.parent_path() == platform::shared_temp_folder() && name.starts_with(kPrefix) &&
         name.size() == kPrefix.size() + 12 &&
         name.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string::npos;
}

Result<void> remove_if_there(platform::FileOps& files, const fs::path& path) {
  auto removed = files.remove(path);
  if (removed.ok() || platform::is_not_found(removed.error())) return ok();
  return std::move(removed).error().context("remove " + path_lossy(path));
}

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

fs::path fallback_note(const fs::path& dir, std::string_view session_id) {
  return dir / path_from_text("vantorque-" + pipe_name(session_id) + ".folder");
}

Endpoint endpoint_path(const fs::path& dir, std::string_view session_id) {
  if constexpr (platform::kPipesAreFiles) {
    const std::string full = endpoint_cpp::socket_path(dir, session_id);
    if (full.size() > kMaxSocketPath) {
      // The note is the session's own file: a link there is never followed. A folder it names
      // that is no longer this user's alone is never connected to: whoever else may change it
      // could have put a socket of their own there.
      auto noted =
          platform::read_own_file(fallback_note(dir, session_id), platform::kMaxValueFileBytes);
      if (!noted.ok() || noted->empty()) return Endpoint{full};
      const fs::path folder = path_from_text(*noted);
      auto is_private = platform::is_private_folder(folder);
      if (!is_private.ok() || !*is_private) return Endpoint{full};
      return endpoint_path(dir, session_id, folder);
    }
  }
  return endpoint_path(dir, session_id, fs::path());
}

Endpoint endpoint_path(const fs::path& dir, std::string_view session_id,
                       const fs::path& fallback_dir) {
  if constexpr (!platform::kPipesAreFiles) {
    std::string name(platform::kPipeNamespace);
    name += "vantorque-";
    name += pipe_name(session_id);
    return Endpoint{std::move(name)};
  }
  std::string text = endpoint_cpp::socket_path(dir, session_id);
  if (text.size() <= kMaxSocketPath) return Endpoint{std::move(text)};
  // Too long for sun_path: a stand-in named by the long path, the same in every process.
  std::string hash = crypto::sha256_hex(text).substr(0, 32);
  return Endpoint{path_bytes(fallback_dir / path_from_text(hash + ".sock"))};
}

std::optional<fs::path> runtime_socket_folder(const fs::path& dir, std::string_view session_id,
                                              const platform::EnvLookup& env) {
  auto runtime = platform::user_runtime_folder(env);
  if (!runtime) return std::nullopt;
  fs::path folder = *runtime / "vantorque";
  if (endpoint_path(dir, session_id, folder).path.size() > kMaxSocketPath) return std::nullopt;
  return folder;
}

Result<Endpoint> serving_endpoint(const fs::path& dir, std::string_view session_id,
                                  const platform::EnvLookup& env) {
  if constexpr (!platform::kPipesAreFiles) return endpoint_path(dir, session_id, fs::path());
  if (endpoint_cpp::socket_path(dir, session_id).size() <= kMaxSocketPath) {
    return endpoint_path(dir, session_id, fs::path());
  }
  const fs::path note = fallback_note(dir, session_id);
  auto fits = [&](const fs::path& folder) {
    return endpoint_path(dir, session_id, folder).path.size() <= kMaxSocketPath;
  };
  // A folder chosen by an earlier server of the session, while it is still ours alone.
  if (auto noted = platform::read_own_file(note, platform::kMaxValueFileBytes);
      noted.ok() && !noted->empty()) {
    const fs::path folder = path_from_text(*noted);
    auto why = platform::folder_distrust(folder);
    if (why.ok() && !*why && fits(folder)) return endpoint_path(dir, session_id, folder);
  }
  std::optional<fs::path> chosen;
  if (auto folder = runtime_socket_folder(dir, session_id, env)) {
    VQ_TRY(platform::create_private_dirs(*folder));
    VQ_ASSIGN(std::optional<std::string> why, platform::folder_distrust(*folder));
    if (!why) chosen = *folder;
  }
  if (!chosen) {
    VQ_ASSIGN(fs::path fresh, endpoint_cpp::fresh_private_folder());
    chosen = std::move(fresh);
  }
  VQ_TRY(platform::write_atomic(note, path_bytes(*chosen)));
  return endpoint_path(dir, session_id, *chosen);
}

Result<void> remove_fallback_folder(const fs::path& dir, std::string_view session_id) {
  if constexpr (!platform::kPipesAreFiles) return ok();
  platform::FileOps& files = platform::real_file_ops();
  const fs::path note = fallback_note(dir, session_id);
  auto noted = platform::read_own_file(note, platform::kMaxValueFileBytes, files);
  if (!noted.ok()) {
    if (platform::is_not_found(noted.error())) return ok();
    return std::move(noted).error().context(ctx::read(path_lossy(note)));
  }
  const fs::path folder = path_from_text(*noted);
  // A folder that is not this user's alone (any more) is left as it is: what it holds may be
  // someone else's. Only the note goes.
  auto is_private = platform::is_private_folder(folder);
  if (noted->empty() || !is_private.ok() || !*is_private) {
    return endpoint_cpp::remove_if_there(files, note);
  }
  const Endpoint endpoint = endpoint_path(dir, session_id, folder);
  const fs::path socket = path_from_text(endpoint.path);
  const fs::path lock = lock_path(endpoint);
  auto entries = files.list_directory(folder);
  if (!entries.ok()) return std::move(entries).error().context(ctx::read(path_lossy(folder)));
  bool only_ours = true;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.name != socket.filename() && entry.name != lock.filename()) only_ours = false;
  }
  // Held while the socket and the lock go, so no server of the session starts meanwhile; one
  // that serves now keeps everything.
  auto held = platform::FileLock::try_acquire(lock);
  if (!held.ok()) return std::move(held).error();
  if (!*held) return ok();
  if (platform::kind_at(socket) != platform::FileKind::kDirectory) {
    VQ_TRY(endpoint_cpp::remove_if_there(files, socket));
  }
  VQ_TRY(endpoint_cpp::remove_if_there(files, lock));
  held->reset();
  // The user's runtime folder's "vantorque" serves every session; a fresh folder only this one.
  if (only_ours && endpoint_cpp::is_fresh_folder(folder)) {
    auto removed = files.remove_directory(folder);
    if (!removed.ok() && !platform::is_not_found(removed.error())) {
      return std::move(removed).error().context("remove " + path_lossy(folder));
    }
  }
  return endpoint_cpp::remove_if_there(files, note);
}

fs::path lock_path(const Endpoint& endpoint) {
  if constexpr (!platform::kPipesAreFiles) return fs::path();  // the pipe's name is its lock
  return path_from_text(endpoint.path + ".lock");
}

}  // namespace vq::ipc
