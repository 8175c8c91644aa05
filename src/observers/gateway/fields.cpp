#include "observers/gateway/fields.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "observers/normalizers/lib.hpp"

namespace vq::observers::gateway {

const json::Value* field(const json::Value* value, std::string_view key) {
  return value == nullptr ? nullptr : lib::member(*value, key);
}

const json::Value* field(const json::Value& value, std::string_view key) {
  return field(&value, key);
}

std::optional<std::string_view> as_text(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string_view> text_field(const json::Value* value, std::string_view key) {
  return as_text(field(value, key));
}

std::optional<std::string_view> text_field(const json::Value& value, std::string_view key) {
  return as_text(field(&value, key));
}

const json::Value* pointer(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view token : path) {
    if (at->is_object()) {
      at = field(at, token);
    } else if (at->is_array()) {
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        if (index > (at->size() + 9) / 10) return nullptr;  // far beyond the end already
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::uint64_t index_of(const json::Value* value) {
  return value == nullptr ? 0 : lib::unsigned_value(*value).value_or(0);
}

const json::Value& or_null(const json::Value* value) {
  static const json::Value null;
  return value == nullptr ? null : *value;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool blank(std::string_view text) {
  return utf8::trim(text).empty();
}

}  // namespace vq::observers::gateway
