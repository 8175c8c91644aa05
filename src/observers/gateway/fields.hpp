// Small readers of the gateway's free-form JSON: a member by name, a member when it is a text,
// a JSON pointer walk, and the index rule of streamed events. None of them throws, whatever
// the shape of the value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vq::observers::gateway {

// The member `key` of an object; none for a missing member or a value that is not an object.
const json::Value* field(const json::Value* value, std::string_view key);
const json::Value* field(const json::Value& value, std::string_view key);

// The member's text when it is a JSON string.
std::optional<std::string_view> text_field(const json::Value* value, std::string_view key);
std::optional<std::string_view> text_field(const json::Value& value, std::string_view key);

// `value` as a text when it is a JSON string.
std::optional<std::string_view> as_text(const json::Value* value);

// A JSON pointer given as its tokens: an object takes the token as a key, an array as a
// decimal index without a sign or leading zeros. None when a step does not resolve.
const json::Value* pointer(const json::Value& value, std::initializer_list<std::string_view> path);

// A non-negative integer (within 64 bits) gives itself; anything else, absent included, 0.
std::uint64_t index_of(const json::Value* value);

// `value`, or a null value when there is none.
const json::Value& or_null(const json::Value* value);

// An owned copy of an optional text.
std::optional<std::string> owned(std::optional<std::string_view> text);

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Whether a text is empty once Unicode white space is trimmed from both ends.
bool blank(std::string_view text);

}  // namespace vq::observers::gateway
