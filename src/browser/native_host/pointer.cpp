#include "browser/native_host/pointer.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "browser/rules/origin.hpp"
#include "ipc/transport.hpp"
#include "platform/files.hpp"

namespace vq::browser::native_host {
namespace {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> optional_path(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<fs::path>();
  if (!it->is_string()) return Error(std::string(key) + " is not a string");
  return std::optional<fs::path>(path_from_text(it->get<std::string>()));
}

}  // namespace

schema::OffAllowlist to_schema(OffAllowlist policy) {
  switch (policy) {
    case OffAllowlist::Host:
      return schema::OffAllowlist::Host;
    case OffAllowlist::None:
      return schema::OffAllowlist::None;
    case OffAllowlist::Block:
      break;
  }
  return schema::OffAllowlist::Block;
}

OffAllowlist from_schema(schema::OffAllowlist policy) {
  switch (policy) {
    case schema::OffAllowlist::Host:
      return OffAllowlist::Host;
    case schema::OffAllowlist::None:
      return OffAllowlist::None;
    case schema::OffAllowlist::Block:
      break;
  }
  return OffAllowlist::Block;
}

fs::path active_session_path(const fs::path& home) {
  return home / ".vantorque" / "active-browser.json";
}

Result<ActiveSession> deserialize_active_session(std::string_view text) {
  // Read member by member, since a key given twice is refused rather than won by either.
  json::Reader reader(text, json::Input::Bytes);
  json::Value value = json::Value::object();
  const bool read = reader.begin_object("struct ActiveSession") &&
                    reader.read_members([&](std::string key) {
                      if (value.contains(key))
                        return reader.fail_data("duplicate field `" + key + "`");
                      return reader.read_value(value[key]);
                    }) &&
                    reader.finish();
  if (!read) return Error(reader.take_error().message);
  ActiveSession out;
  auto session = value.find("session");
  if (session == value.end() || !session->is_string()) return Error("no session");
  out.session = session->get<std::string>();
  VQ_ASSIGN(out.socket, optional_path(value, "socket"));
  VQ_ASSIGN(out.spool, optional_path(value, "spool"));
  VQ_ASSIGN(out.adapters_dir, optional_path(value, "adapters_dir"));
  if (auto origins = value.find("origins"); origins != value.end()) {
    if (!origins->is_array()) return Error("origins is not an array");
    for (const json::Value& origin : *origins) {
      if (!origin.is_string()) return Error("an origin is not a string");
      out.origins.push_back(origin.get<std::string>());
    }
  }
  if (auto policy = value.find("off_allowlist"); policy != value.end()) {
    VQ_ASSIGN(OffAllowlist read, off_allowlist::deserialize(*policy));
    out.off_allowlist = to_schema(read);
  }
  return out;
}

bool is_live(const ActiveSession& active) {
  return active.socket && ipc::is_listening(ipc::Endpoint{path_bytes(*active.socket)});
}

std::optional<ActiveSession> read_active_session(const fs::path& home) {
  return read_active_session_at(active_session_path(home));
}

std::optional<ActiveSession> read_active_session_at(const fs::path& file) {
  auto text = platform::read_file(file, platform::kMaxValueFileBytes);
  if (!text.ok()) return std::nullopt;
  auto read = deserialize_active_session(*text);
  if (!read.ok()) return std::nullopt;
  return std::move(*read);
}

}  // namespace vq::browser::native_host
