#include "base/record.hpp"

namespace vq::record {

std::string integer(std::string_view digits) {
  std::string out = "integer `";
  out += digits;
  out += '`';
  return out;
}

std::string integer(std::uint64_t n) {
  return integer(std::to_string(n));
}

std::string integer(std::int64_t n) {
  return integer(std::to_string(n));
}

namespace {

std::string mismatch(std::string_view what, std::string_view found, std::string_view expected) {
  std::string out(what);
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string about_field(std::string_view what, std::string_view name) {
  std::string out(what);
  out += name;
  out += '`';
  return out;
}

std::string unknown(std::string_view what, std::string_view name,
                    std::span<const std::string_view> names, std::string_view none) {
  std::string out = about_field(what, name);
  out += ", ";
  if (names.empty()) return out += none;
  return out += "expected " + one_of(names);
}

}  // namespace

std::string invalid_type(std::string_view found, std::string_view expected) {
  return mismatch("invalid type: ", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return mismatch("invalid value: ", found, expected);
}

std::string missing_field(std::string_view name) {
  return about_field("missing field `", name);
}

std::string duplicate_field(std::string_view name) {
  return about_field("duplicate field `", name);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
  return unknown("unknown field `", key, names, "there are no fields");
}

std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> names) {
  return unknown("unknown variant `", name, names, "there are no variants");
}

std::string struct_name(std::string_view name) {
  return "struct " + std::string(name);
}

std::string struct_length_name(std::string_view name, std::size_t field_count) {
  return struct_name(name) + " with " + std::to_string(field_count) +
         (field_count == 1 ? " element" : " elements");
}

}  // namespace vq::record
