// Reading a manifest.toml text: the TOML parser builds the tree with spans, then the tables
// below read it into the records, stopping at the first fault.
#include <nlohmann/json.hpp>

#include "base/toml/toml.hpp"
#include "base/toml/toml_record.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::schema {

namespace tf = toml::fields;

namespace {

// ---- observer entries

// The JSON documents that hold a manifest (state.json, the claim and reattach answers) keep an
// observer's config four containers deep (document, manifest, observer list, entry) under the
// reader's budget, so a config may nest at most this many arrays and objects. A deeper one is
// refused when the manifest is first read, instead of leaving a session whose state.json
// cannot be read back.
constexpr std::size_t kConfigDepth = json::Reader::kDepthBudget - 1 - 4;

// The first container (array, table, or date-time, which becomes an object) nested deeper than
// kConfigDepth, or null. The parser's own nesting limit bounds the recursion.
const toml::Value* too_deep(const toml::Value& v, std::size_t depth) {
  if (!v.is_array() && !v.is_table() && !v.is_datetime()) return nullptr;
  if (depth == kConfigDepth) return &v;
  if (v.is_array()) {
    for (const toml::Value& e : v.array()) {
      if (const toml::Value* deep = too_deep(e, depth + 1)) return deep;
    }
  } else if (v.is_table()) {
    for (const toml::Entry* e : v.table().sorted()) {
      if (const toml::Value* deep = too_deep(e->value, depth + 1)) return deep;
    }
  }
  return nullptr;
}

Result<void> read_config(const toml::Value& v, ObserverSpec& out) {
  VQ_ASSIGN(json::Value config, toml::to_json(v));
  if (const toml::Value* deep = too_deep(v, 0)) {
    return toml::fault(deep->span(), "recursion limit exceeded");
  }
  out.config = std::move(config);
  return ok();
}

constexpr tf::Field<ObserverSpec> kObserverToml[] = {
    {"id", true, tf::text<ObserverSpec, &ObserverSpec::id>},
    {"required", false, tf::boolean<ObserverSpec, &ObserverSpec::required>},
    {"group", false, tf::text<ObserverSpec, &ObserverSpec::group>},
    {"config", false, read_config},
};

Result<ObserverSpec> read_observer(const toml::Value& value) {
  static const tf::Names names = tf::names_of("ObserverSpec", 4);
  ObserverSpec out;
  VQ_TRY(tf::read_record<ObserverSpec>(value, kObserverToml, names, out));
  return out;
}

// ---- capture

Result<void> read_content(const toml::Value& v, Capture& out) {
  VQ_ASSIGN(std::size_t i, tf::read_enum(v, kContentLevelNames));
  out.content = static_cast<ContentLevel>(i);
  return ok();
}

constexpr tf::Field<Capture> kCaptureToml[] = {{"content", false, read_content}};

// ---- the document

using M = Manifest;

Result<void> read_profile(const toml::Value& v, M& out) {
  VQ_ASSIGN(std::size_t i, tf::read_enum(v, kProfileNames));
  out.profile = static_cast<Profile>(i);
  return ok();
}

Result<void> read_workspace(const toml::Value& v, M& out) {
  VQ_ASSIGN(out.workspace, Workspace::deserialize_toml(v));
  return ok();
}

Result<void> read_observers(const toml::Value& v, M& out) {
  if (!v.is_array()) return tf::refuse(v, "a sequence");
  std::vector<ObserverSpec> list;
  for (const toml::Value& e : v.array()) {
    VQ_ASSIGN(ObserverSpec spec, read_observer(e));
    list.push_back(std::move(spec));
  }
  out.observer = std::move(list);
  return ok();
}

Result<void> read_capture(const toml::Value& v, M& out) {
  static const tf::Names names = tf::names_of("Capture", 1);
  Capture c;
  VQ_TRY(tf::read_record<Capture>(v, kCaptureToml, names, c));
  out.capture = c;
  return ok();
}

Result<void> read_sink(const toml::Value& v, M& out) {
  VQ_ASSIGN(out.sink, Sink::deserialize_toml(v));
  return ok();
}

Result<void> read_models(const toml::Value& v, M& out) {
  VQ_ASSIGN(out.models, ModelPolicy::deserialize_toml(v));
  return ok();
}

Result<void> read_scenario(const toml::Value& v, M& out) {
  VQ_ASSIGN(out.scenario, ScenarioPin::deserialize_toml(v));
  return ok();
}

constexpr tf::Field<M> kManifestToml[] = {
    {"schema", true, tf::u32<M, &M::schema>},
    {"session", true, tf::text<M, &M::session>},
    {"vertical", true, tf::text<M, &M::vertical>},
    {"profile", true, read_profile},
    {"time_limit", true, tf::text<M, &M::time_limit>},
    {"min_cli", false, tf::text<M, &M::min_cli>},
    {"workspace", false, read_workspace},
    {"observer", false, read_observers},
    {"capture", false, read_capture},
    {"sink", false, read_sink},
    {"consent_text", false, tf::text<M, &M::consent_text>},
    {"brief", false, tf::text<M, &M::brief>},
    {"image", false, tf::text<M, &M::image>},
    {"models", false, read_models},
    {"scenario", false, read_scenario},
    {"require_interviewer", false, tf::boolean<M, &M::require_interviewer>},
    {"lobby_minutes", false, tf::u32<M, &M::lobby_minutes>},
};
static_assert(std::size(kManifestToml) == Manifest::kFieldCount);

}  // namespace

Result<Manifest> Manifest::from_toml_str(std::string_view text) {
  VQ_ASSIGN(toml::Value root, toml::parse(text));
  Manifest out;
  VQ_TRY(tf::read_table<Manifest>(root.table(), root.span(), kManifestToml, out));
  return out;
}

Result<Manifest> Manifest::parse_toml(std::string_view text) {
  auto read = from_toml_str(text);
  if (read.ok()) return read;
  const toml::Fault* fault = toml::fault_of(read.error());
  std::string rendered = toml::render(text, read.error());
  if (fault) return Error::with(*fault, std::move(rendered));
  return Error(std::move(rendered));
}

}  // namespace vq::schema
