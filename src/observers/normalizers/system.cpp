#include "observers/normalizers/system.hpp"

#include <nlohmann/json.hpp>

namespace vq::observers {

std::vector<schema::Event> SystemNormalizer::normalize(const schema::Envelope& envelope,
                                                       NormalizerState&) const {
  const json::Value& payload = envelope.payload;
  if (!payload.is_object()) return {};
  auto kind = payload.find("kind");
  if (kind == payload.end() || !kind->is_string()) return {};

  json::Value tagged = json::Value::object();
  tagged["kind"] = *kind;
  auto data = payload.find("data");
  // A "data" of null stays null; only a missing one becomes the empty object.
  tagged["data"] = data == payload.end() ? json::Value::object() : *data;
  auto read = schema::EventKind::from_json_or_custom(std::move(tagged));
  if (!read) return {};

  schema::Event event = lib::make_event(envelope, schema::Actor::System, std::move(*read));
  if (auto ts = lib::get_time(payload, "ts")) event.ts = *ts;
  event.thread = lib::get_str(payload, "thread");

  std::vector<schema::Event> events;
  events.push_back(std::move(event));
  return events;
}

}  // namespace vq::observers
