// The JSON forms of enumerations and tagged records shared by the manifest and the backend
// records: a bare name in a string, or an object with exactly one member named after the
// variant. Positions and messages follow the rules of the strict reader.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/json_reader.hpp"

namespace vq::schema::variant_json {

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name);

// Matches `name` against `names`, failing with "unknown variant `{}`, expected ..." at the
// last byte taken.
bool match(json::Reader& r, std::span<const std::string_view> names, std::string_view name,
           std::size_t& index);

// After the "{" of a one-member variant object was taken (and its depth unit spent): reads the
// key, matches it and takes the ":". An empty object fails "expected value", a key that is no
// string "key must be a string", the end of the text "EOF while parsing an object".
bool open(json::Reader& r, std::span<const std::string_view> names, std::size_t& index);
// After the member's value: takes the closing "}" and gives the depth unit back. A second
// member or anything else fails "expected value".
bool close(json::Reader& r);

// A unit variant: a string naming it, or {"name": null}. Other values fail "expected value"
// (a null member value aside: "invalid type: {}, expected unit").
bool read_unit(json::Reader& r, std::span<const std::string_view> names, std::size_t& index);

}  // namespace vq::schema::variant_json
