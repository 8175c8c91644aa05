#include "observers/agents/cursor/normalizer.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "observers/agents/payload.hpp"
#include "observers/agents/steps.hpp"
#include "observers/normalizers/classify.hpp"

namespace vq::observers {

using schema::Actor;
using schema::Envelope;
using schema::Event;
namespace ev = schema::events;

namespace cursor {

namespace {

using agents::field;
using agents::is_true;

// A duration in milliseconds: whole numbers as they are, fractions to the nearest whole number
// (halves away from zero), capped at the largest count; negative values and other types none.
std::optional<std::uint64_t> duration_of(const json::Value& value) {
  if (auto n = agents::as_u64(value)) return n;
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  if (!(d >= 0)) return std::nullopt;
  const double rounded = std::round(d);
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// A text that holds JSON stands for the value it holds.
json::Value decoded(const json::Value& payload, std::string_view key) {
  const json::Value& value = field(payload, key);
  if (value.is_string()) {
    if (auto parsed = json::parse(value.get_ref<const std::string&>())) return std::move(*parsed);
  }
  return value;
}

bool output_failed(const json::Value& output) {
  const json::Value* code = agents::at_path(output, {"exitCode"});
  if (code == nullptr) code = &field(output, "exit_code");
  // A code beyond the signed range counts as 0.
  if (agents::as_i64(*code).value_or(0) != 0) return true;
  return agents::is_false(output, "success") || is_true(output, "isError");
}

std::string output_text(const json::Value& output) {
  if (output.is_null()) return "";
  if (output.is_string()) return output.get<std::string>();
  if (output.is_object()) {
    std::string text;
    bool any = false;
    for (std::string_view key : {"stdout", "stderr", "output"}) {
      if (auto s = lib::get_str(output, key)) {
        if (any) text.push_back('\n');
        text += *s;
        any = true;
      }
    }
    if (any) return text;
  }
  return json::to_compact(output);
}

bool is_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

template <class P>
bool all_of(std::string_view s, P pred) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// One hook payload being normalised.
struct Hook {
  const Envelope& envelope;
  NormalizerState& state;
  const json::Value& p;
  ThreadState& thread;
  const std::string& conversation;
  const std::string& generation;
  std::vector<Event> events;

  std::string prefixed(std::string key) const {
    return generation.empty() ? key : generation + "/" + key;
  }
  std::optional<std::string> turn() const {
    return generation.empty() ? std::nullopt : std::optional<std::string>(generation);
  }
  Event& push(Actor actor, schema::EventKind kind) {
    events.push_back(lib::make_event(envelope, actor, std::move(kind)));
    return events.back();
  }
  void append(std::vector<Event> more) {
    for (Event& e : more) events.push_back(std::move(e));
  }

  void usage() {
    if (!generation.empty() && !thread.usage_seen.insert(generation).second) return;
    const std::optional<std::uint64_t> output = agents::as_u64(field(p, "output_tokens"));
    if (!output) return;
    auto count = [&](std::string_view key) { return agents::as_u64(field(p, key)).value_or(0); };
    const std::uint64_t input = count("input_tokens");
    const std::uint64_t cache_read = count("cache_read_tokens");
    const std::uint64_t cache_write = count("cache_write_tokens");
    if (*output == 0 && input == 0) return;
    std::optional<std::string> model = lib::get_str(p, "model_id");
    if (!model) model = lib::get_str(p, "model");
    const std::uint64_t fresh = input > cache_read ? input - cache_read : 0;
    const std::uint64_t total = cache_write > std::numeric_limits<std::uint64_t>::max() - fresh
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : fresh + cache_write;
    Event& e = push(Actor::Agent, ev::AiUsage{std::move(model), total, *output, cache_read});
    if (!generation.empty()) e.dedup_key = "usage:" + generation;
  }

  void prompt() {
    const std::string raw = lib::get_str(p, "prompt").value_or("");
    const claude_code::Stripped stripped = claude_code::strip_system_reminders(raw);
    const bool injected = claude_code::looks_injected(stripped.rest);
    Event& e =
        push(injected ? Actor::System : Actor::Human,
             ev::AiPrompt{std::string(stripped.rest.empty() ? raw : stripped.rest), injected});
    e.dedup_key = prefixed("prompt:" + util::sha256_hex(raw));
    if (stripped.stripped) e.refs.insert_or_assign("context_stripped", "system-reminder");
    std::string attachments;
    bool any = false;
    const json::Value& list = field(p, "attachments");
    if (list.is_array()) {
      for (const json::Value& a : list) {
        if (auto path = lib::get_str(a, "file_path")) {
          if (any) attachments.push_back('\n');
          attachments += *path;
          any = true;
        }
      }
    }
    if (any) e.refs.insert_or_assign("attachments", std::move(attachments));
    if (!injected) {
      if (auto command = claude_code::command_event(envelope, thread, raw, turn()))
        events.push_back(std::move(*command));
    }
  }

  // False when the thought was seen before: then the whole payload gives nothing.
  bool thought() {
    const std::string text = lib::get_str(p, "text").value_or("");
    const std::optional<std::uint64_t> duration = duration_of(field(p, "duration_ms"));
    std::string key = prefixed("thought:" + util::sha256_hex(text) + "@" +
                               (duration ? std::to_string(*duration) : ""));
    if (!state.cursor_thoughts("cursor/thoughts:" + conversation).insert(key).second) return false;
    Event& e = push(
        Actor::Agent,
        lib::custom_kind(
            "ai.thought",
            {{"text", text}, {"duration_ms", duration ? json::Value(*duration) : json::Value()}}));
    e.dedup_key = std::move(key);
    return true;
  }

  void edit(std::string_view label, const std::string& tool, bool by_human) {
    const std::string counted = prefixed(std::string(label));
    const std::uint32_t n = ++state.cursor_edits("cursor/edits:" + conversation)[counted];
    const std::string id = counted + "#" + std::to_string(n);
    const json::Value& edits = field(p, "edits");
    json::Value input = {{"file_path", lib::get_str(p, "file_path").value_or("")},
                         {"edits", p.contains("edits") ? edits : json::Value::array()}};
    append(claude_code::tool_call_events(envelope, thread, id, tool, input));
    append(claude_code::tool_result_events(envelope, thread, id, tool, true, ""));
    if (by_human)
      for (Event& e : events) e.actor = Actor::Human;
  }

  void tool_result(bool failure) {
    const std::string tool = lib::get_str(p, "tool_name").value_or("");
    if (!failure && tool == "Write") return;
    const json::Value input = decoded(p, "tool_input");
    const json::Value output = decoded(p, "tool_output");
    bool ok = false;
    std::string text;
    if (failure) {
      text = lib::get_str(p, "error_message").value_or("");
    } else {
      ok = !output_failed(output);
      text = output_text(output);
    }
    const std::optional<std::string> id = lib::get_str(p, "tool_use_id");
    append(claude_code::tool_call_events(envelope, thread, id, tool, input));
    const std::size_t first_result = events.size();
    append(claude_code::tool_result_events(envelope, thread, id, tool, ok, text));
    Event& result = events[first_result];
    if (auto duration = duration_of(field(p, "duration")))
      result.refs.insert_or_assign("duration_ms", std::to_string(*duration));
    const std::optional<std::string> failure_type = lib::get_str(p, "failure_type");
    if (failure_type) result.refs.insert_or_assign("failure_type", *failure_type);
    if (failure_type == "permission_denied")
      push(Actor::Human, ev::AiPermissionDecision{tool, false});
    if (is_true(p, "is_interrupt"))
      push(Actor::Human, ev::AiInterrupt{}).dedup_key = prefixed("interrupt");
  }
};

}  // namespace

std::string generation_of(std::string_view id) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const std::size_t dash = id.find('-', from);
    pieces.push_back(id.substr(from, dash == std::string_view::npos ? id.npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  const bool uuid_suffixed =
      pieces.size() == 7 && is_hex(pieces[0], 8) && is_hex(pieces[1], 4) && is_hex(pieces[2], 4) &&
      is_hex(pieces[3], 4) && is_hex(pieces[4], 12) &&
      all_of(pieces[5], [](char c) { return c >= '0' && c <= '9'; }) &&
      all_of(pieces[6], [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
  return std::string(uuid_suffixed ? id.substr(0, 36) : id);
}

}  // namespace cursor

std::vector<Event> CursorNormalizer::normalize(const Envelope& envelope,
                                               NormalizerState& state) const {
  if (envelope.surface != schema::Surface::Hook) return {};
  const json::Value& p = envelope.payload;
  std::optional<std::string> conversation = lib::get_str(p, "conversation_id");
  if (!conversation) conversation = lib::get_str(p, "session_id");
  if (!conversation) return {};
  const std::string hook = lib::get_str(p, "hook_event_name").value_or("");
  const std::string generation =
      cursor::generation_of(lib::get_str(p, "generation_id").value_or(""));
  ThreadState& thread = state.thread_state(claude_code::thread_key(envelope.source, *conversation));
  if (!thread.client)
    thread.client = agents::is_true(p, "is_background_agent") ? "cursor-background" : "cursor";

  cursor::Hook h{envelope, state, p, thread, *conversation, generation, {}};
  if (hook == "sessionStart") {
    if (auto mode =
            claude_code::mode_change_event(envelope, thread, lib::get_str(p, "composer_mode"))) {
      mode->dedup_key = "session_start/mode";
      h.events.push_back(std::move(*mode));
    }
    Event& e = h.push(Actor::System, ev::AiSessionStart{lib::get_str(p, "model")});
    e.dedup_key = "session_start";
    if (auto version = lib::get_str(p, "cursor_version"))
      e.refs.insert_or_assign("cursor_version", *version);
  } else if (hook == "sessionEnd") {
    Event& e = h.push(Actor::System, ev::AiSessionEnd{});
    e.dedup_key = "session_end";
    if (auto reason = lib::get_str(p, "reason")) e.refs.insert_or_assign("reason", *reason);
  } else if (hook == "beforeSubmitPrompt") {
    h.prompt();
  } else if (hook == "afterAgentResponse") {
    const std::string text = lib::get_str(p, "text").value_or("");
    h.push(Actor::Agent, ev::AiResponse{text}).dedup_key =
        h.prefixed("reply:" + util::sha256_hex(text));
    h.usage();
  } else if (hook == "afterAgentThought") {
    if (!h.thought()) return {};
  } else if (hook == "postToolUse" || hook == "postToolUseFailure") {
    h.tool_result(hook == "postToolUseFailure");
  } else if (hook == "afterFileEdit") {
    h.edit("edit", "Edit", false);
  } else if (hook == "afterTabFileEdit") {
    h.edit("tab", "Tab", true);
  } else if (hook == "subagentStop") {
    h.push(Actor::Agent,
           lib::custom_kind("ai.subagent_stop",
                            {{"subagent_type", agents::field(p, "subagent_type")},
                             {"status", agents::field(p, "status")},
                             {"modified_files", agents::field(p, "modified_files")}}));
  } else if (hook == "preCompact") {
    h.push(Actor::System,
           lib::custom_kind("ai.compact", {{"trigger", agents::field(p, "trigger")}}));
  } else if (hook == "stop") {
    const std::optional<std::string> status = lib::get_str(p, "status");
    if (status == "aborted")
      h.push(Actor::Human, ev::AiInterrupt{}).dedup_key = h.prefixed("interrupt");
    h.usage();
    Event& e = h.push(Actor::Agent, ev::AiTurnEnd{});
    if (status && !status->empty()) e.refs.insert_or_assign("status", *status);
    if (!generation.empty()) e.dedup_key = "turn:" + generation;
  } else if (hook == "afterShellExecution" || hook == "afterMCPExecution") {
    // These two give no events.
  } else {
    h.push(Actor::System, lib::custom_kind("ai.hook", {{"event", hook}}));
  }

  for (Event& e : h.events) {
    e.thread = *conversation;
    e.client = thread.client;
    if (!generation.empty()) e.refs.insert_or_assign("turn_id", generation);
  }
  return std::move(h.events);
}

}  // namespace vq::observers
