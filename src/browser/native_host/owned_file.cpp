#include "browser/native_host/owned_file.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/text/path_text.hpp"
#include "browser/native_host/pointer.hpp"
#include "observers/files.hpp"
#include "platform/file_info.hpp"

namespace vq::browser::owned_file {

namespace fs = std::filesystem;
namespace util = observers::util;

namespace owned_file_cpp {
namespace {

// The pointer names the session and its endpoint: the user's alone, as the program's other files
// are, and made so again whatever mode an earlier writer left.
constexpr platform::AtomicWrite kPointerWrite{.mode = platform::kPrivateFileMode,
                                              .keep_mode = false,
                                              .create_parents = false,
                                              .temp_suffix = "vqtmp",
                                              .label_write_failures = true};

const platform::AtomicWrite& how_to_write(bool is_pointer) {
  return is_pointer ? kPointerWrite : util::kSharedFileWrite;
}

}  // namespace
}  // namespace owned_file_cpp

Result<void> write(observers::InstallTxn& txn, const fs::path& path, std::string_view contents,
                   const WriteOptions& options) {
  const std::optional<std::string> text = path_text(path);
  if (!text) return Error("path contains invalid UTF-8 characters");
  VQ_ASSIGN(std::optional<std::string> before, util::read_text_if_exists(path, txn.ops()));
  json::Value data = json::Value::object();
  data["op"] = std::string(kOp);
  data["path"] = *text;
  data["previous_text"] = before ? json::Value(*before) : json::Value(nullptr);
  data["written_sha256"] = crypto::sha256_hex(contents);
  if (options.pointer) {
    data["pointer"] = path_lossy(*options.pointer);
    data["session"] = options.session;
  } else if (options.is_pointer) {
    data["role"] = "pointer";
    data["session"] = options.session;
  }
  VQ_TRY(txn.push(observers::CustomStep{"browser", std::move(data)}));
  VQ_TRY(platform::write_atomic(path, contents, owned_file_cpp::how_to_write(options.is_pointer),
                                txn.ops()));
  if (options.executable) {
    if (auto made = platform::make_executable(path); !made.ok()) {
      return std::move(made).error().context("chmod " + util::display_path(path));
    }
  }
  return ok();
}

namespace {

std::optional<std::string> text_member(const json::Value& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return platform::io_error(ec.value()).context("remove " + util::display_path(path));
  }
  return ok();
}

// The home the pointer at `pointer` lies under (`<home>/.vantorque/active-browser.json`).
fs::path home_of_pointer(const fs::path& pointer) {
  return pointer.parent_path().parent_path();
}

}  // namespace

Result<void> remove_unused(const fs::path& path, const fs::path& home) {
  VQ_TRY(remove_file(path));
  std::error_code ec;
  // Compared folder by folder, since a path may spell its separators either way on Windows.
  fs::path top = home.lexically_normal();
  if (!top.has_filename()) top = top.parent_path();
  auto under_home = [&](const fs::path& dir) {
    const fs::path normal = dir.lexically_normal();
    const auto [end, rest] = std::mismatch(top.begin(), top.end(), normal.begin(), normal.end());
    return end == top.end() && rest != normal.end();
  };
  for (fs::path dir = path.parent_path(); under_home(dir); dir = dir.parent_path()) {
    if (!fs::is_empty(dir, ec) || ec || !fs::remove(dir, ec)) break;
  }
  return ok();
}

Result<void> undo(const json::Value& data) {
  const auto path_it = data.find("path");
  if (path_it == data.end() || !path_it->is_string()) return Error("undo step without path");
  const fs::path path = path_from_text(path_it->get<std::string>());
  VQ_ASSIGN(std::optional<std::string> current, util::read_text_if_exists(path));
  if (!current) return ok();
  const auto written = data.find("written_sha256");
  if (written == data.end() || !written->is_string() ||
      written->get<std::string>() != crypto::sha256_hex(*current)) {
    return ok();
  }
  const std::optional<std::string> session = text_member(data, "session");
  const std::optional<std::string> previous = text_member(data, "previous_text");
  if (auto pointer = text_member(data, "pointer")) {
    auto active = native_host::read_active_session_at(path_from_text(*pointer));
    if (active && active->session != session && native_host::is_live(*active)) return ok();
    return remove_unused(path, home_of_pointer(path_from_text(*pointer)));
  }
  if (previous && text_member(data, "role") == "pointer") {
    auto earlier = native_host::deserialize_active_session(*previous);
    if (earlier.ok() && earlier->session != session && !native_host::is_live(*earlier)) {
      return remove_unused(path, home_of_pointer(path));
    }
  }
  if (previous) {
    return platform::write_atomic(
        path, *previous, owned_file_cpp::how_to_write(text_member(data, "role") == "pointer"));
  }
  return remove_file(path);
}

}  // namespace vq::browser::owned_file
