// The normaliser framework: the `Normalizer` interface, the fixed registry of the ten
// normalisers, the dispatch of one envelope to the normaliser of its source, and the shared
// helpers every normaliser builds its events with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "observers/normalizers/state.hpp"
#include "schema/envelope.hpp"
#include "schema/events/event.hpp"

namespace vq::observers {

// Turns the raw envelopes of one source into typed events. Normalisers hold nothing: what they
// remember between envelopes lives in the NormalizerState they are handed. `normalize` never
// fails; an envelope it cannot use gives no events.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // The envelope source this normaliser serves, compared byte for byte.
  virtual std::string_view name() const = 0;
  // The events of one envelope, in the order in which they enter the event stream.
  virtual std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                               NormalizerState& state) const = 0;
};

using Registry = std::vector<std::unique_ptr<Normalizer>>;

namespace lib {

// A new registry of the ten normalisers: "claude-code", "codex", "cursor", "vscode",
// "workspace", "shell", "browser", "llm-gateway", "preview", "system".
Registry normalizers();

// The events of the first normaliser whose name equals the envelope's source exactly; none
// (and the state untouched) when no name matches.
std::vector<schema::Event> normalize_record(const Registry& registry,
                                            const schema::Envelope& envelope,
                                            NormalizerState& state);

// A new event of `envelope`: v 1, seq 0, the envelope's session, source and surface, `ts` and
// `observed_at` its receipt time, the given actor and kind, no client, thread, refs or dedup
// key, and `envelopes` holding the envelope's own seq.
schema::Event make_event(const schema::Envelope& envelope, schema::Actor actor,
                         schema::EventKind kind);

// The custom kind {kind, data} for a kind outside the fixed set.
schema::EventKind custom_kind(std::string_view kind, json::Value data);

// `event` with refs[key] = value; an existing entry takes the new value.
schema::Event with_ref(schema::Event event, std::string_view key, std::string value);
schema::Event with_ref_str(schema::Event event, std::string_view key, std::string_view value);

// Member readers of JSON payloads. Each looks at `value[key]` only when `value` is an object.
//
// The member itself; none when it is missing or `value` is not an object.
const json::Value* member(const json::Value& value, std::string_view key);
// The member's text when it is a JSON string (numbers and booleans are not turned into text).
std::optional<std::string> get_str(const json::Value& value, std::string_view key);
// `value` itself when it is a non-negative integer within 64 bits; none otherwise.
std::optional<std::uint64_t> unsigned_value(const json::Value& value);
// The member when it is a non-negative integer; 0 otherwise (missing, negative, fractional, a
// string of digits).
std::uint64_t get_u64(const json::Value& value, std::string_view key);
// The member when it is a string holding a date and time with an offset, converted to UTC.
std::optional<time::Instant> get_time(const json::Value& value, std::string_view key);

}  // namespace lib
}  // namespace vq::observers
