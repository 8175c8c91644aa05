#include "observers/gateway/sse.hpp"

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "observers/gateway/fields.hpp"

namespace vq::observers::gateway {
namespace {

std::string without_crlf(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out += body[i];
  }
  return out;
}

// One block (the text between two blank lines) as an event, when it makes one.
std::optional<SseEvent> read_block(std::string_view block) {
  std::optional<std::string> name;
  std::string data;
  bool has_data = false;
  bool too_big = false;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r' && end < block.size()) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      name = std::string(utf8::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (has_data) data += '\n';
      has_data = true;
      if (data.size() + rest.size() > kMaxEventData) {
        too_big = true;
        data.clear();
      }
      if (!too_big) data += rest;
    }
    if (end == block.size()) break;
  }
  if (!name && !has_data) return std::nullopt;
  if (too_big) return std::nullopt;
  if (utf8::trim(data) == "[DONE]") return SseEvent{"[DONE]", nullptr};
  auto parsed = json::parse(data);
  if (!parsed) return std::nullopt;
  SseEvent event;
  if (auto type = text_field(*parsed, "type")) {
    event.type = std::string(*type);
  } else if (name) {
    event.type = *name;
  }
  event.data = std::move(*parsed);
  return event;
}

bool any_of_type(const std::vector<SseEvent>& events,
                 std::initializer_list<std::string_view> types) {
  for (const SseEvent& e : events) {
    for (std::string_view t : types) {
      if (e.type == t) return true;
    }
  }
  return false;
}

// Appends `piece` to the text member `key` of `block`, creating it empty first; a member of
// another type is left alone.
void append_text(json::Value& block, std::string_view key, std::string_view piece) {
  if (!block.is_object()) return;
  auto it = block.find(key);
  if (it == block.end()) it = block.emplace(std::string(key), "").first;
  if (it->is_string()) it->get_ref<std::string&>() += piece;
}

std::optional<json::Value> anthropic(const std::vector<SseEvent>& events) {
  std::optional<json::Value> message;
  std::map<std::uint64_t, json::Value> blocks;
  std::map<std::uint64_t, std::string> partial;
  for (const SseEvent& e : events) {
    const std::uint64_t index = index_of(field(e.data, "index"));
    if (e.type == "message_start") {
      const json::Value* m = field(e.data, "message");
      if (m != nullptr && m->is_object()) {
        message = *m;
      } else {
        message.reset();
      }
    } else if (e.type == "content_block_start") {
      if (const json::Value* b = field(e.data, "content_block")) blocks[index] = *b;
    } else if (e.type == "content_block_delta") {
      const json::Value* delta = field(e.data, "delta");
      auto it = blocks.find(index);
      if (it == blocks.end())
        it = blocks.emplace(index, json::Value{{"type", "text"}, {"text", ""}}).first;
      const std::optional<std::string_view> type = text_field(delta, "type");
      if (type == "text_delta") {
        append_text(it->second, "text", text_field(delta, "text").value_or(""));
      } else if (type == "thinking_delta") {
        append_text(it->second, "thinking", text_field(delta, "thinking").value_or(""));
      } else if (type == "input_json_delta") {
        std::string& text = partial[index];
        if (auto piece = text_field(delta, "partial_json")) text += *piece;
      }
    } else if (e.type == "message_delta") {
      if (!message) message = json::Value::object();
      const json::Value* delta = field(e.data, "delta");
      if (delta != nullptr && delta->is_object()) {
        for (auto& [k, v] : delta->items()) (*message)[k] = v;
      }
      const json::Value* usage = field(e.data, "usage");
      if (usage != nullptr && usage->is_object()) {
        auto u = message->find("usage");
        if (u == message->end()) u = message->emplace("usage", json::Value::object()).first;
        if (u->is_object()) {
          for (auto& [k, v] : usage->items()) (*u)[k] = v;
        }
      }
    }
  }
  for (auto& [index, text] : partial) {
    json::Value input;
    if (utf8::trim(text).empty()) {
      input = json::Value::object();
    } else if (auto parsed = json::parse(text)) {
      input = std::move(*parsed);
    } else {
      input = json::Value{{"_partial_json", text}};
    }
    auto it = blocks.find(index);
    if (it != blocks.end() && it->second.is_object()) it->second["input"] = std::move(input);
  }
  if (!message && blocks.empty()) return std::nullopt;
  json::Value result = message ? std::move(*message) : json::Value::object();
  json::Value content = json::Value::array();
  for (auto& [index, block] : blocks) content.push_back(std::move(block));
  result["content"] = std::move(content);
  return result;
}

std::optional<json::Value> chat_completions(const std::vector<SseEvent>& events) {
  json::Value output = json::Value::object();
  std::string content;
  std::map<std::uint64_t, json::Value> calls;
  bool seen = false;
  for (const SseEvent& e : events) {
    if (e.type == "[DONE]") continue;
    seen = true;
    for (std::string_view key : {"id", "model", "usage"}) {
      const json::Value* v = field(e.data, key);
      if (v != nullptr && !v->is_null()) output[std::string(key)] = *v;
    }
    const json::Value* delta = pointer(e.data, {"choices", "0", "delta"});
    if (delta == nullptr) continue;
    if (auto text = text_field(delta, "content")) content += *text;
    const json::Value* tool_calls = field(delta, "tool_calls");
    if (tool_calls == nullptr || !tool_calls->is_array()) continue;
    for (const json::Value& element : *tool_calls) {
      const std::uint64_t index = index_of(field(element, "index"));
      auto it = calls.find(index);
      if (it == calls.end()) {
        it = calls
                 .emplace(index, json::Value{{"type", "function"},
                                             {"function", {{"name", ""}, {"arguments", ""}}}})
                 .first;
      }
      json::Value& entry = it->second;
      const json::Value* id = field(element, "id");
      if (id != nullptr && !id->is_null()) entry["id"] = *id;
      for (std::string_view key : {"name", "arguments"}) {
        auto piece = as_text(pointer(element, {"function", key}));
        if (!piece) continue;
        auto function = entry.find("function");
        if (function != entry.end()) append_text(*function, key, *piece);
      }
    }
  }
  if (!seen) return std::nullopt;
  json::Value message = {{"role", "assistant"}, {"content", std::move(content)}};
  if (!calls.empty()) {
    json::Value list = json::Value::array();
    for (auto& [index, entry] : calls) list.push_back(std::move(entry));
    message["tool_calls"] = std::move(list);
  }
  output["object"] = "chat.completion";
  output["choices"] =
      json::Value::array({json::Value{{"index", 0}, {"message", std::move(message)}}});
  return output;
}

std::optional<json::Value> responses(const std::vector<SseEvent>& events) {
  std::optional<json::Value> stored;
  std::map<std::uint64_t, json::Value> items;
  for (const SseEvent& e : events) {
    if (e.type == "response.created" || e.type == "response.in_progress") {
      const json::Value* r = field(e.data, "response");
      if (r != nullptr) {
        stored = *r;
      } else {
        stored.reset();
      }
    } else if (e.type == "response.output_item.added" || e.type == "response.output_item.done") {
      const std::uint64_t key = index_of(field(e.data, "output_index"));
      if (const json::Value* item = field(e.data, "item")) items[key] = *item;
    } else if (e.type == "response.completed" || e.type == "response.incomplete" ||
               e.type == "response.failed") {
      const json::Value* r = field(e.data, "response");
      if (r == nullptr) return std::nullopt;
      const json::Value* out = field(r, "output");
      if ((out != nullptr && out->is_array() && !out->empty()) || items.empty()) return *r;
      stored = *r;
    }
  }
  if (!stored && items.empty()) return std::nullopt;
  json::Value base = stored ? std::move(*stored) : json::Value::object();
  if (!base.is_object()) return base;
  json::Value output = json::Value::array();
  for (auto& [key, item] : items) output.push_back(std::move(item));
  base["output"] = std::move(output);
  return base;
}

}  // namespace

std::vector<SseEvent> parse_sse(std::string_view body) {
  const std::string text = without_crlf(body);
  std::vector<SseEvent> events;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find("\n\n", start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    if (auto event = read_block(std::string_view(text).substr(start, end - start)))
      events.push_back(std::move(*event));
    if (last) break;
    start = end + 2;
  }
  return events;
}

bool stream_complete(std::string_view api, std::string_view body) {
  if (api == "openai.responses")
    return any_of_type(parse_sse(body),
                       {"response.completed", "response.incomplete", "response.failed"});
  if (api == "openai.chat_completions") return any_of_type(parse_sse(body), {"[DONE]"});
  if (api == "anthropic.messages") return any_of_type(parse_sse(body), {"message_stop"});
  return true;
}

std::optional<json::Value> reassemble_stream(std::string_view api, std::string_view body) {
  if (api == "anthropic.messages") return anthropic(parse_sse(body));
  if (api == "openai.chat_completions") return chat_completions(parse_sse(body));
  if (api == "openai.responses") return responses(parse_sse(body));
  return std::nullopt;
}

}  // namespace vq::observers::gateway
