// Lookups into the agents' JSON records that never fail: a missing member, a member of another
// type or a value that is not an object all read as "absent".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace vq::observers::agents {

// The member `key` of an object, or null.
const json::Value& field(const json::Value& value, std::string_view key);

// The value below a path of member names, or nothing when a step is missing.
const json::Value* at_path(const json::Value& value, std::initializer_list<std::string_view> path);

// Whether the member is the boolean true; the boolean false.
bool is_true(const json::Value& value, std::string_view key);
bool is_false(const json::Value& value, std::string_view key);

// A JSON integer that fits a signed 64-bit number (an unsigned one beyond that range does not).
std::optional<std::int64_t> as_i64(const json::Value& value);

// A JSON integer from 0 (the reader keeps larger whole numbers as floating point).
std::optional<std::uint64_t> as_u64(const json::Value& value);

}  // namespace vq::observers::agents
