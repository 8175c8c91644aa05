// The JSON path subset of site adapters: a root "$", member names (".name", "['name']",
// "[\"name\"]"), array positions ("[2]", "[-1]" from the end) and a wildcard (".*", "[*]").
// No filters, slices, recursive descent or unions. A path is compiled once when an adapter is
// loaded and evaluated over captured exchanges without copying anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace vq::browser {

struct PathKey {
  std::string name;
  friend bool operator==(const PathKey&, const PathKey&) = default;
};
struct PathIndex {
  std::int64_t index = 0;
  friend bool operator==(const PathIndex&, const PathIndex&) = default;
};
struct PathWildcard {
  friend bool operator==(const PathWildcard&, const PathWildcard&) = default;
};
using PathSegment = std::variant<PathKey, PathIndex, PathWildcard>;

struct JsonPath {
  std::vector<PathSegment> segments;  // empty for "$", the root itself
  std::string source;                 // the path text, trimmed
};

namespace jsonpath {

// Compiles a path. The error message is one of "json path {} must start with $", "empty name in
// json path {}", "unclosed [ in json path {}", "bad index {} in json path {}" and "unexpected
// {} in json path {}", the placeholders in quoted form, the path as passed in (untrimmed).
Result<JsonPath> parse(std::string_view text);

// The values the path selects, in order; references into `root`. Missing members, positions
// out of range and segments applied to the wrong kind of value select nothing.
std::vector<const json::Value*> select(const JsonPath& path, const json::Value& root);

// Strings as they are, other values except null as compact JSON, concatenated; nothing when
// every value is null (or there is none).
std::optional<std::string> join_text(const std::vector<const json::Value*>& values);

// One character in quoted form: between single quotes, the single quote and the backslash
// escaped, control characters as \n, \r, \t, \0 or \u{hex}.
std::string quote_char(char32_t c);

}  // namespace jsonpath
}  // namespace vq::browser
