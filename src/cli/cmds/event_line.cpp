#include "cli/cmds/event_line.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace vq::cli::cmds {
namespace {

namespace ev = schema::events;

std::string pad(std::string text, std::size_t width) {
  const std::size_t n = utf8::count_scalars(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string in_quotes(std::string_view text) {
  return "\"" + one_line(text, 100) + "\"";
}

// "Ok", "Degraded", "Create", ...: the enumeration's name with a capital.
template <class E>
std::string title(E value) {
  std::string text(schema::name(value));
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string tool_detail(const json::Value& input) {
  if (!input.is_object()) return "";
  for (const char* key : {"command", "file_path", "path"}) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    return it->is_string() ? one_line(it->get_ref<const std::string&>(), 80) : "";
  }
  return "";
}

std::string summary_of(const schema::Event& event) {
  const schema::EventKind& kind = event.kind;
  if (kind.is_custom()) return "";
  if (const auto* h = kind.get_if<ev::SessionHealth>()) {
    std::string text = h->observer + " " + title(h->status) + " " + h->detail.value_or("");
    return std::string(utf8::trim_end(text));
  }
  if (const auto* p = kind.get_if<ev::AiPrompt>())
    return std::string(p->injected ? "(injected) " : "") + in_quotes(p->text);
  if (const auto* r = kind.get_if<ev::AiResponse>()) return in_quotes(r->text);
  if (const auto* c = kind.get_if<ev::AiToolCall>()) return c->name + " " + tool_detail(c->input);
  if (const auto* r = kind.get_if<ev::AiToolResult>())
    return r->name.value_or("tool") + " " + (r->ok ? "ok" : "FAILED");
  if (const auto* f = kind.get_if<ev::FsChange>()) {
    std::string text = title(f->op) + " " + f->path;
    if (f->size) text += " (" + std::to_string(*f->size) + " bytes)";
    for (char& ch : text) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return text;
  }
  if (const auto* s = kind.get_if<ev::ShellCommand>()) return one_line(s->command, 100);
  if (const auto* x = kind.get_if<ev::ShellExit>()) {
    std::string text = "exit " + std::to_string(x->code);
    if (x->duration_ms) text += " after " + std::to_string(*x->duration_ms) + " ms";
    return text;
  }
  const json::Value tagged = kind.to_json_object();
  auto data = tagged.find("data");
  if (data == tagged.end() || !data->is_object() || data->empty()) return "";
  return one_line(json::to_compact(*data), 100);
}

}  // namespace

std::string one_line(std::string_view text, std::size_t limit) {
  std::string flat(text);
  for (char& ch : flat) {
    if (ch == '\n') ch = ' ';
  }
  if (utf8::count_scalars(flat) <= limit) return flat;
  return std::string(utf8::first_scalars(flat, limit)) + "...";
}

std::string format_event_line(const schema::Event& event) {
  const time::Civil c = time::to_civil(event.ts);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02u:%02u:%02u", c.hour, c.minute, c.second);
  std::string seq = std::to_string(event.seq);
  if (seq.size() < 5) seq.insert(0, 5 - seq.size(), ' ');
  return seq + "  " + clock + "  " + pad(event.source, 11) + " " + pad(event.kind.kind_name(), 20) +
         " " + summary_of(event);
}

}  // namespace vq::cli::cmds
