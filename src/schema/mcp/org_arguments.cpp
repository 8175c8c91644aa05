#include "schema/mcp/org_arguments.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace vq::schema::mcp {

namespace {

using json::Value;

std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

const Value* member(const Value& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::string joined(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

Read<std::string> optional_text_argument(const Value& args, std::string_view name) {
  const Value* v = member(args, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return {std::nullopt, ticked(name) + " must be a string"};
  std::string_view trimmed = utf8::trim(v->get_ref<const std::string&>());
  if (trimmed.empty()) return {};
  return {std::string(trimmed), std::nullopt};
}

Read<std::string> limited_text_argument(const Value& args, std::string_view name,
                                        std::size_t max) {
  Read<std::string> read = optional_text_argument(args, name);
  if (read.value && utf8::count_scalars(*read.value) > max)
    return {std::nullopt, ticked(name) + " is longer than " + std::to_string(max) + " characters"};
  return read;
}

Read<std::string> short_text_argument(const Value& args, std::string_view name) {
  return limited_text_argument(args, name, 200);
}

Read<std::string> choice_argument(const Value& args, std::string_view name,
                                  std::initializer_list<std::string_view> allowed) {
  Read<std::string> read = optional_text_argument(args, name);
  if (read.value && std::find(allowed.begin(), allowed.end(), *read.value) == allowed.end())
    return {std::nullopt, ticked(name) + " is " + json::quote_string(*read.value) +
                              "; use one of " + joined(allowed)};
  return read;
}

Read<std::string> check_id_argument(const Value& args, std::string_view name) {
  Read<std::string> read = optional_text_argument(args, name);
  if (read.refusal) return read;
  if (!read.value) return {std::nullopt, ticked(name) + " is required"};
  // "." and ".." would name the collection or its parent once a server resolves the path.
  if (read.value->size() > 200 || *read.value == "." || *read.value == "..")
    return {std::nullopt, ticked(name) + " is not an id"};
  return {percent_encode_id(*read.value), std::nullopt};
}

Read<std::uint64_t> integer_argument(const Value& args, std::string_view name, std::uint64_t min,
                                     std::uint64_t max) {
  const Value* v = member(args, name);
  if (v == nullptr || v->is_null()) return {};
  // Only numbers written as whole integers: a float (2.5, 5.0, 1e2) or a text is refused.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const auto n = v->get<std::uint64_t>();
    if (n >= min && n <= max) return {n, std::nullopt};
  }
  return {std::nullopt, ticked(name) + " must be an integer from " + std::to_string(min) +
                            " to " + std::to_string(max)};
}

Read<std::uint64_t> positive_u32_argument(const Value& args, std::string_view name) {
  return integer_argument(args, name, 1, 4294967295u);
}

std::optional<std::string> check_argument_names(const Value& args,
                                                std::initializer_list<std::string_view> names) {
  if (!args.is_object()) return std::nullopt;
  // The object's own order is ascending byte order.
  for (const auto& [key, value] : args.items()) {
    if (std::find(names.begin(), names.end(), key) == names.end())
      return ticked(key) + " is not an argument (use " + joined(names) + ")";
  }
  return std::nullopt;
}

std::string percent_encode_id(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string fill_path_id(std::string_view path_template, std::string_view encoded_id) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hole = path_template.find("{id}", at);
    if (hole == std::string_view::npos) {
      out.append(path_template.substr(at));
      return out;
    }
    out.append(path_template.substr(at, hole - at));
    out.append(encoded_id);
    at = hole + 4;
  }
}

Built get_by_id_request(const Value& args, std::string_view name, std::string_view path_template) {
  Read<std::string> id = check_id_argument(args, name);
  if (id.refusal) return *id.refusal;
  return ToolRequest{"GET", fill_path_id(path_template, *id.value), {}, std::nullopt, std::nullopt};
}

Value single_id_schema(std::string_view name, std::string_view description) {
  return {{"type", "object"},
          {"required", Value::array({std::string(name)})},
          {"additionalProperties", false},
          {"properties",
           {{std::string(name),
             {{"type", "string"}, {"minLength", 1}, {"description", std::string(description)}}}}}};
}

Value short_text_schema(std::string_view description) {
  return {{"type", "string"}, {"maxLength", 200}, {"description", std::string(description)}};
}

void put_text(Value& body, std::string_view key, const std::optional<std::string>& text) {
  if (text) body[std::string(key)] = *text;
}

void put_number(Value& body, std::string_view key, std::optional<std::uint64_t> number) {
  if (number) body[std::string(key)] = *number;
}

void put_stages(Value& body, std::optional<std::vector<Value>> stages) {
  if (!stages) return;
  Value list = Value::array();
  for (auto& stage : *stages) list.push_back(std::move(stage));
  body["stages"] = std::move(list);
}

bool body_has_change(const Value& body) {
  for (const auto& [key, value] : body.items())
    if (key != "expected_version") return true;
  return false;
}

std::optional<std::string> first_unknown_invite_key(const Value& invite) {
  for (const auto& [key, value] : invite.items()) {
    if (key != "candidate" && key != "email" && key != "external_id" && key != "name") return key;
  }
  return std::nullopt;
}

std::string element_error(std::size_t index, std::string_view message) {
  return "invites[" + std::to_string(index) + "]: " + std::string(message);
}

}  // namespace vq::schema::mcp
