// The manifest's three small tables: where the recording is sent (`sink`), which AI models are
// allowed (`models`) and the pinned scenario (`scenario`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json_record.hpp"

namespace vq::toml {
class Value;
}

namespace vq::schema {

struct Sink {
  std::optional<std::string> api;  // API address of the sink

  // Reads a TOML table or array; failures carry a toml::Fault.
  static Result<Sink> deserialize_toml(const toml::Value& value);
  static const json::Record<Sink>& json_record();
  friend bool operator==(const Sink&, const Sink&) = default;
};

struct ModelPolicy {
  std::vector<std::string> allow;  // order and repeats kept
  std::optional<std::uint64_t> spend_cap_cents;

  static Result<ModelPolicy> deserialize_toml(const toml::Value& value);
  static const json::Record<ModelPolicy>& json_record();
  friend bool operator==(const ModelPolicy&, const ModelPolicy&) = default;
};

struct ScenarioPin {
  std::string scenario;
  std::uint32_t version = 0;
  std::string commit;
  std::string grading_commit;

  static Result<ScenarioPin> deserialize_toml(const toml::Value& value);
  static const json::Record<ScenarioPin>& json_record();
  friend bool operator==(const ScenarioPin&, const ScenarioPin&) = default;
};

}  // namespace vq::schema
