#include "schema/manifest/sink.hpp"

#include <cctype>

#include "base/toml.hpp"
#include "schema/manifest/toml_fields.hpp"

namespace vq::schema {

namespace tf = toml_fields;

// ---- TOML

namespace {

Result<void> read_api(const toml::Value& v, Sink& out) {
  return tf::assign<&Sink::api>(toml::read_string(v), out);
}
Result<void> read_allow(const toml::Value& v, ModelPolicy& out) {
  return tf::assign<&ModelPolicy::allow>(tf::read_text_list(v), out);
}

const tf::Field<Sink> kSinkToml[] = {{"api", false, read_api}};
const tf::Field<ModelPolicy> kModelsToml[] = {
    {"allow", false, read_allow},
    {"spend_cap_cents", false, tf::u64<ModelPolicy, &ModelPolicy::spend_cap_cents>},
};
const tf::Field<ScenarioPin> kScenarioToml[] = {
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

// ---- sink addresses

namespace manifest {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// 127.a.b.c with every part a decimal number up to 255.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User-info never makes a host loopback: "http://127.0.0.1@example.com" goes to example.com.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
      if (!all_digits(port)) return false;
    }
    return host == "[::1]";
  }
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  return equals_ignore_case(host, "localhost") || is_ipv4_loopback(host);
}

bool sink_api_allowed(std::string_view url) {
  return url.starts_with("https://") || is_loopback_http(url);
}

}  // namespace manifest

}  // namespace vq::schema
