// The model gateway's record of one relayed call, read into the exchange: one flat object with
// the API kind, outcome, status, model, times, request and answer bodies (a streamed answer
// rebuilt) and the token usage in one common shape.
#pragma once

#include <optional>
#include <string>

#include "base/json/json.hpp"

namespace vq::observers::gateway {

// The API kind of a provider and request path: "anthropic.messages",
// "anthropic.count_tokens", "openai.responses", "openai.chat_completions" or "unknown".
std::string api_kind(const json::Value* provider, const json::Value* path);

// The exchange of a gateway record (`type` "cf_aig_log" or "egress_exchange"), with exactly the
// keys gateway_request_id, api, outcome, status, model, started_at, latency_ms, request,
// response, usage, cost_usd and error; none for any other payload. Never fails.
std::optional<json::Value> read_record(const json::Value& payload);

}  // namespace vq::observers::gateway
