// What the organisation MCP tools share to turn an agent's arguments into one API request: the
// request record, the argument readers with their refusal messages, the id check that keeps an
// id to one path segment, the schema pieces and the body setters.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.hpp"

namespace vq::schema::mcp {

// One organisation API request, made by a tool's builder and performed by the server.
struct ToolRequest {
  std::string method;  // "GET", "POST" or "PATCH"
  std::string path;    // below the API base, "/public/v1/...", ids filled in and encoded
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> idempotency_key;
  std::optional<json::Value> body;
};

// A builder's answer: the request, or the one message that refuses the arguments.
using Built = std::variant<ToolRequest, std::string>;

// A reader's answer: not given (neither set), a value, or a refusal.
template <class T>
struct Read {
  std::optional<T> value;
  std::optional<std::string> refusal;
};

// Missing, null, or text that is blank after trimming Unicode white space: not given. Other text
// is the trimmed text; any other type: "`{name}` must be a string".
Read<std::string> optional_text_argument(const json::Value& args, std::string_view name);
// The same, refusing more than `max` characters (Unicode scalar values) after trimming.
Read<std::string> limited_text_argument(const json::Value& args, std::string_view name,
                                        std::size_t max);
// limited_text_argument with 200.
Read<std::string> short_text_argument(const json::Value& args, std::string_view name);
// The trimmed text must be one of `allowed`, exactly.
Read<std::string> choice_argument(const json::Value& args, std::string_view name,
                                  std::initializer_list<std::string_view> allowed);
// A required id: at most 200 bytes, not "." or "..", returned percent-encoded.
Read<std::string> check_id_argument(const json::Value& args, std::string_view name);
// Missing or null: not given; a whole JSON number from `min` to `max`, else the range message.
Read<std::uint64_t> integer_argument(const json::Value& args, std::string_view name,
                                     std::uint64_t min, std::uint64_t max);
// integer_argument from 1 to 4294967295.
Read<std::uint64_t> positive_u32_argument(const json::Value& args, std::string_view name);
// The first argument name, in ascending byte order, outside `names`.
std::optional<std::string> check_argument_names(const json::Value& args,
                                                std::initializer_list<std::string_view> names);

// Every byte but ASCII letters, digits and "-._~" as "%XX", so an id is one path segment.
std::string percent_encode_id(std::string_view text);
// Every "{id}" of the template replaced by the encoded id.
std::string fill_path_id(std::string_view path_template, std::string_view encoded_id);
// GET of the template with the checked id argument filled in.
Built get_by_id_request(const json::Value& args, std::string_view name,
                        std::string_view path_template);

json::Value single_id_schema(std::string_view name, std::string_view description);
json::Value short_text_schema(std::string_view description);

void put_text(json::Value& body, std::string_view key, const std::optional<std::string>& text);
void put_number(json::Value& body, std::string_view key, std::optional<std::uint64_t> number);
void put_stages(json::Value& body, std::optional<std::vector<json::Value>> stages);
// Any member other than "expected_version".
bool body_has_change(const json::Value& body);
// The first member, in ascending byte order, outside candidate, email, external_id, name.
std::optional<std::string> first_unknown_invite_key(const json::Value& invite);
// "invites[{index}]: {message}"
std::string element_error(std::size_t index, std::string_view message);

}  // namespace vq::schema::mcp
