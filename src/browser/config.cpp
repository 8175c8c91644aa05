#include "browser/config.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/text/path_text.hpp"
#include "schema/manifest/manifest.hpp"
#include "session/observer_table.hpp"

namespace vq::browser {
namespace {

constexpr std::array<std::string_view, 8> kKeys = {"origins",      "off_allowlist", "adapters_dir",
                                                   "headless",     "start_url",     "extra_args",
                                                   "title_marker", "extension"};

Error type_error(const json::Value& value, std::string_view expected) {
  return Error(record::invalid_type(json::describe(value), expected));
}

Result<std::vector<std::string>> string_list(const json::Value& value) {
  if (!value.is_array()) return type_error(value, "a sequence");
  std::vector<std::string> out;
  for (const json::Value& item : value) {
    if (!item.is_string()) return type_error(item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::optional<std::string>> optional_string(const json::Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return type_error(value, "a string");
  return std::optional<std::string>(value.get<std::string>());
}

Result<bool> boolean(const json::Value& value) {
  if (!value.is_boolean()) return type_error(value, "a boolean");
  return value.get<bool>();
}

// Sets field `index` of `config` from `value`.
Result<void> set_field(BrowserConfig& config, std::size_t index, const json::Value& value) {
  switch (index) {
    case 0: {
      VQ_ASSIGN(config.origins, string_list(value));
      return ok();
    }
    case 1: {
      VQ_ASSIGN(config.off_allowlist, off_allowlist::deserialize(value));
      return ok();
    }
    case 2: {
      VQ_ASSIGN(std::optional<std::string> dir, optional_string(value));
      if (dir) config.adapters_dir = path_from_text(*dir);
      return ok();
    }
    case 3: {
      VQ_ASSIGN(config.headless, boolean(value));
      return ok();
    }
    case 4: {
      VQ_ASSIGN(config.start_url, optional_string(value));
      return ok();
    }
    case 5: {
      VQ_ASSIGN(config.extra_args, string_list(value));
      return ok();
    }
    case 6: {
      VQ_ASSIGN(config.title_marker, optional_string(value));
      return ok();
    }
    default: {
      VQ_ASSIGN(config.extension, boolean(value));
      return ok();
    }
  }
}

}  // namespace

Result<BrowserConfig> BrowserConfig::deserialize(const json::Value& object) {
  if (!object.is_object()) return type_error(object, record::struct_name("BrowserConfig"));
  BrowserConfig config;
  for (const auto& [key, value] : object.items()) {
    std::size_t index = kKeys.size();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i] == key) index = i;
    }
    if (index == kKeys.size()) return Error(record::unknown_field_message(key, kKeys));
    VQ_TRY(set_field(config, index, value));
  }
  return config;
}

Result<BrowserConfig> BrowserConfig::deserialize_seq(const json::Value& array) {
  if (!array.is_array()) return type_error(array, record::struct_name("BrowserConfig"));
  if (array.size() > kKeys.size()) {
    return Error(record::invalid_length(array.size(),
                                        record::struct_length_name("BrowserConfig", kKeys.size())));
  }
  BrowserConfig config;
  for (std::size_t i = 0; i < array.size(); ++i) VQ_TRY(set_field(config, i, array[i]));
  return config;
}

Result<BrowserConfig> BrowserConfig::parse(const json::Value& config) {
  Result<BrowserConfig> read = config.is_null()    ? Result<BrowserConfig>(BrowserConfig{})
                               : config.is_array() ? deserialize_seq(config)
                                                   : deserialize(config);
  if (!read.ok()) return std::move(read).error().context("browser observer config");
  return read;
}

namespace observer {

Result<AdapterSet> load_adapters(const BrowserConfig& config, const platform::EnvLookup& env) {
  return adapter::load_adapters(config.adapters_dir, env);
}

std::optional<std::string> origins_problem(const BrowserConfig& config) {
  auto list = Allowlist::parse(config.origins, config.off_allowlist);
  if (list.ok()) return std::nullopt;
  return list.error().to_string();
}

std::optional<std::string> config_problem(const json::Value& config) {
  auto parsed = BrowserConfig::parse(config);
  if (!parsed.ok()) return parsed.error().to_string();
  return origins_problem(*parsed);
}

std::optional<std::string> manifest_entry_problem(const schema::ObserverSpec& spec) {
  if (!session::is_observer_kind(spec.id, session::ObserverKind::kBrowser)) return std::nullopt;
  return config_problem(spec.config);
}

Result<CaptureRules> capture_context(const BrowserConfig& config, const platform::EnvLookup& env) {
  CaptureRules rules;
  VQ_ASSIGN(rules.allowlist, Allowlist::parse(config.origins, config.off_allowlist));
  VQ_ASSIGN(rules.adapters, load_adapters(config, env));
  rules.max_body_bytes = CaptureRules::kMaxBodyBytes;
  return rules;
}

}  // namespace observer
}  // namespace vq::browser
