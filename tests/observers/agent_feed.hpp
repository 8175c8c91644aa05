// Feeds payloads to one normaliser with one state and shows the events it gives in a compact
// form for golden tables: the event JSON without the members every event of a feed shares.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json/json_reader.hpp"
#include "observers/normalizers/classify.hpp"
#include "observers/normalizers/lib.hpp"
#include "observers/normalizers/state.hpp"

namespace vq::observers::testing {

inline const time::Instant kReceived{1'750'000'000, 0};

class Feed {
 public:
  explicit Feed(const Normalizer& normalizer, std::string source)
      : normalizer_(normalizer), source_(std::move(source)) {}

  // The events of one envelope, each as its JSON without v, seq, session, source, surface,
  // observed_at and envelopes, and without ts while it is the receipt time.
  json::Value run(schema::Surface surface, const json::Value& payload,
                  json::Value meta = json::Value::object()) {
    events_ = raw(surface, payload, std::move(meta));
    json::Value out = json::Value::array();
    for (const schema::Event& e : events_) out.push_back(shown(e));
    return out;
  }
  json::Value hook(const char* payload, json::Value meta = json::Value::object()) {
    return run(schema::Surface::Hook, read(payload), std::move(meta));
  }
  json::Value line(const char* payload, json::Value meta = json::Value::object()) {
    return run(schema::Surface::Transcript, read(payload), std::move(meta));
  }

  std::vector<schema::Event> raw(schema::Surface surface, const json::Value& payload,
                                 json::Value meta = json::Value::object()) {
    schema::Envelope e;
    e.seq = ++seq_;
    e.session = "ses_test";
    e.source = source_;
    e.surface = surface;
    e.received_at = kReceived;
    e.meta = std::move(meta);
    e.payload = payload;
    return normalizer_.normalize(e, state_);
  }

  // The full events of the last run.
  const std::vector<schema::Event>& events() const { return events_; }
  NormalizerState& state() { return state_; }

  // A payload as the recorder reads it, through the shared reader.
  static json::Value read(const char* text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
  }

  static json::Value shown(const schema::Event& event) {
    json::Value j = event.to_json();
    for (const char* key : {"v", "seq", "session", "source", "surface", "observed_at", "envelopes"})
      j.erase(key);
    if (event.ts == kReceived) j.erase("ts");
    return j;
  }

 private:
  const Normalizer& normalizer_;
  std::string source_;
  NormalizerState state_;
  std::uint64_t seq_ = 0;
  std::vector<schema::Event> events_;
};

// Parses the expected events of a golden table; "{sha:TEXT}" stands for the digest of TEXT.
inline json::Value events(std::string text) {
  for (std::size_t at = text.find("{sha:"); at != std::string::npos; at = text.find("{sha:")) {
    const std::size_t end = text.find('}', at);
    text.replace(at, end + 1 - at, util::sha256_hex(text.substr(at + 5, end - at - 5)));
  }
  return json::Value::parse(text);
}

}  // namespace vq::observers::testing
