// Golden-table helpers for normaliser tests: an envelope of one payload, and the events it
// gives written as one compact JSON array without the members every event of one envelope
// shares (v, seq, session, source, surface, observed_at, envelopes), so a table row shows only
// what the normaliser decided.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "observers/normalizers/lib.hpp"

namespace vq::observers::golden {

inline schema::Envelope envelope(const std::string& source, schema::Surface surface,
                                 const std::string& payload) {
  schema::Envelope e;
  e.seq = 9;
  e.session = "ses_golden";
  e.source = source;
  e.surface = surface;
  e.received_at = time::Instant{1700000000, 0};  // 2023-11-14T22:13:20Z
  e.payload = json::Value::parse(payload);
  return e;
}

inline std::string brief(const std::vector<schema::Event>& events) {
  json::Value out = json::Value::array();
  for (const schema::Event& event : events) {
    json::Value v = event.to_json();
    for (const char* key : {"v", "seq", "session", "source", "surface", "observed_at"})
      v.erase(key);
    if (v["envelopes"] == json::Value::array({9})) v.erase("envelopes");
    // The receipt time is the default; only a time taken from the record is shown.
    if (v["ts"] == "2023-11-14T22:13:20Z") v.erase("ts");
    out.push_back(std::move(v));
  }
  return json::to_compact(out);
}

inline std::string run(const Normalizer& normalizer, NormalizerState& state,
                       schema::Surface surface, const std::string& payload) {
  return brief(
      normalizer.normalize(envelope(std::string(normalizer.name()), surface, payload), state));
}

}  // namespace vq::observers::golden
