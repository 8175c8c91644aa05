#include "base/json/json_record.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/time.hpp"

namespace vq::json {

RecordShape::RecordShape(std::string_view name, std::vector<std::string_view> field_names,
                         std::vector<bool> required, bool deny_unknown, std::size_t min_elements)
    : name_(name),
      names_(std::move(field_names)),
      required_(std::move(required)),
      deny_unknown_(deny_unknown),
      min_elements_(min_elements) {
  expecting_ = record::struct_name(name);
  length_name_ = record::struct_length_name(name, names_.size());
}

std::size_t RecordShape::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::string_view n = names_[i];
    if (n.size() == key.size() && std::memcmp(n.data(), key.data(), n.size()) == 0) return i;
  }
  return names_.size();
}

std::optional<std::size_t> variant_index(std::span<const std::string_view> names,
                                         std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

bool match_variant(Reader& r, std::span<const std::string_view> names, std::string_view name,
                   std::size_t& index) {
  if (auto i = variant_index(names, name)) {
    index = *i;
    return true;
  }
  return r.fail_data(record::unknown_variant_message(name, names));
}

bool open_variant_object(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  int c = r.peek();
  if (c < 0) return r.fail_syntax_at_next("EOF while parsing an object");
  if (c == '}') return r.fail_syntax_at_next("expected value");
  if (c != '"') return r.fail_syntax_at_next("key must be a string");
  std::string_view key;
  if (!r.read_string_view(key) || !match_variant(r, names, key, index)) return false;
  return r.object_colon();
}

bool close_variant_object(Reader& r) {
  int c = r.peek();
  if (c == '}') {
    r.bump();
    r.leave();
    return true;
  }
  if (c < 0) return r.fail_syntax_at_next("EOF while parsing an object");
  return r.fail_syntax_at_next("expected value");
}

bool read_unit_variant(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  int c = r.peek();
  if (c < 0) return r.fail_syntax_at_next("EOF while parsing a value");
  if (c == '"') {
    std::string_view name;
    if (!r.read_string_view(name)) return false;
    return match_variant(r, names, name, index);
  }
  if (c != '{') return r.fail_syntax_at_next("expected value");
  if (!r.enter()) return false;
  r.bump();
  if (!open_variant_object(r, names, index) || !r.read_unit("unit")) return false;
  return close_variant_object(r);
}

bool TimestampCodec::read(Reader& r, time::Instant& v) {
  std::string_view text;
  if (!r.read_string_view(text, "an RFC 3339 formatted date and time string")) return false;
  auto parsed = time::parse_rfc3339(text);
  if (!parsed) return r.fail_data(parsed.error().message());
  v = *parsed;
  return true;
}

void TimestampCodec::write(Writer& w, const time::Instant& v) {
  std::string text;
  time::append_rfc3339(text, v);
  w.string(text);
}

bool ObjectCodec::read(Reader& r, Value& v) {
  if (!r.begin_object("a map")) return false;
  v = Value::object();
  auto& obj = v.get_ref<Value::object_t&>();
  return r.read_members([&](std::string key) {
    Value item;
    if (!r.read_value(item)) return false;
    obj.insert_or_assign(std::move(key), std::move(item));
    return true;
  });
}

}  // namespace vq::json
