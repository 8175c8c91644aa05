// The normaliser of the source "llm-gateway": one relayed model call becomes its prompt-side
// events (system and injected texts, the new user prompt, returned tool results), de-duplicated
// per conversation thread because agents resend the whole conversation, then either the answer
// side (response, tool calls, usage) or one "gateway.error" event for a failed call.
#pragma once

#include "observers/normalizers/lib.hpp"

namespace vq::observers {

class GatewayNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "llm-gateway"; }
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

namespace gateway {

// The events of one exchange (see read_record), in stream order; `state` remembers which
// prompt events and usage keys were already given.
std::vector<schema::Event> normalize_exchange(const schema::Envelope& envelope,
                                              const json::Value& exchange, GwState& state);

// A tool call's arguments as its input: a text holding JSON gives the parsed value, any other
// text itself, another value a copy, none null.
json::Value parse_arguments(const json::Value* arguments);

}  // namespace gateway
}  // namespace vq::observers
