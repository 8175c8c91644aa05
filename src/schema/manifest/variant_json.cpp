#include "schema/manifest/variant_json.hpp"

#include <string>

#include "base/json_record.hpp"

namespace vq::schema::variant_json {

std::optional<std::size_t> index_of(std::span<const std::string_view> names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

bool match(json::Reader& r, std::span<const std::string_view> names, std::string_view name,
           std::size_t& index) {
  if (auto i = index_of(names, name)) {
    index = *i;
    return true;
  }
  return r.fail_data(json::unknown_variant_message(name, names));
}

bool open(json::Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  int c = r.peek();
  if (c < 0) return r.fail_syntax_at_next("EOF while parsing an object");
  if (c == '}') return r.fail_syntax_at_next("expected value");
  if (c != '"') return r.fail_syntax_at_next("key must be a string");
  std::string_view key;
  if (!r.read_string_view(key) || !match(r, names, key, index)) return false;
  return r.object_colon();
}

bool close(json::Reader& r) {
  int c = r.peek();
  if (c == '}') {
    r.bump();
    r.leave();
    return true;
  }
  if (c < 0) return r.fail_syntax_at_next("EOF while parsing an object");
  return r.fail_syntax_at_next("expected value");
}

bool read_unit(json::Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  int c = r.peek();
  if (c < 0) return r.fail_syntax_at_next("EOF while parsing a value");
  if (c == '"') {
    std::string_view name;
    if (!r.read_string_view(name)) return false;
    return match(r, names, name, index);
  }
  if (c != '{') return r.fail_syntax_at_next("expected value");
  if (!r.enter()) return false;
  r.bump();
  if (!open(r, names, index) || !r.read_unit("unit")) return false;
  return close(r);
}

}  // namespace vq::schema::variant_json
