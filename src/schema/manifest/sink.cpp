#include "schema/manifest/sink.hpp"

#include "base/toml/toml.hpp"
#include "base/toml/toml_record.hpp"

namespace vq::schema {

namespace tf = toml::fields;

// ---- TOML

namespace {

Result<void> read_api(const toml::Value& v, Sink& out) {
  return tf::assign<&Sink::api>(toml::read_string(v), out);
}
Result<void> read_allow(const toml::Value& v, ModelPolicy& out) {
  return tf::assign<&ModelPolicy::allow>(tf::read_text_list(v), out);
}

constexpr tf::Field<Sink> kSinkToml[] = {{"api", false, read_api}};
constexpr tf::Field<ModelPolicy> kModelsToml[] = {
    {"allow", false, read_allow},
    {"spend_cap_cents", false, tf::u64<ModelPolicy, &ModelPolicy::spend_cap_cents>},
};
constexpr tf::Field<ScenarioPin> kScenarioToml[] = {
    {"scenario", true, tf::text<ScenarioPin, &ScenarioPin::scenario>},
    {"version", true, tf::u32<ScenarioPin, &ScenarioPin::version>},
    {"commit", true, tf::text<ScenarioPin, &ScenarioPin::commit>},
    {"grading_commit", true, tf::text<ScenarioPin, &ScenarioPin::grading_commit>},
};

template <class T, std::size_t N>
Result<T> read_toml(const toml::Value& value, const tf::Field<T> (&fields)[N],
                    std::string_view name) {
  static const tf::Names names = tf::names_of(name, N);
  T out{};
  VQ_TRY(tf::read_record<T>(value, fields, names, out));
  return out;
}

}  // namespace

Result<Sink> Sink::deserialize_toml(const toml::Value& value) {
  return read_toml(value, kSinkToml, "Sink");
}
Result<ModelPolicy> ModelPolicy::deserialize_toml(const toml::Value& value) {
  return read_toml(value, kModelsToml, "ModelPolicy");
}
Result<ScenarioPin> ScenarioPin::deserialize_toml(const toml::Value& value) {
  return read_toml(value, kScenarioToml, "ScenarioPin");
}

// ---- JSON

using json::Presence;
using json::WriteRule;

const json::Record<Sink>& Sink::json_record() {
  static const json::Field<Sink> fields[] = {
      json::field<&Sink::api>("api", Presence::Optional),
  };
  static const json::Record<Sink> record("Sink", fields);
  return record;
}

const json::Record<ModelPolicy>& ModelPolicy::json_record() {
  static const json::Field<ModelPolicy> fields[] = {
      json::field<&ModelPolicy::allow>("allow", Presence::Defaulted),
      json::field<&ModelPolicy::spend_cap_cents>("spend_cap_cents", Presence::Optional,
                                                 WriteRule::OmitEmpty),
  };
  static const json::Record<ModelPolicy> record("ModelPolicy", fields);
  return record;
}

const json::Record<ScenarioPin>& ScenarioPin::json_record() {
  static const json::Field<ScenarioPin> fields[] = {
      json::field<&ScenarioPin::scenario>("scenario"),
      json::field<&ScenarioPin::version>("version"),
      json::field<&ScenarioPin::commit>("commit"),
      json::field<&ScenarioPin::grading_commit>("grading_commit"),
  };
  static const json::Record<ScenarioPin> record("ScenarioPin", fields);
  return record;
}

}  // namespace vq::schema
