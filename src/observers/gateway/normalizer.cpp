#include "observers/gateway/normalizer.hpp"

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "observers/gateway/fields.hpp"
#include "observers/gateway/record.hpp"
#include "observers/gateway/request.hpp"

namespace vq::observers {
namespace gateway {
namespace {

using Refs = std::vector<std::pair<std::string, std::string>>;

struct Context {
  const schema::Envelope& envelope;
  std::optional<std::string> thread;
  std::map<std::string, std::string> refs;
  time::Instant start;
  time::Instant end;
};

struct ToolCall {
  std::optional<std::string> id;
  std::string name;
  json::Value input;
};

struct Answer {
  std::optional<std::string> message_id;
  std::string text;
  std::vector<ToolCall> calls;
};

std::string digest(std::string_view text) {
  return crypto::sha256_hex(utf8::trim(text));
}

schema::Event make_gateway_event(const Context& ctx, time::Instant ts, schema::Actor actor,
                                 schema::EventKind kind, std::optional<std::string> dedup_key,
                                 const Refs& own) {
  schema::Event event = lib::make_event(ctx.envelope, actor, std::move(kind));
  event.surface = schema::Surface::Gateway;
  event.ts = ts;
  event.thread = ctx.thread;
  event.refs = ctx.refs;
  for (const auto& [key, value] : own) event.refs.insert_or_assign(key, value);
  event.dedup_key = std::move(dedup_key);
  return event;
}

std::optional<std::string> thread_of(const json::Value* request) {
  if (auto user_id = text_field(pointer(*request, {"metadata"}), "user_id")) {
    if (auto parsed = json::parse(*user_id)) {
      if (auto session = text_field(*parsed, "session_id")) return std::string(*session);
    }
    const std::size_t at = user_id->rfind("_session_");
    if (at != std::string_view::npos && at + 9 < user_id->size())
      return std::string(user_id->substr(at + 9));
  }
  return owned(text_field(request, "prompt_cache_key"));
}

time::Instant start_of(const json::Value& exchange, time::Instant received) {
  if (auto text = text_field(exchange, "started_at")) {
    if (auto parsed = time::parse_rfc3339(utf8::trim_end(*text))) return *parsed;
  }
  return received;
}

time::Instant end_of(const json::Value& exchange, time::Instant start, time::Instant received) {
  const json::Value* latency = field(exchange, "latency_ms");
  if (latency == nullptr || !latency->is_number_integer()) return received;
  std::int64_t ms = 0;
  if (latency->is_number_unsigned()) {
    const auto u = latency->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return received;
    ms = static_cast<std::int64_t>(u);
  } else {
    ms = latency->get<std::int64_t>();
  }
  if (ms == std::numeric_limits<std::int64_t>::min()) return received;
  return time::add_millis(start, ms).value_or(received);
}

void prompt_events(const Context& ctx, std::string_view api, const json::Value& request,
                   GwState& state, std::vector<schema::Event>& out) {
  PromptView view = read_request(api, request);
  const std::string thread_key = ctx.thread.value_or("");
  auto injected = [&](const std::string& text, std::string_view role) {
    const std::string sha = digest(text);
    std::string key = "gw-injected:" + sha;
    if (!state.emitted.insert({thread_key, key}).second) return;
    out.push_back(make_gateway_event(ctx, ctx.start, schema::Actor::System,
                                     schema::events::AiPrompt{text, true}, std::move(key),
                                     {{"role", std::string(role)}, {"text_sha256", sha}}));
  };
  for (const std::string& text : view.system_texts) injected(text, "system");
  for (const std::string& text : view.injected_texts) injected(text, "user");
  if (view.latest) {
    for (const std::string& text : view.latest->injected) injected(text, "user");
    if (!blank(view.latest->text)) {
      const std::string sha = digest(view.latest->text);
      const std::string turn = std::to_string(view.turn);
      std::string key = "gw-prompt:" + turn + ":" + sha;
      if (state.emitted.insert({thread_key, key}).second) {
        out.push_back(make_gateway_event(ctx, ctx.start, schema::Actor::Human,
                                         schema::events::AiPrompt{view.latest->text, false},
                                         std::move(key), {{"text_sha256", sha}, {"turn", turn}}));
      }
    }
  }
  for (ToolResult& result : view.tool_results) {
    std::string key = "result:" + result.tool_use_id;
    Refs refs = {{"tool_use_id", result.tool_use_id}};
    out.push_back(make_gateway_event(
        ctx, ctx.start, schema::Actor::Agent,
        schema::events::AiToolResult{result.tool_use_id, std::move(result.name), result.ok},
        std::move(key), refs));
  }
}

std::optional<std::string> call_id(const json::Value& item) {
  if (auto id = text_field(item, "call_id")) return std::string(*id);
  return owned(text_field(item, "id"));
}

Answer read_answer(std::string_view api, const json::Value& response) {
  Answer answer;
  if (api != "anthropic.messages" && api != "openai.responses" && api != "openai.chat_completions")
    return answer;
  answer.message_id = owned(text_field(response, "id"));
  if (api == "anthropic.messages") {
    const json::Value* content = field(response, "content");
    if (content == nullptr || !content->is_array()) return answer;
    for (const json::Value& block : *content) {
      const auto type = text_field(block, "type");
      if (type == "text") {
        if (auto text = text_field(block, "text")) answer.text += *text;
      } else if (type == "tool_use" || type == "mcp_tool_use" || type == "server_tool_use") {
        const json::Value* input = field(block, "input");
        answer.calls.push_back({owned(text_field(block, "id")),
                                std::string(text_field(block, "name").value_or("")),
                                input ? *input : json::Value()});
      }
    }
  } else if (api == "openai.responses") {
    const json::Value* output = field(response, "output");
    if (output == nullptr || !output->is_array()) return answer;
    std::vector<std::string> texts;
    for (const json::Value& item : *output) {
      const std::string_view type = text_field(item, "type").value_or("");
      std::string name(text_field(item, "name").value_or(""));
      if (type == "message") {
        for (std::string& t : content_texts(field(item, "content"), kAnswerParts))
          texts.push_back(std::move(t));
      } else if (type == "function_call" || type == "mcp_call") {
        answer.calls.push_back(
            {call_id(item), std::move(name), parse_arguments(field(item, "arguments"))});
      } else if (type == "custom_tool_call") {
        const json::Value* input = field(item, "input");
        answer.calls.push_back({call_id(item), std::move(name), input ? *input : json::Value()});
      } else if (type == "computer_call" || type == "web_search_call" ||
                 type == "local_shell_call" || type == "file_search_call") {
        const json::Value* action = field(item, "action");
        answer.calls.push_back({call_id(item), std::string(type.substr(0, type.size() - 5)),
                                action ? *action : json::Value()});
      }
    }
    answer.text = join(texts, "\n");
  } else {
    const json::Value* message = pointer(response, {"choices", "0", "message"});
    if (message == nullptr) return answer;
    if (auto text = text_field(message, "content")) {
      answer.text = std::string(*text);
    } else {
      answer.text = join(content_texts(field(message, "content"), kAnswerParts), "");
    }
    const json::Value* calls = field(message, "tool_calls");
    if (calls != nullptr && calls->is_array()) {
      for (const json::Value& call : *calls) {
        const json::Value* function = field(call, "function");
        answer.calls.push_back({owned(text_field(call, "id")),
                                std::string(text_field(function, "name").value_or("")),
                                parse_arguments(field(function, "arguments"))});
      }
    }
  }
  return answer;
}

std::uint64_t count_of(const json::Value& usage, std::string_view key) {
  const json::Value* v = field(usage, key);
  return v ? lib::unsigned_value(*v).value_or(0) : 0;
}

std::string cost_text(double cost) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", cost);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, n);
  // Costs beyond 10^56 do not fit the buffer; they are written in full through a larger one.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.6f", cost);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

void answer_events(const Context& ctx, std::string_view api, const json::Value& exchange,
                   std::string_view outcome, GwState& state, std::vector<schema::Event>& out) {
  const json::Value& response = or_null(field(exchange, "response"));
  Answer answer = read_answer(api, response);
  Refs refs;
  if (answer.message_id) refs.emplace_back("message_id", *answer.message_id);
  if (outcome == "incomplete") refs.emplace_back("incomplete", "true");

  if (!blank(answer.text)) {
    std::optional<std::string> key;
    if (answer.message_id) key = "response:" + *answer.message_id;
    out.push_back(make_gateway_event(ctx, ctx.end, schema::Actor::Agent,
                                     schema::events::AiResponse{std::move(answer.text)},
                                     std::move(key), refs));
  }
  for (ToolCall& call : answer.calls) {
    Refs call_refs = refs;
    std::optional<std::string> key;
    if (call.id) {
      call_refs.emplace_back("tool_use_id", *call.id);
      key = "call:" + *call.id;
    }
    const auto category =
        call.name.starts_with("mcp__") ? schema::ToolCategory::Unknown : schema::ToolCategory::Work;
    out.push_back(make_gateway_event(
        ctx, ctx.end, schema::Actor::Agent,
        schema::events::AiToolCall{call.id, std::move(call.name), std::move(call.input), category},
        std::move(key), call_refs));
  }

  const json::Value* usage = field(exchange, "usage");
  if (usage == nullptr || !usage->is_object()) return;
  std::optional<std::string> model = owned(text_field(response, "model"));
  if (!model) model = owned(text_field(exchange, "model"));
  std::optional<std::string> key;
  if (auto request_id = text_field(exchange, "gateway_request_id")) {
    std::string id(*request_id);
    if (const std::string* known = state.usage_keys.find(id)) {
      key = *known;
    } else {
      key = "usage:" + answer.message_id.value_or(id);
      state.usage_keys.emplace(std::move(id), *key);
    }
  } else if (answer.message_id) {
    key = "usage:" + *answer.message_id;
  }
  Refs usage_refs = refs;
  if (const json::Value* cost = field(exchange, "cost_usd"); cost && cost->is_number())
    usage_refs.emplace_back("cost_usd", cost_text(cost->get<double>()));
  const std::uint64_t input = count_of(*usage, "input_tokens");
  const std::uint64_t write = count_of(*usage, "cache_write_tokens");
  const std::uint64_t sum = input + write < input ? UINT64_MAX : input + write;
  out.push_back(make_gateway_event(
      ctx, ctx.end, schema::Actor::System,
      schema::events::AiUsage{std::move(model), sum, count_of(*usage, "output_tokens"),
                              count_of(*usage, "cache_read_tokens")},
      std::move(key), usage_refs));
}

}  // namespace

json::Value parse_arguments(const json::Value* arguments) {
  if (arguments == nullptr) return nullptr;
  if (auto text = as_text(arguments)) {
    if (auto parsed = json::parse(*text)) return std::move(*parsed);
    return std::string(*text);
  }
  return *arguments;
}

std::vector<schema::Event> normalize_exchange(const schema::Envelope& envelope,
                                              const json::Value& exchange, GwState& state) {
  std::vector<schema::Event> events;
  const std::string api(text_field(exchange, "api").value_or(""));
  if (api == "anthropic.count_tokens") return events;
  const std::string outcome(text_field(exchange, "outcome").value_or(""));
  const json::Value* status_value = field(exchange, "status");
  const std::uint64_t status = status_value ? lib::unsigned_value(*status_value).value_or(0) : 0;
  const json::Value& request = or_null(field(exchange, "request"));

  Context ctx{envelope, thread_of(&request), {}, {}, {}};
  ctx.start = start_of(exchange, envelope.received_at);
  ctx.end = end_of(exchange, ctx.start, envelope.received_at);
  for (const char* key : {"gateway_request_id", "model"}) {
    if (auto text = text_field(exchange, key)) ctx.refs.emplace(key, std::string(*text));
  }

  prompt_events(ctx, api, request, state, events);

  const bool succeeded = status >= 200 && status < 300 && outcome != "upstream_error";
  if (succeeded) {
    answer_events(ctx, api, exchange, outcome, state, events);
    return events;
  }
  const json::Value* response = field(exchange, "response");
  const json::Value* upstream = field(response, "error");
  const json::Value* error = field(exchange, "error");
  json::Value data = {{"api", api},
                      {"status", status},
                      {"outcome", outcome},
                      {"error", error ? *error : json::Value()},
                      {"upstream_error", upstream ? *upstream : json::Value()}};
  events.push_back(make_gateway_event(ctx, ctx.end, schema::Actor::System,
                                      lib::custom_kind("gateway.error", std::move(data)),
                                      std::nullopt, {}));
  return events;
}

}  // namespace gateway

std::vector<schema::Event> GatewayNormalizer::normalize(const schema::Envelope& envelope,
                                                        NormalizerState& state) const {
  std::optional<json::Value> exchange = gateway::read_record(envelope.payload);
  if (!exchange) return {};
  return gateway::normalize_exchange(envelope, *exchange, state.gw_state("llm-gateway/emitted"));
}

}  // namespace vq::observers
