// A normaliser for tests of the merger: each envelope's payload spells out its events.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "derive/merger.hpp"

namespace vq::derive::fixture {

// A normaliser that turns each envelope into the events its payload lists:
// [{"key": dedup key, "thread", "session", "client", "refs", "env": [extra seqs]}, ...].
class ListNormalizer final : public RecordNormalizer {
 public:
  std::vector<schema::Event> normalize(const schema::Envelope& envelope) override {
    std::vector<schema::Event> events;
    if (!envelope.payload.is_array()) return events;
    for (const json::Value& spec : envelope.payload) {
      schema::Event e;
      e.source = envelope.source;
      e.surface = envelope.surface;
      e.ts = envelope.received_at;
      e.observed_at = envelope.received_at;
      e.kind = schema::EventKind::custom("test.event", spec);
      if (spec.contains("key")) e.dedup_key = spec["key"].get<std::string>();
      if (spec.contains("thread")) e.thread = spec["thread"].get<std::string>();
      if (spec.contains("session")) e.session = spec["session"].get<std::string>();
      if (spec.contains("client")) e.client = spec["client"].get<std::string>();
      if (spec.contains("refs")) {
        for (auto& [k, v] : spec["refs"].items()) e.refs[k] = v.get<std::string>();
      }
      if (spec.contains("env")) {
        for (const json::Value& s : spec["env"]) e.envelopes.push_back(s.get<std::uint64_t>());
      }
      events.push_back(std::move(e));
    }
    return events;
  }
};

}  // namespace vq::derive::fixture
