#include "schema/manifest/active_session.hpp"

#include "base/json/json.hpp"
#include "base/text/path_text.hpp"

namespace vq::schema {

std::string_view name(OffAllowlist value) {
  return kOffAllowlistNames[static_cast<std::size_t>(value)];
}

Result<std::string> ActiveSession::serialize_pretty() const {
  for (const auto* path : {&socket, &spool, &adapters_dir}) {
    if (*path && !path_text(**path)) {
      return Error("path contains invalid UTF-8 characters");
    }
  }
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  auto path_member = [&](std::string_view key, const std::optional<std::filesystem::path>& p) {
    w.key(key);
    if (p) {
      w.string(*path_text(*p));
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("session");
  w.string(session);
  path_member("socket", socket);
  path_member("spool", spool);
  w.key("origins");
  w.begin_array();
  for (const std::string& origin : origins) w.string(origin);
  w.end_array();
  w.key("off_allowlist");
  w.string(name(off_allowlist));
  path_member("adapters_dir", adapters_dir);
  w.end_object();
  return out;
}

}  // namespace vq::schema
