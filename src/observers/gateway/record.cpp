#include "observers/gateway/record.hpp"

#include <nlohmann/json.hpp>

#include "observers/gateway/fields.hpp"
#include "observers/gateway/sse.hpp"
#include "observers/normalizers/lib.hpp"

namespace vq::observers::gateway {
namespace {

std::optional<std::uint64_t> unsigned_at(const json::Value& value,
                                         std::initializer_list<std::string_view> path) {
  const json::Value* at = pointer(value, path);
  return at == nullptr ? std::nullopt : lib::unsigned_value(*at);
}

std::uint64_t count_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  return unsigned_at(value, path).value_or(0);
}

json::Value usage_object(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read,
                         std::uint64_t cache_write) {
  return {{"input_tokens", input},
          {"output_tokens", output},
          {"cache_read_tokens", cache_read},
          {"cache_write_tokens", cache_write}};
}

// The usage of an OpenAI answer: cached prompt tokens are counted apart from the rest.
json::Value openai_usage(const json::Value& response, std::string_view input_key,
                         std::string_view details_key, std::string_view output_key) {
  const std::uint64_t cached = count_at(response, {"usage", details_key, "cached_tokens"});
  const std::uint64_t input = count_at(response, {"usage", input_key});
  return usage_object(input > cached ? input - cached : 0,
                      count_at(response, {"usage", output_key}), cached, 0);
}

json::Value usage_of(std::string_view api, const std::optional<json::Value>& response,
                     const json::Value* log) {
  if (response) {
    const json::Value& r = *response;
    if (api == "anthropic.messages" && unsigned_at(r, {"usage", "input_tokens"})) {
      return usage_object(count_at(r, {"usage", "input_tokens"}),
                          count_at(r, {"usage", "output_tokens"}),
                          count_at(r, {"usage", "cache_read_input_tokens"}),
                          count_at(r, {"usage", "cache_creation_input_tokens"}));
    }
    if (api == "openai.responses" && unsigned_at(r, {"usage", "input_tokens"}))
      return openai_usage(r, "input_tokens", "input_tokens_details", "output_tokens");
    if (api == "openai.chat_completions" && unsigned_at(r, {"usage", "prompt_tokens"}))
      return openai_usage(r, "prompt_tokens", "prompt_tokens_details", "completion_tokens");
  }
  const json::Value* in = field(log, "tokens_in");
  const json::Value* out = field(log, "tokens_out");
  const std::optional<std::uint64_t> tokens_in = in ? lib::unsigned_value(*in) : std::nullopt;
  const std::optional<std::uint64_t> tokens_out = out ? lib::unsigned_value(*out) : std::nullopt;
  if (!tokens_in && !tokens_out) return nullptr;
  return usage_object(tokens_in.value_or(0), tokens_out.value_or(0), 0, 0);
}

}  // namespace

std::string api_kind(const json::Value* provider, const json::Value* path) {
  const std::string_view p = as_text(path).value_or("");
  const std::optional<std::string_view> who = as_text(provider);
  if (p.find("count_tokens") != std::string_view::npos) return "anthropic.count_tokens";
  if (who == "openai" && p.find("responses") != std::string_view::npos) return "openai.responses";
  if (who == "openai" && p.find("chat/completions") != std::string_view::npos)
    return "openai.chat_completions";
  if (who == "anthropic" && p.find("messages") != std::string_view::npos)
    return "anthropic.messages";
  return "unknown";
}

std::optional<json::Value> read_record(const json::Value& payload) {
  const std::optional<std::string_view> type = text_field(payload, "type");
  if (type != "cf_aig_log" && type != "egress_exchange") return std::nullopt;
  const json::Value* log = field(payload, "log");
  const std::string api = api_kind(field(log, "provider"), field(log, "path"));

  const json::Value* status_value = field(log, "status_code");
  const std::uint64_t status = status_value ? lib::unsigned_value(*status_value).value_or(0) : 0;
  const json::Value* request = field(payload, "request");

  std::optional<json::Value> response;
  bool complete = true;
  const json::Value* raw = field(payload, "response");
  if (auto stream = as_text(raw)) {
    response = reassemble_stream(api, *stream);
    complete = stream_complete(api, *stream);
  } else if (raw != nullptr && !raw->is_null()) {
    response = *raw;
  }

  const bool ok = status >= 200 && status < 300;
  json::Value model;
  if (const json::Value* m = field(log, "model")) {
    model = *m;
  } else if (const json::Value* m = field(request, "model")) {
    model = *m;
  }

  json::Value exchange = json::Value::object();
  exchange["gateway_request_id"] = or_null(field(log, "id"));
  exchange["api"] = api;
  exchange["outcome"] = ok ? (complete ? "complete" : "incomplete") : "upstream_error";
  exchange["status"] = status;
  exchange["model"] = std::move(model);
  exchange["started_at"] = or_null(field(log, "created_at"));
  exchange["latency_ms"] = or_null(field(log, "duration"));
  exchange["request"] = or_null(request);
  exchange["usage"] = usage_of(api, response, log);
  exchange["response"] = response ? std::move(*response) : json::Value();
  exchange["cost_usd"] = or_null(field(log, "cost"));
  exchange["error"] =
      ok ? json::Value() : json::Value("gateway answered " + std::to_string(status));
  return exchange;
}

}  // namespace vq::observers::gateway
