// The browser observer's settings, read afresh from the manifest's observer entry "browser" by
// every step of the observer, and the capture rules built from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "browser/capture/records.hpp"
#include "browser/rules/adapter_set.hpp"
#include "browser/rules/origin.hpp"
#include "platform/env.hpp"

namespace vq::schema {
struct ObserverSpec;
}

namespace vq::browser {

// The eleven bytes "● REC · ".
inline constexpr std::string_view kDefaultTitleMarker = "\xE2\x97\x8F REC \xC2\xB7 ";

struct BrowserConfig {
  std::vector<std::string> origins;
  OffAllowlist off_allowlist = OffAllowlist::Host;
  std::optional<std::filesystem::path> adapters_dir;
  bool headless = false;
  std::optional<std::string> start_url;
  std::vector<std::string> extra_args;
  std::optional<std::string> title_marker = std::string(kDefaultTitleMarker);
  bool extension = false;

  // Null gives the defaults; an object is read by its eight keys (any other refused), an array
  // as the fields in order. Errors carry the context "browser observer config".
  static Result<BrowserConfig> parse(const json::Value& config);
  static Result<BrowserConfig> deserialize(const json::Value& object);
  static Result<BrowserConfig> deserialize_seq(const json::Value& array);

  friend bool operator==(const BrowserConfig&, const BrowserConfig&) = default;
};

namespace observer {

// `adapters_dir`, else VANTORQUE_ADAPTERS (even empty), else the built-ins.
Result<AdapterSet> load_adapters(const BrowserConfig& config,
                                 const platform::EnvLookup& env = platform::process_env());

// The message of the first origin pattern the allowlist refuses ("bad host in origin {}");
// none when it takes them all.
std::optional<std::string> origins_problem(const BrowserConfig& config);

// What keeps a manifest's entry for this observer from being used: a configuration that does
// not read, or an origin pattern refused; none otherwise. Nothing is read from disk.
std::optional<std::string> config_problem(const json::Value& config);

// config_problem for a manifest's entry of the browser observer; none for any other entry. What
// `dev manifest validate` and a start from a manifest file ask of every observer entry.
std::optional<std::string> manifest_entry_problem(const schema::ObserverSpec& spec);

// The allowlist (the first bad pattern fails), the adapter set and the 2 MiB body limit.
Result<CaptureRules> capture_context(const BrowserConfig& config,
                                     const platform::EnvLookup& env = platform::process_env());

}  // namespace observer
}  // namespace vq::browser
