#include "schema/events/enums.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"
#include "base/record.hpp"

namespace vq::schema {
namespace {

template <class E>
struct EnumInfo;

template <>
struct EnumInfo<Actor> {
  static constexpr std::array<std::string_view, 3> names = {"human", "agent", "system"};
};
template <>
struct EnumInfo<ToolCategory> {
  static constexpr std::array<std::string_view, 3> names = {"work", "host", "unknown"};
  static constexpr std::optional<ToolCategory> catch_all = std::nullopt;
};
template <>
struct EnumInfo<EditorAction> {
  static constexpr std::array<std::string_view, 3> names = {"open", "close", "other"};
  static constexpr std::optional<EditorAction> catch_all = EditorAction::Other;
};
template <>
struct EnumInfo<CheckKind> {
  static constexpr std::array<std::string_view, 5> names = {"lint", "typecheck", "build", "format",
                                                            "other"};
  static constexpr std::optional<CheckKind> catch_all = CheckKind::Other;
};
template <>
struct EnumInfo<HealthStatus> {
  static constexpr auto& names = json::EnumNames<HealthStatus>::names;
  static constexpr std::optional<HealthStatus> catch_all = std::nullopt;
};
template <>
struct EnumInfo<FsOp> {
  static constexpr std::array<std::string_view, 4> names = {"create", "modify", "delete", "rename"};
  static constexpr std::optional<FsOp> catch_all = std::nullopt;
};

template <class E>
std::string_view name_of(E value) {
  return EnumInfo<E>::names[static_cast<std::size_t>(value)];
}

}  // namespace

#define VQ_SCHEMA_ENUM_NAMES(E)      \
  std::string_view name(E value) {   \
    return name_of(value);           \
  }                                  \
  json::Value to_value(E value) {    \
    return std::string(name(value)); \
  }

VQ_SCHEMA_ENUM_NAMES(Actor)
VQ_SCHEMA_ENUM_NAMES(ToolCategory)
VQ_SCHEMA_ENUM_NAMES(EditorAction)
VQ_SCHEMA_ENUM_NAMES(CheckKind)
VQ_SCHEMA_ENUM_NAMES(HealthStatus)
VQ_SCHEMA_ENUM_NAMES(FsOp)

#undef VQ_SCHEMA_ENUM_NAMES

template <class E>
Result<E> variant_from_name(std::string_view text) {
  const auto& names = EnumInfo<E>::names;
  if (auto i = json::variant_index(names, text)) return static_cast<E>(*i);
  if (EnumInfo<E>::catch_all) return *EnumInfo<E>::catch_all;
  return Error(json::unknown_variant_message(text, names));
}

template <class E>
Result<E> read_enum(const json::Value& value, bool held_back) {
  if (value.is_string()) return variant_from_name<E>(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // The unit-variant map form: {"name": null}. The key count is checked first, then the
    // name, then the value, so an unknown name of a strict set fails on the name.
    if (value.size() != 1) {
      return Error(record::invalid_value("map", "map with a single key"));
    }
    auto entry = value.begin();
    VQ_ASSIGN(E result, variant_from_name<E>(entry.key()));
    const json::Value& unit = entry.value();
    if (unit.is_null()) return result;
    if (held_back && unit.is_object() && unit.empty()) return result;
    return Error(record::invalid_type(json::describe(unit), "unit"));
  }
  return Error(record::invalid_type(json::describe(value), "string or map"));
}

template <class E>
Result<E> from_value(const json::Value& value) {
  return read_enum<E>(value, false);
}

template <class E>
Result<E> from_content(const json::Value& value) {
  return read_enum<E>(value, true);
}

bool deserialize(json::Reader& reader, HealthStatus& out) {
  std::size_t index = 0;
  if (!json::read_unit_variant(reader, json::EnumNames<HealthStatus>::names, index)) return false;
  out = static_cast<HealthStatus>(index);
  return true;
}

void serialize(HealthStatus value, json::Writer& writer) {
  writer.string(name(value));
}

#define VQ_SCHEMA_ENUM_READERS(E)                            \
  template Result<E> variant_from_name<E>(std::string_view); \
  template Result<E> read_enum<E>(const json::Value&, bool); \
  template Result<E> from_value<E>(const json::Value&);      \
  template Result<E> from_content<E>(const json::Value&);

VQ_SCHEMA_ENUM_READERS(ToolCategory)
VQ_SCHEMA_ENUM_READERS(EditorAction)
VQ_SCHEMA_ENUM_READERS(CheckKind)
VQ_SCHEMA_ENUM_READERS(HealthStatus)
VQ_SCHEMA_ENUM_READERS(FsOp)

#undef VQ_SCHEMA_ENUM_READERS

}  // namespace vq::schema
