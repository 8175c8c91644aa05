// Reading TOML values into records: one table of fields per record drives the
// table form (keys in ascending byte order, unknown keys passed over), the array form (fields
// by position) and the date-time form (a table with one key that names no field). Every
// failure is an Error carrying a toml::Fault at the innermost value concerned.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/toml/toml.hpp"

namespace vq::toml::fields {

template <class T>
struct Field {
  std::string_view name;
  bool required = false;
  Result<void> (*read)(const toml::Value&, T&) = nullptr;
};

// How a record is named in messages: "struct {name}" and "struct {name} with N elements".
struct Names {
  std::string expecting;
  std::string length_name;
};
Names names_of(std::string_view record_name, std::size_t field_count);

// A value that is refused as a whole: its number-range fault if it has one, else "invalid
// type: {found}, expected {wanted}".
Error refuse(const toml::Value& value, std::string_view wanted);

// The fields of a table, keys in ascending byte order; then the first required field that is
// absent fails with "missing field `{}`" at `span` (the table's, or a date-time's). The table
// of fields is a fixed array, so the record of which were given is sized by it.
template <class T, std::size_t N>
Result<void> read_table(const toml::Table& table, toml::Span span, const Field<T> (&fields)[N],
                        T& out) {
  record::SeenFields<N> seen;
  for (const toml::Entry* e : table.sorted()) {
    std::size_t i = 0;
    while (i < N && fields[i].name != e->key) ++i;
    if (i == N) {
      VQ_TRY(toml::check_numbers(e->value));
      continue;
    }
    seen.mark(i);
    VQ_TRY(fields[i].read(e->value, out));
  }
  const std::size_t missing =
      seen.first_missing(N, [&](std::size_t i) { return fields[i].required; });
  if (missing < N) return toml::missing_field(span, fields[missing].name);
  return ok();
}

// As `read_table`, for formats read strictly: a key that names no field fails at once with
// "unknown field `{}`, expected {}" at the key, the field names listed in declaration order.
template <class T, std::size_t N>
Result<void> read_table_strict(const toml::Table& table, toml::Span span,
                               const Field<T> (&fields)[N], T& out) {
  for (const toml::Entry* e : table.sorted()) {
    std::size_t i = 0;
    while (i < N && fields[i].name != e->key) ++i;
    if (i == N) {
      std::string_view names[N];
      for (std::size_t j = 0; j < N; ++j) names[j] = fields[j].name;
      return toml::unknown_field(e->key_span, e->key, names);
    }
  }
  return read_table(table, span, fields, out);
}

// The fields by position; a required field without its element fails with "invalid length
// {present}, expected {length_name}" at the array. Elements after the last field are ignored.
template <class T>
Result<void> read_array(const toml::Value& value, std::span<const Field<T>> fields,
                        std::string_view length_name, T& out) {
  const toml::Array& a = value.array();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < a.size()) {
      VQ_TRY(fields[i].read(a[i], out));
    } else if (fields[i].required) {
      return toml::invalid_length(value.span(), a.size(), length_name);
    }
  }
  for (std::size_t i = fields.size(); i < a.size(); ++i) VQ_TRY(toml::check_numbers(a[i]));
  return ok();
}

// A record in any of its TOML forms; `out` holds the defaults.
template <class T, std::size_t N>
Result<void> read_record(const toml::Value& value, const Field<T> (&fields)[N], const Names& names,
                         T& out) {
  if (value.is_table()) return read_table(value.table(), value.span(), fields, out);
  if (value.is_array()) return read_array<T>(value, fields, names.length_name, out);
  if (value.is_datetime()) return read_table(toml::Table{}, value.span(), fields, out);
  return refuse(value, names.expecting);
}

// Field readers by kind; each stores into the member M.
template <auto M, class T>
Result<void> assign(Result<T> r, auto& out) {
  if (!r.ok()) return std::move(r).error();
  out.*M = std::move(r).value();
  return ok();
}

template <class R, auto M>
Result<void> text(const toml::Value& v, R& out) {
  return assign<M>(toml::read_string(v), out);
}
template <class R, auto M>
Result<void> boolean(const toml::Value& v, R& out) {
  return assign<M>(toml::read_bool(v), out);
}
template <class R, auto M>
Result<void> u32(const toml::Value& v, R& out) {
  return assign<M>(toml::read_u32(v), out);
}
template <class R, auto M>
Result<void> u64(const toml::Value& v, R& out) {
  return assign<M>(toml::read_u64(v), out);
}

// A list of texts: an array, its elements read in order.
Result<std::vector<std::string>> read_text_list(const toml::Value& value);

// An enumeration without data (the number-range fault of the value first).
Result<std::size_t> read_enum(const toml::Value& value, std::span<const std::string_view> names);

}  // namespace vq::toml::fields
