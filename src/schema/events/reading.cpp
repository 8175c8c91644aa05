// Reading event kinds from JSON values. Nothing that names a kind is lost: a name outside the
// 43, or data that do not fit the named kind's record, give the custom kind with the name and
// the data exactly as received.
#include <array>

#include "base/json/json_record.hpp"
#include "base/record.hpp"

#include "schema/events/fields.hpp"
#include "schema/events/kinds.hpp"
#include "schema/events/tables.hpp"

namespace vq::schema {
namespace {

using DataReader = Result<EventKind> (*)(const json::Value&, bool held_back);

template <std::size_t I>
Result<EventKind> read_alternative(const json::Value& data, bool held_back) {
  using R = std::variant_alternative_t<I, EventKind::Variant>;
  VQ_ASSIGN(R record, events::read_record<R>(data, held_back));
  return EventKind(std::move(record));
}

template <std::size_t... I>
constexpr std::array<DataReader, sizeof...(I)> data_readers(std::index_sequence<I...>) {
  return {&read_alternative<I>...};
}

constexpr auto kDataReaders = data_readers(std::make_index_sequence<EventKind::kNamedCount>{});

Error invalid_length(std::size_t n, std::string_view expected) {
  return Error(record::invalid_length(n, expected));
}

Result<std::string> read_kind_text(const json::Value& value) {
  if (!value.is_string()) return events::invalid_type(value, "a string");
  return value.get<std::string>();
}

}  // namespace

Result<RawKind> RawKind::from_value(const json::Value& value) {
  if (value.is_object()) {
    auto kind = value.find("kind");
    if (kind == value.end()) return Error(record::missing_field("kind"));
    VQ_ASSIGN(std::string name, read_kind_text(*kind));
    auto data = value.find("data");
    return RawKind{std::move(name), data == value.end() ? json::Value() : *data};
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n == 0) return invalid_length(0, "struct RawKind with 2 elements");
    VQ_ASSIGN(std::string name, read_kind_text(value[0]));
    if (n > 2) return invalid_length(n, "fewer elements in array");
    return RawKind{std::move(name), n == 2 ? value[1] : json::Value()};
  }
  return events::invalid_type(value, "struct RawKind");
}

Result<std::size_t> EventKind::variant_from_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNamedCount; ++i) {
    if (name_at(i) == name) return i;
  }
  std::array<std::string_view, kNamedCount> names;
  for (std::size_t i = 0; i < kNamedCount; ++i) names[i] = name_at(i);
  return Error(json::unknown_variant_message(name, names));
}

Result<EventKind> EventKind::data_from(std::size_t index, const json::Value& data, bool held_back) {
  if (index >= kNamedCount) return Error("no named event kind at index " + std::to_string(index));
  return kDataReaders[index](data, held_back);
}

Result<EventKind> EventKind::data_from_json(std::size_t index, const json::Value& data) {
  return data_from(index, data, false);
}

Result<EventKind> EventKind::data_from_buf(std::size_t index, const json::Value& data) {
  return data_from(index, data, true);
}

Result<EventKind> EventKind::visit_tagged_map(const json::Value& object) {
  const json::Value* data = nullptr;
  std::optional<std::size_t> index;
  bool data_first = false;
  for (const auto& [key, value] : object.get_ref<const json::Value::object_t&>()) {
    if (key == "kind") {
      if (index) return Error(record::duplicate_field("kind"));
      VQ_ASSIGN(std::string name, read_kind_text(value));
      VQ_ASSIGN(index, variant_from_kind(name));
    } else if (key == "data") {
      if (data) return Error(record::duplicate_field("data"));
      data = &value;
      data_first = !index;
    }
  }
  if (!index) return Error(record::missing_field("kind"));
  if (!data) return Error(record::missing_field("data"));
  // Data met before its kind had to be held back until the kind was known.
  return data_from(*index, *data, data_first);
}

Result<EventKind> EventKind::from_value(const json::Value& value) {
  if (value.is_object()) return visit_tagged_map(value);
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n == 0) return invalid_length(0, "tuple variant of 2 elements");
    VQ_ASSIGN(std::string name, read_kind_text(value[0]));
    VQ_ASSIGN(std::size_t index, variant_from_kind(name));
    if (n == 1) return invalid_length(1, "tuple variant of 2 elements");
    if (n > 2) return invalid_length(n, "fewer elements in array");
    return data_from_json(index, value[1]);
  }
  return events::invalid_type(value, "adjacently tagged enum EventKind");
}

Result<EventKind> EventKind::from_json_or_custom(json::Value value) {
  VQ_ASSIGN(RawKind raw, RawKind::from_value(value));
  Result<EventKind> typed = from_value(value);
  if (typed.ok()) return std::move(typed).value();
  // The typed failure says nothing the custom kind does not keep.
  return EventKind(std::move(raw));
}

}  // namespace vq::schema
