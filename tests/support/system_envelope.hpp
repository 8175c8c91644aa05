// Envelopes of the recorder's own "system" source, as the pipeline journals them, for tests that
// record a small session through it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "schema/envelope.hpp"

namespace vq::testkit {

// A system envelope of event `kind` with `data`, received `n` seconds after 2023-11-14T22:13:20Z.
inline schema::Envelope system_envelope(int n, std::string kind, json::Value data) {
  schema::Envelope e;
  e.source = "system";
  e.surface = schema::Surface::System;
  e.received_at = time::Instant{1700000000 + n, 0};
  e.payload = json::Value{{"kind", std::move(kind)}, {"data", std::move(data)}};
  return e;
}

}  // namespace vq::testkit
