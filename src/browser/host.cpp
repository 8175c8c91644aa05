#include "browser/host.hpp"

#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "browser/adapter_set.hpp"
#include "browser/page_config.hpp"
#include "schema/envelope.hpp"
#include "session/delivery.hpp"

namespace vq::browser::native_host {
namespace {

std::optional<std::string> string_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// False at a clean end before any byte; an error for an end or failure part way.
Result<bool> read_exact(std::istream& in, char* buf, std::size_t n, bool end_is_clean) {
  in.read(buf, static_cast<std::streamsize>(n));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got == n) return true;
  if (in.bad()) return Error("read native message: input error");
  if (end_is_clean) return false;
  return Error("read native message: failed to fill whole buffer");
}

Result<void> write_frame(std::ostream& out, std::string_view bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  char prefix[4];
  std::memcpy(prefix, &length, 4);
  out.write(prefix, 4);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return Error("write native message reply");
  return ok();
}

}  // namespace

Result<CaptureRules> session_context(const ActiveSession& active) {
  CaptureRules rules;
  if (active.adapters_dir) {
    VQ_ASSIGN(rules.adapters, adapter::load_dir_adapters(*active.adapters_dir));
  } else {
    rules.adapters = adapter::parse_builtins();
  }
  VQ_ASSIGN(rules.allowlist, Allowlist::parse(active.origins, from_schema(active.off_allowlist)));
  rules.max_body_bytes = CaptureRules::kMaxBodyBytes;
  return rules;
}

std::vector<json::Value> extension_event_records(const CaptureRules& rules,
                                                 const json::Value& payload,
                                                 const std::optional<std::string>& tab) {
  std::optional<double> ts_ms;
  if (payload.is_object()) {
    if (auto it = payload.find("ts_ms"); it != payload.end() && it->is_number()) {
      ts_ms = it->get<double>();
    }
  }
  const std::optional<std::string> type = string_member(payload, "type");
  std::vector<json::Value> out;
  if (type == "tab") {
    const std::optional<std::string> action = string_member(payload, "action");
    if (action != "created" && action != "activated" && action != "closed") return out;
    const std::string id = tab ? *tab : string_member(payload, "tab").value_or("");
    out.push_back(ingest::tab_record(id, *action, string_member(payload, "opener")));
    return out;
  }
  if (type == "navigation") {
    const std::string url = string_member(payload, "url").value_or("");
    if (auto record = ingest::navigation_record(rules, url, tab, ts_ms)) {
      out.push_back(std::move(*record));
    }
    return out;
  }
  return ingest::page_event_records(rules, payload, tab, ReportPath::Extension);
}

std::string status_reply(const std::optional<ActiveSession>& active, const CaptureRules* rules) {
  json::Value reply = json::Value::object();
  reply["type"] = "status";
  if (!active || rules == nullptr) {
    reply["active"] = false;
    return json::to_compact(reply);
  }
  reply["active"] = true;
  reply["adapters_hash"] = adapter::adapters_hash(rules->adapters);
  json::Value config = json::Value::object();
  config["adapters"] = adapter::page_script_configs(rules->adapters);
  config["titleMarker"] = nullptr;
  config["wrapNetwork"] = true;
  reply["config"] = std::move(config);
  json::Value patterns = json::Value::array();
  for (const std::string& p : adapter::extension_match_patterns(rules->adapters)) {
    patterns.push_back(p);
  }
  reply["match_patterns"] = std::move(patterns);
  reply["session"] = active->session;
  return json::to_compact(reply);
}

std::optional<std::string> caller_origin(std::span<const std::string> args) {
  if (args.empty() || !args.front().starts_with("chrome-extension://")) return std::nullopt;
  return args.front();
}

Result<void> host_loop(std::istream& in, std::ostream& out,
                       const std::optional<ActiveSession>& active, const session::DataHome& home,
                       const std::optional<std::string>& origin) {
  std::optional<CaptureRules> rules;
  if (active) {
    VQ_ASSIGN(CaptureRules built, session_context(*active));
    rules = std::move(built);
  }
  for (;;) {
    char prefix[4];
    VQ_ASSIGN(bool more, read_exact(in, prefix, 4, true));
    if (!more) return ok();
    std::uint32_t length = 0;
    std::memcpy(&length, prefix, 4);
    if (length > kMaxMessageBytes) {
      return Error("native message of " + std::to_string(length) + " bytes is too large");
    }
    std::string body(length, '\0');
    if (length > 0) VQ_TRY(read_exact(in, body.data(), length, false));
    auto parsed = json::parse(body, json::Input::Bytes);
    if (!parsed.ok()) return std::move(parsed).error().context("native message is not JSON");
    const json::Value& message = *parsed;
    const std::optional<std::string> type = string_member(message, "type");
    if (type == "status" || type == "hello") {
      VQ_TRY(write_frame(out, status_reply(active, rules ? &*rules : nullptr)));
      continue;
    }
    if (type != "event" || !active || !rules) continue;
    std::optional<std::string> tab;
    if (auto it = message.find("tab"); it != message.end()) {
      tab = it->is_string() ? it->get<std::string>() : json::to_compact(*it);
    }
    json::Value payload = nullptr;
    if (auto it = message.find("payload"); it != message.end()) payload = *it;
    for (json::Value& record : extension_event_records(*rules, payload, tab)) {
      schema::Envelope envelope;
      envelope.session = active->session;
      envelope.source = "browser";
      envelope.surface = schema::Surface::Extension;
      envelope.received_at = time::now_utc();
      if (origin) envelope.meta["extension"] = *origin;
      envelope.payload = std::move(record);
      (void)session::deliver_envelope(home, active->session, std::move(envelope));
    }
  }
}

int run_command(const session::DataHome& home, const std::optional<ActiveSession>& active,
                std::span<const std::string> args) {
  std::ios::sync_with_stdio(false);
  auto served = host_loop(std::cin, std::cout, active, home, caller_origin(args));
  if (served.ok()) return 0;
  std::cerr << "vantorque native-host: " << served.error().to_string() << "\n";
  std::cerr.flush();
  return 1;
}

}  // namespace vq::browser::native_host
