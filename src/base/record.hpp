// What the table-driven record readers (JSON text, JSON values, TOML) share: the names of the
// fixed-width integers, the texts of their messages and the tracking of the fields a record
// was given.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vq::record {

// The name of an integer type in messages: "u16", "u32", "u64", "i32", "i64".
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "u16";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "i32";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "i64";
  } else {
    static_assert(!sizeof(T), "records hold u16, u32, u64, i32 and i64 integers only");
  }
}

// "integer `{digits}`", how an integer is named in a type or value error.
std::string integer(std::string_view digits);
std::string integer(std::uint64_t n);
std::string integer(std::int64_t n);

// "invalid type: {found}, expected {expected}" and "invalid value: ...".
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
// "missing field `{name}`", "duplicate field `{name}`".
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "invalid length {count}, expected {expected}".
std::string invalid_length(std::size_t count, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "unknown field `{key}`, expected ..." ("there are no fields" for none); likewise variants.
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

// How a record is named in an invalid type ("struct {name}") and an invalid length
// ("struct {name} with N elements").
std::string struct_name(std::string_view name);
std::string struct_length_name(std::string_view name, std::size_t field_count);

// The record and member type of a member pointer, for field declarations.
template <class P>
struct MemberTraits;
template <class R, class V>
struct MemberTraits<V R::*> {
  using Record = R;
  using Value = V;
};
template <auto M>
using RecordOf = typename MemberTraits<decltype(M)>::Record;
template <auto M>
using MemberOf = typename MemberTraits<decltype(M)>::Value;

// The fields of one record given so far, by their index in the record's table; sized by the
// table, so a field index past its end cannot be tracked by accident.
template <std::size_t N>
class SeenFields {
 public:
  // Marks field `i`; false when it was given before.
  bool mark(std::size_t i) {
    if (bits_[i]) return false;
    bits_[i] = true;
    return true;
  }
  bool has(std::size_t i) const { return bits_[i]; }
  // The first of the first `count` fields that `required(i)` says must be given and that was
  // not; `count` when every one was.
  template <class Required>
  std::size_t first_missing(std::size_t count, Required&& required) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (!bits_[i] && required(i)) return i;
    }
    return count;
  }

 private:
  std::bitset<N> bits_;
};

}  // namespace vq::record
