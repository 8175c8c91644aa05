// A data record declared once, as a table of fields, drives both its writer (to a JSON object
// value) and its reader (from a JSON value). Each field's C++ type picks its JSON codec:
// texts, booleans, fixed-width integers, lists, line ranges, the small enumerations, free JSON
// values, and std::optional of those (absent or null read as absent).
//
// How a field is present is said where it is declared:
//   required  the key must be there (a free JSON value then also takes null);
//   optional  a std::optional written as null when absent;
//   defaulted may be missing and then keeps the record's default; always written;
//   omitted   may be missing; left out of the object when absent or empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/record.hpp"
#include "schema/events/enums.hpp"
#include "schema/events/kinds.hpp"

namespace vq::schema::events {

inline Error invalid_type(const json::Value& found, std::string_view expected) {
  return Error(record::invalid_type(json::describe(found), expected));
}

template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static json::Value write(const std::string& v) { return v; }
  static Result<void> read(const json::Value& v, bool, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static json::Value write(bool v) { return v; }
  static Result<void> read(const json::Value& v, bool, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static json::Value write(T v) { return v; }
  static Result<void> read(const json::Value& v, bool, T& out) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (!std::in_range<T>(n)) return out_of_range(std::to_string(n));
      out = static_cast<T>(n);
      return {};
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (!std::in_range<T>(n)) return out_of_range(std::to_string(n));
      out = static_cast<T>(n);
      return {};
    }
    return invalid_type(v, record::integer_name<T>());
  }

 private:
  static Error out_of_range(const std::string& n) {
    return Error(record::invalid_value(record::integer(n), record::integer_name<T>()));
  }
};

template <>
struct Codec<json::Value> {
  static json::Value write(const json::Value& v) { return v; }
  static Result<void> read(const json::Value& v, bool, json::Value& out) {
    out = v;
    return {};
  }
};

template <>
struct Codec<LineRange> {
  static json::Value write(const LineRange& r) { return json::Value::array({r.first, r.last}); }
  static Result<void> read(const json::Value& v, bool held_back, LineRange& out) {
    if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
    const std::size_t n = v.size();
    // Elements are read in order, so a bad first element is reported before a short array.
    if (n == 0) return short_tuple(n);
    VQ_TRY(Codec<std::uint32_t>::read(v[0], held_back, out.first));
    if (n == 1) return short_tuple(n);
    VQ_TRY(Codec<std::uint32_t>::read(v[1], held_back, out.last));
    if (n > 2) {
      return Error(
          "invalid length " + std::to_string(n) +
          (held_back ? ", expected 2 elements in sequence" : ", expected fewer elements in array"));
    }
    return {};
  }

 private:
  static Error short_tuple(std::size_t n) {
    return Error("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
  }
};

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static json::Value write(E v) { return to_value(v); }
  static Result<void> read(const json::Value& v, bool held_back, E& out) {
    VQ_ASSIGN(out, read_enum<E>(v, held_back));
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static json::Value write(const std::vector<T>& list) {
    json::Value out = json::Value::array();
    for (const T& item : list) out.push_back(Codec<T>::write(item));
    return out;
  }
  static Result<void> read(const json::Value& v, bool held_back, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const json::Value& item : v) {
      T element{};
      VQ_TRY(Codec<T>::read(item, held_back, element));
      out.push_back(std::move(element));
    }
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static json::Value write(const std::optional<T>& v) {
    return v ? Codec<T>::write(*v) : json::Value(nullptr);
  }
  static Result<void> read(const json::Value& v, bool held_back, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    VQ_TRY(Codec<T>::read(v, held_back, value));
    out = std::move(value);
    return {};
  }
};

// One field of record R, type-erased so a record's fields fit in one array.
template <class R>
struct Field {
  std::string_view name;
  bool required = false;
  bool omit_when_empty = false;
  json::Value (*write)(const R&) = nullptr;
  bool (*is_empty)(const R&) = nullptr;
  Result<void> (*read)(R&, const json::Value&, bool held_back) = nullptr;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <auto M>
constexpr Field<record::RecordOf<M>> make_field(std::string_view name, bool required, bool omit) {
  using R = record::RecordOf<M>;
  using T = record::MemberOf<M>;
  Field<R> f;
  f.name = name;
  f.required = required;
  f.omit_when_empty = omit;
  f.write = [](const R& r) { return Codec<T>::write(r.*M); };
  f.is_empty = [](const R& r) {
    if constexpr (IsOptional<T>::value) {
      return !(r.*M).has_value();
    } else if constexpr (IsVector<T>::value) {
      return (r.*M).empty();
    } else {
      return false;
    }
  };
  f.read = [](R& r, const json::Value& v, bool held_back) {
    return Codec<T>::read(v, held_back, r.*M);
  };
  return f;
}

template <auto M>
constexpr Field<record::RecordOf<M>> required(std::string_view name) {
  return make_field<M>(name, true, false);
}
template <auto M>
constexpr Field<record::RecordOf<M>> optional(std::string_view name) {
  static_assert(IsOptional<record::MemberOf<M>>::value, "an optional field is a std::optional");
  return make_field<M>(name, false, false);
}
template <auto M>
constexpr Field<record::RecordOf<M>> defaulted(std::string_view name) {
  return make_field<M>(name, false, false);
}
template <auto M>
constexpr Field<record::RecordOf<M>> omitted(std::string_view name) {
  static_assert(IsOptional<record::MemberOf<M>>::value || IsVector<record::MemberOf<M>>::value,
                "only an optional or a list can be left out");
  return make_field<M>(name, false, true);
}

// Specialised once per record (tables.hpp): its kind name, variant name and fields.
template <class R>
struct Record;

template <class R>
json::Value write_record(const R& record) {
  json::Value out = json::Value::object();
  for (const Field<R>& f : Record<R>::fields) {
    if (f.omit_when_empty && f.is_empty(record)) continue;
    out[std::string(f.name)] = f.write(record);
  }
  return out;
}

// Keys are matched exactly and unknown ones skipped; the first value that does not fit ends the
// reading; missing required fields are reported in declaration order once every key was seen.
template <class R>
Result<R> read_record(const json::Value& data, bool held_back) {
  if (!data.is_object()) {
    std::string expected = "struct variant EventKind::";
    expected.append(Record<R>::variant);
    return invalid_type(data, expected);
  }
  constexpr const auto& fields = Record<R>::fields;
  R out{};
  record::SeenFields<fields.size()> seen;
  for (const auto& [key, value] : data.get_ref<const json::Value::object_t&>()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (!seen.mark(i)) return Error(record::duplicate_field(key));
      VQ_TRY(fields[i].read(out, value, held_back));
      break;
    }
  }
  const std::size_t missing =
      seen.first_missing(fields.size(), [&](std::size_t i) { return fields[i].required; });
  if (missing < fields.size()) return Error(record::missing_field(fields[missing].name));
  return out;
}

}  // namespace vq::schema::events
