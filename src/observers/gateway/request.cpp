#include "observers/gateway/request.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "observers/gateway/fields.hpp"

namespace vq::observers::gateway {
namespace {

constexpr std::string_view kMarkers[] = {
    "<system-reminder>",        "<environment_context>",
    "<user_instructions>",      "<user-prompt-submit-hook>",
    "<command-name>",           "<command-message>",
    "<local-command-stdout>",   "<local-command-stderr>",
    "# AGENTS.md instructions", "Caveat: The messages below were generated",
};
constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

bool allowed_type(std::optional<std::string_view> type, PartTypes allowed) {
  return std::find(allowed.begin(), allowed.end(), *type) != allowed.end();
}

bool is_role(const json::Value& item, std::string_view role) {
  return text_field(item, "role") == role;
}

// An item of type "message", or of no (text) type at all.
bool message_typed(const json::Value& item) {
  const json::Value* type = field(item, "type");
  return type == nullptr || !type->is_string() || type->get_ref<const std::string&>() == "message";
}

std::vector<const json::Value*> elements(const json::Value* value) {
  std::vector<const json::Value*> out;
  if (value == nullptr || !value->is_array()) return out;
  out.reserve(value->size());
  for (const json::Value& v : *value) out.push_back(&v);
  return out;
}

void read_responses(const json::Value& request, PromptView& view) {
  if (auto instructions = text_field(request, "instructions");
      instructions && !blank(*instructions))
    view.system_texts.emplace_back(*instructions);

  json::Value single;
  std::vector<const json::Value*> items;
  const json::Value* input = field(request, "input");
  if (auto text = as_text(input)) {
    single = {{"type", "message"}, {"role", "user"}, {"content", *text}};
    items.push_back(&single);
  } else {
    items = elements(input);
  }

  for (const json::Value* item : items) {
    if (!message_typed(*item)) continue;
    if (is_role(*item, "developer") || is_role(*item, "system")) {
      std::string text = join(content_texts(field(item, "content"), kWideParts), "\n\n");
      if (!blank(text)) view.system_texts.push_back(std::move(text));
    } else if (is_role(*item, "user")) {
      Stripped s = strip_injected(content_texts(field(item, "content"), kWideParts));
      if (blank(s.kept)) {
        for (std::string& piece : s.injected) view.injected_texts.push_back(std::move(piece));
      }
    }
  }

  std::size_t run = items.size();
  while (run > 0) {
    auto type = text_field(items[run - 1], "type");
    if (!type || !type->ends_with("_call_output")) break;
    --run;
  }
  if (run < items.size()) {
    // The call of an output: the first item before the run with its call id that is not an
    // output itself.
    std::map<std::string_view, const json::Value*> calls;
    for (std::size_t i = 0; i < run; ++i) {
      auto id = text_field(items[i], "call_id");
      auto type = text_field(items[i], "type");
      if (!id || (type && type->ends_with("_output"))) continue;
      calls.emplace(*id, items[i]);
    }
    for (std::size_t i = run; i < items.size(); ++i) {
      auto id = text_field(items[i], "call_id");
      if (!id) continue;
      ToolResult result{std::string(*id), std::nullopt, true};
      if (auto it = calls.find(*id); it != calls.end()) {
        result.name = owned(text_field(it->second, "name"));
        if (!result.name) result.name = owned(text_field(it->second, "type"));
      }
      view.tool_results.push_back(std::move(result));
    }
    return;
  }

  for (std::size_t i = items.size(); i > 0; --i) {
    const json::Value& item = *items[i - 1];
    if (is_role(item, "system") || is_role(item, "developer")) continue;
    if (message_typed(item) && is_role(item, "user")) {
      Stripped s = strip_injected(content_texts(field(item, "content"), kWideParts));
      view.latest = LatestPrompt{std::move(s.kept), std::move(s.injected)};
      view.turn = count_user_prompts(items);
    }
    break;
  }
}

void read_anthropic(const json::Value& request, PromptView& view) {
  const json::Value* system = field(request, "system");
  if (auto text = as_text(system)) {
    if (!blank(*text)) view.system_texts.emplace_back(*text);
  } else if (system != nullptr && system->is_array()) {
    std::vector<std::string> texts;
    for (const json::Value& block : *system) {
      if (auto text = text_field(block, "text")) texts.emplace_back(*text);
    }
    if (!texts.empty()) view.system_texts.push_back(join(texts, "\n\n"));
  }

  const std::vector<const json::Value*> messages = elements(field(request, "messages"));
  for (const json::Value* message : messages) {
    if (!is_role(*message, "system")) continue;
    for (std::string& text : content_texts(field(message, "content"), kAnthropicParts))
      view.system_texts.push_back(std::move(text));
  }
  if (messages.empty() || !is_role(*messages.back(), "user")) return;
  const json::Value& last = *messages.back();

  const json::Value* content = field(last, "content");
  std::map<std::string_view, std::optional<std::string_view>> names;  // tool use id -> name
  bool names_built = false;
  for (const json::Value* element : elements(content)) {
    if (text_field(element, "type") != "tool_result") continue;
    auto id = text_field(element, "tool_use_id");
    if (!id) continue;
    if (!names_built) {
      // The later assistant message wins; within one message the first element does.
      for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (!is_role(**m, "assistant")) continue;
        for (const json::Value* part : elements(field(*m, "content"))) {
          if (auto part_id = text_field(part, "id"))
            names.emplace(*part_id, text_field(part, "name"));
        }
      }
      names_built = true;
    }
    ToolResult result{std::string(*id), std::nullopt, true};
    if (auto it = names.find(*id); it != names.end()) result.name = owned(it->second);
    if (const json::Value* error = field(element, "is_error"); error && error->is_boolean())
      result.ok = !error->get<bool>();
    view.tool_results.push_back(std::move(result));
  }

  Stripped s = strip_injected(content_texts(content, kAnthropicParts));
  if (!view.tool_results.empty()) {
    // A tool turn: what text it carries was not typed as a prompt.
    if (!blank(s.kept)) s.injected.push_back(std::move(s.kept));
    if (!s.injected.empty()) view.latest = LatestPrompt{"", std::move(s.injected)};
    return;
  }
  view.latest = LatestPrompt{std::move(s.kept), std::move(s.injected)};
  for (const json::Value* message : messages) {
    if (is_role(*message, "user") && has_real_text(field(message, "content"), kAnthropicParts))
      ++view.turn;
  }
}

void read_chat(const json::Value& request, PromptView& view) {
  const std::vector<const json::Value*> messages = elements(field(request, "messages"));
  for (const json::Value* message : messages) {
    if (!is_role(*message, "developer") && !is_role(*message, "system")) continue;
    std::string text = join(content_texts(field(message, "content"), kWideParts), "\n\n");
    if (!blank(text)) view.system_texts.push_back(std::move(text));
  }

  std::size_t run = messages.size();
  while (run > 0 && is_role(*messages[run - 1], "tool")) --run;
  if (run < messages.size()) {
    std::map<std::string_view, std::optional<std::string_view>> names;  // call id -> name
    for (std::size_t i = 0; i < run; ++i) {
      for (const json::Value* call : elements(field(messages[i], "tool_calls"))) {
        if (auto id = text_field(call, "id"))
          names.emplace(*id, text_field(field(call, "function"), "name"));
      }
    }
    for (std::size_t i = run; i < messages.size(); ++i) {
      auto id = text_field(messages[i], "tool_call_id");
      if (!id) continue;
      ToolResult result{std::string(*id), std::nullopt, true};
      if (auto it = names.find(*id); it != names.end()) result.name = owned(it->second);
      view.tool_results.push_back(std::move(result));
    }
    return;
  }
  if (messages.empty() || !is_role(*messages.back(), "user")) return;
  Stripped s = strip_injected(content_texts(field(messages.back(), "content"), kWideParts));
  view.latest = LatestPrompt{std::move(s.kept), std::move(s.injected)};
  for (const json::Value* message : messages) {
    if (is_role(*message, "user") && has_real_text(field(message, "content"), kWideParts))
      ++view.turn;
  }
}

}  // namespace

std::vector<std::string> content_texts(const json::Value* content, PartTypes allowed) {
  std::vector<std::string> texts;
  if (auto text = as_text(content)) {
    texts.emplace_back(*text);
    return texts;
  }
  for (const json::Value* element : elements(content)) {
    auto text = text_field(element, "text");
    if (!text) continue;
    auto type = text_field(element, "type");
    if (type && !allowed_type(type, allowed)) continue;
    texts.emplace_back(*text);
  }
  return texts;
}

Stripped strip_injected(const std::vector<std::string>& pieces) {
  Stripped out;
  std::vector<std::string> kept;
  for (const std::string& piece : pieces) {
    const std::string_view lead = utf8::trim_start(piece);
    const bool marked = std::any_of(std::begin(kMarkers), std::end(kMarkers),
                                    [&](std::string_view m) { return lead.starts_with(m); });
    if (marked) {
      out.injected.emplace_back(utf8::trim(piece));
      continue;
    }
    const std::string_view text = piece;
    std::string buffer;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t open = text.find(kReminderOpen, pos);
      if (open == std::string_view::npos) break;
      buffer += text.substr(pos, open - pos);
      const std::size_t close = text.find(kReminderClose, open + kReminderOpen.size());
      if (close == std::string_view::npos) {
        out.injected.emplace_back(utf8::trim(text.substr(open)));
        pos = text.size();
        break;
      }
      const std::size_t after = close + kReminderClose.size();
      out.injected.emplace_back(utf8::trim(text.substr(open, after - open)));
      pos = after;
    }
    if (pos < text.size()) buffer += text.substr(pos);
    if (!blank(buffer)) kept.emplace_back(utf8::trim(buffer));
  }
  out.kept = join(kept, "\n\n");
  return out;
}

bool has_real_text(const json::Value* content, PartTypes allowed) {
  return !blank(strip_injected(content_texts(content, allowed)).kept);
}

std::uint64_t count_user_prompts(const std::vector<const json::Value*>& items) {
  std::uint64_t n = 0;
  for (const json::Value* item : items) {
    if (message_typed(*item) && is_role(*item, "user") &&
        has_real_text(field(item, "content"), kWideParts))
      ++n;
  }
  return n;
}

PromptView read_request(std::string_view api, const json::Value& request) {
  PromptView view;
  if (api == "openai.responses") {
    read_responses(request, view);
  } else if (api == "anthropic.messages") {
    read_anthropic(request, view);
  } else if (api == "openai.chat_completions") {
    read_chat(request, view);
  }
  return view;
}

}  // namespace vq::observers::gateway
