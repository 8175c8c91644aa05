#include "schema/events/kinds.hpp"

#include <array>

#include "schema/events/tables.hpp"

namespace vq::schema {
namespace {

using events::Record;

template <std::size_t I>
using Alternative = std::variant_alternative_t<I, EventKind::Variant>;

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> kind_names(std::index_sequence<I...>) {
  return {Record<Alternative<I>>::kind...};
}

constexpr auto kKindNames = kind_names(std::make_index_sequence<EventKind::kNamedCount>{});

// The tagged form of a named kind, or nothing for the custom kind.
std::optional<json::Value> named_tagged(const EventKind::Variant& value) {
  return std::visit(
      [](const auto& data) -> std::optional<json::Value> {
        using R = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<R, RawKind>) {
          return std::nullopt;
        } else {
          json::Value out = json::Value::object();
          out["data"] = events::write_record(data);
          out["kind"] = std::string(Record<R>::kind);
          return out;
        }
      },
      value);
}

constexpr std::string_view kCustomNotSerializable =
    "the enum variant EventKind::Custom cannot be serialized";

}  // namespace

std::string_view EventKind::name_at(std::size_t index) {
  return index < kKindNames.size() ? kKindNames[index] : std::string_view();
}

json::Value EventKind::to_json_object() const {
  if (const RawKind* raw = get_if<RawKind>()) {
    json::Value out = json::Value::object();
    out["data"] = raw->data;
    out["kind"] = raw->kind;
    return out;
  }
  return *named_tagged(value_);
}

std::string EventKind::kind_name() const {
  if (const RawKind* raw = get_if<RawKind>()) return raw->kind;
  return std::string(kKindNames[value_.index()]);
}

Result<json::Value> EventKind::serialize_value() const {
  std::optional<json::Value> tagged = named_tagged(value_);
  if (!tagged) return Error(std::string(kCustomNotSerializable));
  return std::move(*tagged);
}

Result<void> EventKind::serialize_flat(json::Value& object) const {
  std::optional<json::Value> tagged = named_tagged(value_);
  if (!tagged) return Error(std::string(kCustomNotSerializable));
  for (auto& [key, value] : tagged->get_ref<json::Value::object_t&>()) {
    object[key] = std::move(value);
  }
  return {};
}

}  // namespace vq::schema
