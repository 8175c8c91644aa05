#include "schema/events/event.hpp"

#include <nlohmann/json.hpp>

namespace vq::schema {

json::Value Event::to_json() const {
  json::Value out = json::Value::object();
  out["v"] = v;
  out["seq"] = seq;
  if (session) out["session"] = *session;
  out["ts"] = time::format_rfc3339(ts);
  out["observed_at"] = time::format_rfc3339(observed_at);
  out["source"] = source;
  out["surface"] = to_value(surface);
  if (client) out["client"] = *client;
  out["actor"] = to_value(actor);
  if (thread) out["thread"] = *thread;
  if (!refs.empty()) {
    json::Value map = json::Value::object();
    for (const auto& [key, value] : refs) map[key] = value;
    out["refs"] = std::move(map);
  }
  json::Value seqs = json::Value::array();
  for (std::uint64_t s : envelopes) seqs.push_back(s);
  out["envelopes"] = std::move(seqs);
  if (dedup_key) out["dedup_key"] = *dedup_key;
  // Written through the tagged form rather than serialize_flat, so a custom kind comes out in
  // the same shape as a named one.
  json::Value tagged = kind.to_json_object();
  for (auto& [key, value] : tagged.get_ref<json::Value::object_t&>()) {
    out[key] = std::move(value);
  }
  return out;
}

}  // namespace vq::schema
