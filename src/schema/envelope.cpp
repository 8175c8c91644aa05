#include "schema/envelope.hpp"

#include <array>

#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"
#include "schema/events/enums.hpp"

namespace vq::schema {
namespace {

constexpr std::array<std::string_view, kSurfaceCount> kSurfaceNames = {
    "hook", "transcript", "watcher", "shell",  "gateway",
    "cdp",  "extension",  "mcp",     "system", "sandbox",
};

struct SurfaceCodec {
  static bool read(json::Reader& r, Surface& v) { return read_surface(r, v); }
  static void write(json::Writer& w, Surface v) { w.string(name(v)); }
  static bool empty(Surface) { return false; }
};

using json::Presence;
using json::WriteRule;

constexpr json::Field<Envelope> kFields[] = {
    json::field<&Envelope::v>("v"),
    json::field<&Envelope::seq>("seq", Presence::Defaulted),
    json::field<&Envelope::session>("session", Presence::Optional, WriteRule::OmitEmpty),
    json::field<&Envelope::source>("source"),
    json::field<&Envelope::surface, SurfaceCodec>("surface"),
    json::field<&Envelope::received_at, json::TimestampCodec>("received_at"),
    json::field<&Envelope::meta, json::ObjectCodec>("meta", Presence::Defaulted,
                                                    WriteRule::OmitEmpty),
    json::field<&Envelope::payload>("payload"),
};

}  // namespace

std::string_view name(Surface surface) {
  return kSurfaceNames[static_cast<std::size_t>(surface)];
}

Result<Surface> surface_from_name(std::string_view text) {
  if (auto i = json::variant_index(kSurfaceNames, text)) return static_cast<Surface>(*i);
  return Error(json::unknown_variant_message(text, kSurfaceNames));
}

json::Value to_value(Surface surface) {
  return json::Value(std::string(name(surface)));
}

bool read_surface(json::Reader& reader, Surface& out) {
  std::size_t index = 0;
  if (!json::read_unit_variant(reader, kSurfaceNames, index)) return false;
  out = static_cast<Surface>(index);
  return true;
}

const json::Record<Envelope>& Envelope::json_record() {
  static const json::Record<Envelope> record("Envelope", kFields);
  return record;
}

void Envelope::write_json(std::string& out) const {
  json::Writer w(out);
  json::write_record(w, json_record(), *this);
}

std::string Envelope::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

void write_json(const Envelope& envelope, std::string& out) {
  envelope.write_json(out);
}

bool Envelope::read_json(json::Reader& reader, Envelope& out) {
  out = Envelope{};
  return json::read_record(reader, json_record(), out);
}

Result<Envelope> Envelope::read_json(json::Reader& reader) {
  Envelope out;
  if (!read_json(reader, out)) return reader.take_error().to_error();
  return out;
}

Result<Envelope> Envelope::from_json_text(std::string_view text) {
  return json::read_json(text, json_record(), json::Input::Text);
}

Result<Envelope> Envelope::from_json_bytes(std::string_view bytes) {
  return json::read_json(bytes, json_record(), json::Input::Bytes);
}

std::optional<std::string_view> Envelope::meta_str(std::string_view key) const {
  if (!meta.is_object()) return std::nullopt;
  const auto& obj = meta.get_ref<const json::Value::object_t&>();
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->second.is_string()) return std::nullopt;
  return std::string_view(it->second.get_ref<const std::string&>());
}

Envelope system_envelope(std::string_view kind, json::Value data, time::Instant at) {
  Envelope env;
  env.source = "system";
  env.surface = Surface::System;
  env.received_at = at;
  env.payload = json::Value::object();
  env.payload["kind"] = std::string(kind);
  env.payload["data"] = std::move(data);
  return env;
}

Envelope system_envelope(std::string_view kind, json::Value data) {
  return system_envelope(kind, std::move(data), time::now_utc());
}

json::Value health_data(std::string_view observer, HealthStatus status,
                        std::optional<std::string> detail) {
  json::Value data = json::Value::object();
  data["observer"] = std::string(observer);
  data["status"] = std::string(name(status));
  data["detail"] = detail ? json::Value(std::move(*detail)) : json::Value(nullptr);
  return data;
}

Envelope health_envelope(std::string_view observer, HealthStatus status,
                         std::optional<std::string> detail, time::Instant at) {
  return system_envelope("session.health", health_data(observer, status, std::move(detail)), at);
}

Envelope health_envelope(std::string_view observer, HealthStatus status,
                         std::optional<std::string> detail) {
  return health_envelope(observer, status, std::move(detail), time::now_utc());
}

}  // namespace vq::schema
