// The typed record reader and writer.
//
// A record is declared once, as a table of fields in declaration order; the table drives the
// reader of its object form ({"key": value, ...} in any order) and its array form (the values
// in declaration order), and the writer of its object form in declaration order.
//
//   struct Base { std::uint64_t seq = 0; std::string hash; };
//   const json::Record<Base>& base_record() {
//     static const json::Field<Base> fields[] = {
//         json::field<&Base::seq>("seq"),
//         json::field<&Base::hash>("hash"),
//     };
//     static const json::Record<Base> record("Base", fields);
//     return record;
//   }
//
// Reading rules: keys match field names exactly after their escapes are decoded; a field given
// twice fails at its second key with "duplicate field `x`"; other keys are skipped with their
// values (or refused with "unknown field" for records that say so); after "}" the first
// required field not given fails with "missing field `x`"; a short array fails with "invalid
// length n, expected struct X with N elements" and a long one with "trailing characters".
// Fields not given keep the value the record was constructed with (its default).
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/record.hpp"

namespace vq::time {
struct Instant;
}

namespace vq::json {

// Required: must be given. Defaulted: takes the record's default when absent. Optional: the
// same, for optional values (whose codec reads null as none).
enum class Presence { Required, Defaulted, Optional };

// Always: the writer always writes the member. OmitEmpty: it leaves the member out when the
// value is empty (an absent optional, an empty list, map or object, a null value).
enum class WriteRule { Always, OmitEmpty };

template <class T>
struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
  bool (*read)(Reader&, T&) = nullptr;
  void (*write)(Writer&, const T&) = nullptr;  // null for records that are only read
  bool (*omit)(const T&) = nullptr;            // when it answers true the member is left out
};

// The texts that messages use about records and variants.
using record::one_of;
using record::unknown_field_message;
using record::unknown_variant_message;

// The non-template part of a record: its name, field names and the texts of its messages.
class RecordShape {
 public:
  RecordShape(std::string_view name, std::vector<std::string_view> field_names,
              std::vector<bool> required, bool deny_unknown, std::size_t min_elements = 0);

  std::string_view name() const { return name_; }
  // "struct Name" (invalid type) and "struct Name with N elements" (invalid length).
  const std::string& expecting() const { return expecting_; }
  const std::string& length_name() const { return length_name_; }
  std::size_t size() const { return names_.size(); }
  bool required(std::size_t i) const { return required_[i]; }
  bool deny_unknown() const { return deny_unknown_; }
  // How many elements the array form needs at least, optional fields among them included.
  std::size_t min_elements() const { return min_elements_; }
  std::string_view field_name(std::size_t i) const { return names_[i]; }
  // The field index of a decoded key, or size() for a key that names no field.
  std::size_t index_of(std::string_view key) const;
  std::span<const std::string_view> names() const { return names_; }

 private:
  std::string_view name_;
  std::vector<std::string_view> names_;
  std::vector<bool> required_;
  bool deny_unknown_;
  std::size_t min_elements_;
  std::string expecting_;
  std::string length_name_;
};

template <class T>
class Record {
 public:
  static constexpr std::size_t kMaxFields = 128;

  // `fields` must outlive the record (a static array, usually). With `deny_unknown` a key that
  // names no field fails with "unknown field `x`, expected ...". An array shorter than
  // `min_elements` fails even where the missing fields are optional (an optional value that
  // may be absent from an object but must stand in the array, if only as null).
  Record(std::string_view name, std::span<const Field<T>> fields, bool deny_unknown = false,
         std::size_t min_elements = 0)
      : fields_(fields),
        shape_(name, names_of(fields), required_of(fields), deny_unknown, min_elements) {
    assert(fields.size() <= kMaxFields);
  }

  std::span<const Field<T>> fields() const { return fields_; }
  const RecordShape& shape() const { return shape_; }

 private:
  static std::vector<std::string_view> names_of(std::span<const Field<T>> fields) {
    std::vector<std::string_view> v;
    for (const auto& f : fields) v.push_back(f.name);
    return v;
  }
  static std::vector<bool> required_of(std::span<const Field<T>> fields) {
    std::vector<bool> v;
    for (const auto& f : fields) v.push_back(f.presence == Presence::Required);
    return v;
  }

  std::span<const Field<T>> fields_;
  RecordShape shape_;
};

// Reads a record at the reader's position into `out` (which holds the defaults).
template <class T>
bool read_record(Reader& r, const Record<T>& record, T& out) {
  const RecordShape& shape = record.shape();
  const auto fields = record.fields();
  int c = r.peek();
  if (c < 0) return r.fail_syntax_at_next("EOF while parsing a value");
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    record::SeenFields<Record<T>::kMaxFields> seen;
    bool first = true;
    while (true) {
      bool has = false;
      std::string_view key;
      if (!r.next_key(first, key, has)) return false;
      if (!has) break;
      std::size_t i = shape.index_of(key);
      if (i == shape.size()) {
        if (shape.deny_unknown())
          return r.fail_in_object(record::unknown_field_message(key, shape.names()));
        if (!r.object_colon() || !r.skip_value()) return false;
        continue;
      }
      if (!seen.mark(i)) return r.fail_in_object(record::duplicate_field(shape.field_name(i)));
      if (!r.object_colon() || !fields[i].read(r, out)) return false;
    }
    const std::size_t missing =
        seen.first_missing(shape.size(), [&](std::size_t i) { return shape.required(i); });
    if (missing < shape.size()) {
      return r.fail_in_object(record::missing_field(shape.field_name(missing)));
    }
    return r.end_object();
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      bool has = false;
      if (!r.next_element(first, has)) return false;
      if (has) {
        if (!fields[i].read(r, out)) return false;
      } else if (shape.required(i) || i < shape.min_elements()) {
        return r.fail_in_array(record::invalid_length(i, shape.length_name()));
      }
    }
    return r.end_array();
  }
  return r.invalid_type(shape.expecting());
}

// Writes the record's object form, members in declaration order.
template <class T>
void write_record(Writer& w, const Record<T>& record, const T& value) {
  w.begin_object();
  for (const auto& f : record.fields()) {
    if (!f.write) continue;
    if (f.omit && f.omit(value)) continue;
    w.key(f.name);
    f.write(w, value);
  }
  w.end_object();
}

// ---- codecs: how a value of a C++ type is read and written

template <class V>
struct Codec;

// A record type exposes its table as `static const json::Record<T>& json_record()`.
template <class T>
concept HasRecord = requires {
  { T::json_record() } -> std::same_as<const Record<T>&>;
};

// An enumeration of unit variants: specialise EnumNames with the names in the order of the
// enumerators (0, 1, ...); the JSON form is the name as a string, or {"name": null} on read.
template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names = {...};

// ---- variants: a bare name in a string, or an object with exactly one member named after the
// variant. Names match byte for byte after escapes are decoded.

// The index of `name` in `names`, or none.
std::optional<std::size_t> variant_index(std::span<const std::string_view> names,
                                         std::string_view name);
// Matches a name just read, failing with "unknown variant `{}`, expected ..." at its last byte.
bool match_variant(Reader& r, std::span<const std::string_view> names, std::string_view name,
                   std::size_t& index);
// After the "{" of a one-member variant object was taken (its depth unit spent): reads the key,
// matches it and takes the ":". An empty object fails "expected value", a key that is no string
// "key must be a string", the end of the text "EOF while parsing an object".
bool open_variant_object(Reader& r, std::span<const std::string_view> names, std::size_t& index);
// After the member's value: takes the closing "}" and gives the depth unit back. A second
// member or any other character fails "expected value" at that character, the end of the text
// "EOF while parsing an object".
bool close_variant_object(Reader& r);
// Reads a unit variant: a string naming one of `names`, or {"name": null} (any other member
// value fails "invalid type: {}, expected unit"). Other values fail with "expected value".
bool read_unit_variant(Reader& r, std::span<const std::string_view> names, std::size_t& index);

// The fixed-width integers, named in their messages as record::integer_name gives.
template <std::unsigned_integral U>
struct UnsignedCodec {
  static bool read(Reader& r, U& v) {
    std::uint64_t n = 0;
    if (!r.read_unsigned(n, std::numeric_limits<U>::max(), record::integer_name<U>())) {
      return false;
    }
    v = static_cast<U>(n);
    return true;
  }
  static void write(Writer& w, U v) { w.u64(v); }
  static bool empty(U) { return false; }
};

template <std::signed_integral S>
struct SignedCodec {
  static bool read(Reader& r, S& v) {
    std::int64_t n = 0;
    if (!r.read_signed(n, std::numeric_limits<S>::min(), std::numeric_limits<S>::max(),
                       record::integer_name<S>())) {
      return false;
    }
    v = static_cast<S>(n);
    return true;
  }
  static void write(Writer& w, S v) { w.i64(v); }
  static bool empty(S) { return false; }
};

template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t> {};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t> {};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) { return r.read_f64(v, "f64"); }
  static void write(Writer& w, double v) { w.f64(v); }
  static bool empty(double) { return false; }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v, "a boolean"); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool empty(bool) { return false; }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v, "a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

// Any JSON value, kept as read.
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& v) { return r.read_value(v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static bool empty(const Value& v) { return is_empty(v); }
};

// An RFC 3339 date-time: read with any offset (also a blank or "t" between date and time, or
// "UTC"), held in UTC; written in UTC with "Z" and a fraction of 3, 6 or 9 digits (none at 0 ns). A
// value that is no string fails "invalid type: {}, expected an RFC 3339 formatted date and time
// string", a string that does not parse with the date-time parser's message.
struct TimestampCodec {
  static bool read(Reader& r, time::Instant& v);
  static void write(Writer& w, const time::Instant& v);
  static bool empty(const time::Instant&) { return false; }
};

// A JSON value that must be an object ("a map"); its members are free values.
struct ObjectCodec {
  static bool read(Reader& r, Value& v);
  static void write(Writer& w, const Value& v) { w.value(v); }
  static bool empty(const Value& v) { return is_empty(v); }
};

// None for null, else the value as codec C reads it.
template <class V, class C = Codec<V>>
struct OptionalCodec {
  static bool read(Reader& r, std::optional<V>& v) {
    bool is_null = false;
    if (!r.take_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    V inner{};
    if (!C::read(r, inner)) return false;
    v = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<V>& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool empty(const std::optional<V>& v) { return !v.has_value(); }
};

template <class V>
struct Codec<std::optional<V>> : OptionalCodec<V> {};

template <class V>
struct Codec<std::vector<V>> {
  static bool read(Reader& r, std::vector<V>& v) {
    if (!r.begin_array("a sequence")) return false;
    v.clear();
    return r.read_elements([&] {
      V item{};
      if (!Codec<V>::read(r, item)) return false;
      v.push_back(std::move(item));
      return true;
    });
  }
  static void write(Writer& w, const std::vector<V>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<V>::write(w, item);
    w.end_array();
  }
  static bool empty(const std::vector<V>& v) { return v.empty(); }
};

// A map from text to values: an object; a repeated key keeps its later value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static bool read(Reader& r, std::map<std::string, V>& m) {
    if (!r.begin_object("a map")) return false;
    m.clear();
    return r.read_members([&](std::string key) {
      V item{};
      if (!Codec<V>::read(r, item)) return false;
      m.insert_or_assign(std::move(key), std::move(item));
      return true;
    });
  }
  static void write(Writer& w, const std::map<std::string, V>& m) {
    w.begin_object();
    for (const auto& [k, item] : m) {
      w.key(k);
      Codec<V>::write(w, item);
    }
    w.end_object();
  }
  static bool empty(const std::map<std::string, V>& m) { return m.empty(); }
};

template <HasRecord T>
struct Codec<T> {
  static bool read(Reader& r, T& v) { return read_record(r, T::json_record(), v); }
  static void write(Writer& w, const T& v) { write_record(w, T::json_record(), v); }
  static bool empty(const T&) { return false; }
};

template <class E>
requires std::is_enum_v<E> && requires {
  EnumNames<E>::names;
}
struct Codec<E> {
  static bool read(Reader& r, E& v) {
    std::size_t i = 0;
    if (!read_unit_variant(r, EnumNames<E>::names, i)) return false;
    v = static_cast<E>(i);
    return true;
  }
  static void write(Writer& w, E v) { w.string(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
  static bool empty(E) { return false; }
};

// ---- field declaration from a member pointer

// A field stored in member M, read and written by codec C (by default the member type's).
template <auto M, class C = Codec<record::MemberOf<M>>>
constexpr Field<record::RecordOf<M>> field(std::string_view name,
                                           Presence presence = Presence::Required,
                                           WriteRule rule = WriteRule::Always) {
  using T = record::RecordOf<M>;
  Field<T> f;
  f.name = name;
  f.presence = presence;
  f.read = [](Reader& r, T& t) { return C::read(r, t.*M); };
  f.write = [](Writer& w, const T& t) { C::write(w, t.*M); };
  if (rule == WriteRule::OmitEmpty) f.omit = [](const T& t) { return C::empty(t.*M); };
  return f;
}

// ---- whole documents

// Reads exactly one record from `input`, with only white space after it.
template <class T>
Result<T> read_json(std::string_view input, const Record<T>& record, Input kind = Input::Text) {
  Reader r(input, kind);
  T out{};
  if (!read_record(r, record, out) || !r.finish()) return r.take_error().to_error();
  return out;
}

template <HasRecord T>
Result<T> read_json(std::string_view input, Input kind = Input::Text) {
  return read_json(input, T::json_record(), kind);
}

template <class T>
std::string to_json(const Record<T>& record, const T& value,
                    Writer::Style style = Writer::Style::Compact) {
  std::string out;
  Writer w(out, style);
  write_record(w, record, value);
  return out;
}

}  // namespace vq::json
