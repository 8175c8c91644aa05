#include "observers/agents/hooks.hpp"

#include <nlohmann/json.hpp>

#include "observers/agents/payload.hpp"
#include "observers/agents/steps.hpp"
#include "observers/normalizers/classify.hpp"
#include "observers/normalizers/lib.hpp"

namespace vq::observers::claude_code {

using schema::Actor;
using schema::Event;
namespace ev = schema::events;

namespace {

// The text a tool result is judged by: the response's own text, then its output streams and
// the hook's error, each on a line of its own.
std::string tool_output_text(const json::Value& payload) {
  const json::Value& response = agents::field(payload, "tool_response");
  std::string text = util::value_text(response);
  for (std::string_view key : {"stdout", "stderr", "output"}) {
    if (auto s = lib::get_str(response, key)) text.append("\n").append(*s);
  }
  if (auto error = lib::get_str(payload, "error")) text.append("\n").append(*error);
  return text;
}

}  // namespace

std::vector<Event> normalize_hook(const schema::Envelope& envelope, NormalizerState& state,
                                  bool codex) {
  const json::Value& p = envelope.payload;
  if (!p.is_object() || p.contains("cursor_version") || p.contains("conversation_id")) return {};
  const std::optional<std::string> session_id = lib::get_str(p, "session_id");
  if (!session_id) return {};
  const std::string hook = lib::get_str(p, "hook_event_name").value_or("");
  const std::optional<std::string> turn_id = lib::get_str(p, "turn_id");
  const std::optional<std::string> tool_use_id = lib::get_str(p, "tool_use_id");

  ThreadState& thread = state.thread_state(thread_key(envelope.source, *session_id));
  if (!codex && !thread.client) {
    if (auto entry = envelope.meta_str("CLAUDE_CODE_ENTRYPOINT"))
      thread.client = std::string(*entry);
  }

  std::vector<Event> events;
  auto one = [&](Actor actor, schema::EventKind kind) -> Event& {
    events.push_back(lib::make_event(envelope, actor, std::move(kind)));
    return events.back();
  };
  auto custom = [&](Actor actor, std::string_view kind, json::Value data) {
    one(actor, lib::custom_kind(kind, std::move(data)));
  };

  if (hook == "Stop") {
    Event& e = one(Actor::Agent, ev::AiTurnEnd{});
    if (codex && turn_id) e.dedup_key = "turn:" + *turn_id;
  } else if (hook == "SessionStart") {
    Event& e = one(Actor::System, ev::AiSessionStart{lib::get_str(p, "model")});
    if (auto source = lib::get_str(p, "source")) e.refs.insert_or_assign("start_source", *source);
    if (codex) e.dedup_key = "session_start";
  } else if (hook == "SessionEnd") {
    Event& e = one(Actor::System, ev::AiSessionEnd{});
    if (auto reason = lib::get_str(p, "reason")) e.refs.insert_or_assign("reason", *reason);
  } else if (hook == "UserPromptSubmit") {
    const std::string prompt = lib::get_str(p, "prompt").value_or("");
    // Claude Code gives no turn id; its prompts are told apart by their count instead.
    const std::optional<std::string> turn = codex ? turn_id : std::nullopt;
    events.push_back(prompt_event(envelope, thread, prompt, false, turn));
    if (auto command = command_event(envelope, thread, prompt, turn))
      events.push_back(std::move(*command));
  } else if (hook == "PreToolUse") {
    if (turn_id) thread.hook_tool_turns.insert(*turn_id);
    events =
        tool_call_events(envelope, thread, tool_use_id, lib::get_str(p, "tool_name").value_or(""),
                         agents::field(p, "tool_input"));
  } else if (hook == "PostToolUse" || hook == "PostToolUseFailure") {
    bool ok = false;
    if (hook == "PostToolUse") {
      auto response = p.find("tool_response");
      ok = response == p.end() || !tool_response_failed(*response);
    }
    events = tool_result_events(envelope, thread, tool_use_id, lib::get_str(p, "tool_name"), ok,
                                tool_output_text(p));
  } else if (hook == "SubagentStop") {
    custom(Actor::Agent, "ai.subagent_stop", {{"agent_id", agents::field(p, "agent_id")}});
  } else if (hook == "PreCompact") {
    custom(Actor::System, "ai.compact", {{"trigger", agents::field(p, "trigger")}});
  } else if (hook == "Notification") {
    custom(Actor::System, "ai.notification",
           {{"message", agents::field(p, "message")},
            {"type", agents::field(p, "notification_type")}});
  } else if (hook == "PermissionRequest") {
    custom(Actor::System, "ai.permission_request", {{"tool", agents::field(p, "tool_name")}});
  } else {
    custom(Actor::System, "ai.hook", {{"event", hook}});
  }

  if (!codex) {
    if (auto mode = mode_change_event(envelope, thread, lib::get_str(p, "permission_mode")))
      events.insert(events.begin(), std::move(*mode));
  }
  for (Event& e : events) {
    e.thread = *session_id;
    e.client = thread.client;
    if (turn_id) e.refs.insert_or_assign("turn_id", *turn_id);
  }
  return events;
}

}  // namespace vq::observers::claude_code
