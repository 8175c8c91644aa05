// The envelope: one raw observation as it reached the program, and the surface it came
// through. Its compact JSON line is the one form used everywhere (pipe, spool, journal, link
// hash), so writing, reading and writing again gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"

namespace vq::json {
class Reader;
template <class T>
class Record;
}  // namespace vq::json

namespace vq::schema {

// The channel an envelope came through. The order is fixed; the name is the JSON form.
enum class Surface : std::uint8_t {
  Hook,
  Transcript,
  Watcher,
  Shell,
  Gateway,
  Cdp,
  Extension,
  Mcp,
  System,
  Sandbox,
};

inline constexpr std::size_t kSurfaceCount = 10;

// "hook", "transcript", ... as written in JSON.
std::string_view name(Surface surface);
// The surface with exactly that lowercase name, or "unknown variant `{}`, expected one of
// `hook`, `transcript`, ...".
Result<Surface> surface_from_name(std::string_view text);
// The surface as a JSON string value holding its name.
json::Value to_value(Surface surface);
// Reads a surface from a JSON text being read: its name as a string, or an object whose single
// member has the name as key and null as value.
bool read_surface(json::Reader& reader, Surface& out);

// The member of `meta` that carries an envelope's delivery id: made by the process that
// delivers the envelope and the same on every copy of its line (the one offered live and the one
// spooled), so that the recorder journals each delivery once.
inline constexpr std::string_view kDeliveryIdKey = "vq_delivery";

struct Envelope {
  std::uint32_t v = 1;
  std::uint64_t seq = 0;  // 0 until journalled, then the journal line's seq
  std::optional<std::string> session;
  std::string source;
  Surface surface = Surface::Hook;
  time::Instant received_at;
  json::Value meta = json::Value::object();  // an object; empty (or null) means none
  json::Value payload;                       // any value, null included

  // Appends the compact JSON form (no line end). Keys in field order; `session` left out when
  // absent and `meta` when empty.
  void write_json(std::string& out) const;
  std::string to_json() const;

  // Reads one envelope from a whole text (white space around it allowed). The text form trusts
  // its input to be UTF-8; the byte form checks every decoded string.
  static Result<Envelope> from_json_text(std::string_view text);
  static Result<Envelope> from_json_bytes(std::string_view bytes);
  static Result<Envelope> from_json(std::string_view text) { return from_json_text(text); }

  // Reads the envelope at the reader's position, sharing its depth budget; on failure the
  // reader holds the positioned error.
  static bool read_json(json::Reader& reader, Envelope& out);
  static Result<Envelope> read_json(json::Reader& reader);

  // The text under `key` in `meta` when it is a JSON string; nothing otherwise.
  std::optional<std::string_view> meta_str(std::string_view key) const;
  // The delivery id (kDeliveryIdKey), when the envelope carries one.
  std::optional<std::string_view> delivery_id() const { return meta_str(kDeliveryIdKey); }

  static const json::Record<Envelope>& json_record();

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The same as Envelope::write_json.
void write_json(const Envelope& envelope, std::string& out);

// An event of the program's own: source "system", surface system, no session, no meta, payload
// {"data": data, "kind": kind}, received at `at` (now when not given).
Envelope system_envelope(std::string_view kind, json::Value data, time::Instant at);
Envelope system_envelope(std::string_view kind, json::Value data);

enum class HealthStatus : std::uint8_t;

// The data of the program's own "session.health" event: {"detail", "observer", "status"}, the
// detail null when there is none. Every health and loss record the program makes is built here.
json::Value health_data(std::string_view observer, HealthStatus status,
                        std::optional<std::string> detail);
// That event, received at `at` (now when not given).
Envelope health_envelope(std::string_view observer, HealthStatus status,
                         std::optional<std::string> detail, time::Instant at);
Envelope health_envelope(std::string_view observer, HealthStatus status,
                         std::optional<std::string> detail);

}  // namespace vq::schema
