#include "observers/agents/payload.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace vq::observers::agents {

const json::Value& field(const json::Value& value, std::string_view key) {
  // Built on first use, not at start-up, which every process of the executable pays.
  static const json::Value null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

const json::Value* at_path(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

bool is_true(const json::Value& value, std::string_view key) {
  const json::Value& m = field(value, key);
  return m.is_boolean() && m.get<bool>();
}

bool is_false(const json::Value& value, std::string_view key) {
  const json::Value& m = field(value, key);
  return m.is_boolean() && !m.get<bool>();
}

std::optional<std::int64_t> as_i64(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace vq::observers::agents
