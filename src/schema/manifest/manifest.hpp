// The assessment manifest: what one assessment session records, where the candidate works and
// where the recording goes. It arrives as TOML (a manifest.toml file, the built-in probe texts)
// or as JSON inside backend answers, lives as JSON inside state.json and is written back as
// TOML into the session bundle. Reading checks only form and kind; whether the values make
// sense is for session start to decide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/json/json_record.hpp"
#include "schema/manifest/sink.hpp"
#include "schema/manifest/workspace_source.hpp"

namespace vq::schema {

// Where the candidate works.
enum class Profile : std::uint8_t { Local, Vm, Browser };
inline constexpr std::array<std::string_view, 3> kProfileNames = {"local", "vm", "browser"};

// How much captured content is kept.
enum class ContentLevel : std::uint8_t { Full, Redacted, Metadata };
inline constexpr std::array<std::string_view, 3> kContentLevelNames = {"full", "redacted",
                                                                       "metadata"};

std::string_view name(Profile value);
std::string_view name(ContentLevel value);
// The profile as a JSON string value ("local", "vm", "browser").
json::Value to_value(Profile value);

// One entry of the observer list.
struct ObserverSpec {
  std::string id;
  bool required = false;
  std::optional<std::string> group;
  json::Value config;  // free-form settings of the observer; null when absent

  static bool visit_map(json::Reader& reader, ObserverSpec& out);
  static const json::Record<ObserverSpec>& json_record();
  friend bool operator==(const ObserverSpec&, const ObserverSpec&) = default;
};

struct Capture {
  ContentLevel content = ContentLevel::Full;

  static bool visit_map(json::Reader& reader, Capture& out);
  static const json::Record<Capture>& json_record();
  friend bool operator==(const Capture&, const Capture&) = default;
};

struct Manifest {
  static constexpr std::size_t kFieldCount = 17;

  std::uint32_t schema = 0;
  std::string session;
  std::string vertical;
  Profile profile = Profile::Local;
  std::string time_limit;  // a duration text, kept as written
  std::optional<std::string> min_cli;
  std::optional<Workspace> workspace;
  std::vector<ObserverSpec> observer;
  Capture capture;
  Sink sink;
  std::optional<std::string> consent_text;
  std::optional<std::string> brief;
  std::optional<std::string> image;
  std::optional<ModelPolicy> models;
  std::optional<ScenarioPin> scenario;
  std::optional<bool> require_interviewer;
  std::optional<std::uint32_t> lobby_minutes;

  // ---- TOML
  // Reads a manifest text; a failure's message is the five-line rendered report (message,
  // gutter, source line, carets), ending in a line feed. The Error also carries the toml::Fault.
  static Result<Manifest> parse_toml(std::string_view text);
  // The same reading, unrendered: a failure carries the toml::Fault (message and span in `text`).
  static Result<Manifest> from_toml_str(std::string_view text);
  // The bundle's manifest.toml. Members of an observer's config that are null (no TOML form)
  // are left out, so this never fails for a manifest that was read.
  Result<std::string> to_toml_string() const;

  // ---- JSON
  // Reads the manifest's value in place on an enclosing document's reader (claim and reattach
  // answers, state.json), so positions count from the start of that document. Returns false
  // with the reader's failure.
  static bool visit_map(json::Reader& reader, Manifest& out);
  static const json::Record<Manifest>& json_record();
  // Appends the member `key` with the manifest object as its value to the object the writer
  // stands in (pretty or compact, at the writer's depth).
  static void serialize_json(json::Writer& writer, std::string_view key, const Manifest& manifest);

  // ---- lookups
  // The first observer entry whose id equals `id` byte for byte.
  const ObserverSpec* observer_by_id(std::string_view id) const;
  // `manifest::parse_duration(time_limit)`, parsed again on each call; a limit over
  // `manifest::kMaxTimeLimitSecs` is "time limit {} is longer than 30 days".
  Result<std::uint64_t> time_limit_secs() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

namespace manifest {

// A duration text such as "1h30m" as whole seconds: runs of ASCII digits each followed by a
// unit h, m or s, in any order and repeated; white space only around the text; an empty text
// gives 0. Errors: "bad duration {}", "bad duration unit {} in {}", "duration {} needs a unit",
// naming the text as given; a total beyond 64 bits is "bad duration {}".
Result<std::uint64_t> parse_duration(std::string_view text);

// The longest time limit a manifest may set: 30 days.
inline constexpr std::uint64_t kMaxTimeLimitSecs = 30ull * 24 * 3600;

}  // namespace manifest

}  // namespace vq::schema

namespace vq::json {
// The manifest's enumerations: the name as a string, or {"name": null}.
template <>
struct EnumNames<schema::Profile> {
  static constexpr std::array<std::string_view, 3> names = schema::kProfileNames;
};
template <>
struct EnumNames<schema::ContentLevel> {
  static constexpr std::array<std::string_view, 3> names = schema::kContentLevelNames;
};
}  // namespace vq::json
