#include "base/toml/toml_record.hpp"

namespace vq::toml::fields {

Names names_of(std::string_view record_name, std::size_t field_count) {
  Names n;
  n.expecting = record::struct_name(record_name);
  n.length_name = record::struct_length_name(record_name, field_count);
  return n;
}

Error refuse(const toml::Value& value, std::string_view wanted) {
  auto numbers = toml::check_numbers(value);
  if (!numbers.ok()) return std::move(numbers).error();
  return toml::invalid_type(value, wanted);
}

Result<std::vector<std::string>> read_text_list(const toml::Value& value) {
  if (!value.is_array()) return refuse(value, "a sequence");
  std::vector<std::string> out;
  for (const toml::Value& e : value.array()) {
    VQ_ASSIGN(std::string s, toml::read_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::size_t> read_enum(const toml::Value& value, std::span<const std::string_view> names) {
  VQ_TRY(toml::check_numbers(value));
  return toml::read_unit_enum(value, names);
}

}  // namespace vq::toml::fields
