// The manifest's JSON form: the record tables behind its reader and its writer.
#include <nlohmann/json.hpp>

#include "schema/manifest/manifest.hpp"

namespace vq::schema {

using json::Presence;
using json::WriteRule;

namespace {

// `config`: any value, null when absent; the writer leaves out only a null, so an empty
// object or array reads back as itself.
json::Field<ObserverSpec> config_field() {
  json::Field<ObserverSpec> f = json::field<&ObserverSpec::config>("config", Presence::Defaulted);
  f.omit = [](const ObserverSpec& s) { return s.config.is_null(); };
  return f;
}

}  // namespace

const json::Record<ObserverSpec>& ObserverSpec::json_record() {
  static const json::Field<ObserverSpec> fields[] = {
      json::field<&ObserverSpec::id>("id"),
      json::field<&ObserverSpec::required>("required", Presence::Defaulted),
      json::field<&ObserverSpec::group>("group", Presence::Optional),
      config_field(),
  };
  static const json::Record<ObserverSpec> record("ObserverSpec", fields);
  return record;
}

bool ObserverSpec::visit_map(json::Reader& reader, ObserverSpec& out) {
  out = ObserverSpec{};
  return json::read_record(reader, json_record(), out);
}

const json::Record<Capture>& Capture::json_record() {
  static const json::Field<Capture> fields[] = {
      json::field<&Capture::content>("content", Presence::Defaulted),
  };
  static const json::Record<Capture> record("Capture", fields);
  return record;
}

bool Capture::visit_map(json::Reader& reader, Capture& out) {
  out = Capture{};
  return json::read_record(reader, json_record(), out);
}

const json::Record<Manifest>& Manifest::json_record() {
  using M = Manifest;
  static const json::Field<M> fields[] = {
      json::field<&M::schema>("schema"),
      json::field<&M::session>("session"),
      json::field<&M::vertical>("vertical"),
      json::field<&M::profile>("profile"),
      json::field<&M::time_limit>("time_limit"),
      json::field<&M::min_cli>("min_cli", Presence::Optional),
      json::field<&M::workspace>("workspace", Presence::Optional),
      json::field<&M::observer>("observer", Presence::Defaulted),
      json::field<&M::capture>("capture", Presence::Defaulted),
      json::field<&M::sink>("sink", Presence::Defaulted),
      json::field<&M::consent_text>("consent_text", Presence::Optional),
      json::field<&M::brief>("brief", Presence::Optional),
      json::field<&M::image>("image", Presence::Optional, WriteRule::OmitEmpty),
      json::field<&M::models>("models", Presence::Optional, WriteRule::OmitEmpty),
      json::field<&M::scenario>("scenario", Presence::Optional, WriteRule::OmitEmpty),
      json::field<&M::require_interviewer>("require_interviewer", Presence::Optional,
                                           WriteRule::OmitEmpty),
      json::field<&M::lobby_minutes>("lobby_minutes", Presence::Optional, WriteRule::OmitEmpty),
  };
  static_assert(std::size(fields) == kFieldCount);
  static const json::Record<M> record("Manifest", fields);
  return record;
}

bool Manifest::visit_map(json::Reader& reader, Manifest& out) {
  out = Manifest{};
  return json::read_record(reader, json_record(), out);
}

void Manifest::serialize_json(json::Writer& writer, std::string_view key,
                              const Manifest& manifest) {
  writer.key(key);
  json::write_record(writer, json_record(), manifest);
}

}  // namespace vq::schema
