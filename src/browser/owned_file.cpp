#include "browser/owned_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "browser/pointer.hpp"
#include "observers/files.hpp"

namespace vq::browser::owned_file {

namespace fs = std::filesystem;
namespace util = observers::util;

Result<void> write(observers::InstallTxn& txn, const fs::path& path, std::string_view contents,
                   const WriteOptions& options) {
  if (!utf8::valid(path.native())) return Error("path contains invalid UTF-8 characters");
  VQ_ASSIGN(std::optional<std::string> before, util::read_text_if_exists(path, txn.ops()));
  json::Value data = json::Value::object();
  data["op"] = std::string(kOp);
  data["path"] = path.native();
  data["previous_text"] = before ? json::Value(*before) : json::Value(nullptr);
  data["written_sha256"] = crypto::sha256_hex(contents);
  if (options.pointer) {
    data["pointer"] = options.pointer->native();
    data["session"] = options.session;
  }
  VQ_TRY(txn.push(observers::CustomStep{"browser", std::move(data)}));
  VQ_TRY(util::write_atomic(path, contents, txn.ops()));
  if (options.executable && ::chmod(path.c_str(), 0755) != 0) {
    return platform::io_error(errno).context("chmod " + util::display_path(path));
  }
  return ok();
}

Result<void> undo(const json::Value& data) {
  const auto path_it = data.find("path");
  if (path_it == data.end() || !path_it->is_string()) return Error("undo step without path");
  const fs::path path(path_it->get<std::string>());
  VQ_ASSIGN(std::optional<std::string> current, util::read_text_if_exists(path));
  if (!current) return ok();
  const auto written = data.find("written_sha256");
  if (written == data.end() || !written->is_string() ||
      written->get<std::string>() != crypto::sha256_hex(*current)) {
    return ok();
  }
  if (auto pointer = data.find("pointer"); pointer != data.end() && pointer->is_string()) {
    const auto session = data.find("session");
    auto active = native_host::read_active_session_at(fs::path(pointer->get<std::string>()));
    if (active && (session == data.end() || !session->is_string() ||
                   active->session != session->get<std::string>())) {
      return ok();
    }
  }
  if (auto previous = data.find("previous_text"); previous != data.end() && previous->is_string()) {
    return util::write_atomic(path, previous->get<std::string>());
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return platform::io_error(ec.value()).context("remove " + util::display_path(path));
  }
  return ok();
}

}  // namespace vq::browser::owned_file
