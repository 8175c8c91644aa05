#include "observers/agents/codex/normalizer.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "observers/agents/codex/tools.hpp"
#include "observers/agents/hooks.hpp"
#include "observers/agents/payload.hpp"
#include "observers/agents/steps.hpp"
#include "observers/normalizers/classify.hpp"

namespace vq::observers {

using schema::Actor;
using schema::Envelope;
using schema::Event;
namespace ev = schema::events;

namespace codex {

namespace {

using agents::at_path;
using agents::field;

std::vector<Event> notification(const Envelope& envelope, NormalizerState& state) {
  const json::Value& p = envelope.payload;
  const std::optional<std::string> thread = lib::get_str(p, "thread-id");
  std::optional<std::string> client;
  if (thread) client = state.thread_state(claude_code::thread_key(envelope.source, *thread)).client;
  const std::optional<std::string> turn = lib::get_str(p, "turn-id");
  const std::string type = lib::get_str(p, "type").value_or("");

  const bool turn_end = type == "agent-turn-complete";
  Event event = turn_end ? lib::make_event(envelope, Actor::Agent, ev::AiTurnEnd{})
                         : lib::make_event(envelope, Actor::System,
                                           lib::custom_kind("ai.notify", {{"type", type}}));
  event.thread = thread;
  event.client = client;
  if (turn) {
    event.refs.insert_or_assign("turn_id", *turn);
    if (turn_end) event.dedup_key = "turn:" + *turn;
  }
  std::vector<Event> events;
  events.push_back(std::move(event));
  return events;
}

// The permission mode of a turn context: the approval policy, with the sandbox policy after a
// "/" when it names one.
std::optional<std::string> context_mode(const json::Value& item) {
  std::optional<std::string> approval = lib::get_str(item, "approval_policy");
  if (!approval) return std::nullopt;
  if (!item.contains("sandbox_policy")) return approval;
  const json::Value& sandbox = item["sandbox_policy"];
  std::optional<std::string> s;
  if (sandbox.is_string()) {
    s = sandbox.get<std::string>();
  } else {
    s = lib::get_str(sandbox, "type");
    if (!s) s = lib::get_str(sandbox, "mode");
  }
  if (!s) return approval;
  return *approval + "/" + *s;
}

}  // namespace

bool is_injected_prompt(std::string_view text) {
  const std::string_view t = utf8::trim_start(text);
  if (t.empty()) return false;
  return t.front() == '<' || t.substr(0, 24) == "# AGENTS.md instructions";
}

std::string text_dedup_key(std::string_view turn, std::string_view label, std::string_view text) {
  std::string inner = std::string(label) + ":" + util::sha256_hex(text);
  return std::string(turn) + "/" + inner;
}

Event usage_event(const Envelope& envelope, const std::optional<std::string>& model,
                  const json::Value& usage) {
  const std::uint64_t cached = lib::get_u64(usage, "cached_input_tokens");
  const std::uint64_t input = lib::get_u64(usage, "input_tokens");
  return lib::make_event(envelope, Actor::Agent,
                         ev::AiUsage{model, input > cached ? input - cached : 0,
                                     lib::get_u64(usage, "output_tokens"), cached});
}

std::vector<Event> normalize_rollout_line(const Envelope& envelope, NormalizerState& state) {
  const json::Value& line = envelope.payload;
  const std::string file = std::string(envelope.meta_str("file").value_or("?"));
  const json::Value& prime_value = field(envelope.meta, "prime");
  const bool prime = prime_value.is_boolean() && prime_value.get<bool>();
  const std::string line_type = lib::get_str(line, "type").value_or("");
  const json::Value& item = field(line, "payload");
  const std::string item_type = lib::get_str(item, "type").value_or("");

  RolloutState& rollout = state.rollout_state("codex/rollout:" + file);
  if (line_type == "session_meta" && !rollout.session_id) {
    rollout.session_id = lib::get_str(item, "id");
    if (!rollout.session_id) rollout.session_id = lib::get_str(item, "session_id");
  } else if (line_type == "turn_context" ||
             (line_type == "event_msg" && item_type == "task_started")) {
    if (auto turn = lib::get_str(item, "turn_id")) rollout.turn_id = std::move(turn);
    if (auto model = lib::get_str(item, "model")) rollout.model = std::move(model);
  } else if (line_type == "token_usage_record") {
    rollout.usage_records = true;
  }
  if (!rollout.session_id) return {};
  const std::string session_id = *rollout.session_id;

  std::string turn;
  const json::Value* turn_value =
      at_path(item, {"internal_chat_message_metadata_passthrough", "turn_id"});
  if (turn_value == nullptr) turn_value = at_path(item, {"turn_id"});
  if (turn_value != nullptr && turn_value->is_string()) {
    turn = turn_value->get<std::string>();
  } else if (rollout.turn_id) {
    turn = *rollout.turn_id;
  }

  ThreadState& thread = state.thread_state(claude_code::thread_key(envelope.source, session_id));
  if (line_type == "session_meta") {
    if (auto originator = lib::get_str(item, "originator")) thread.client = std::move(originator);
  }
  if (prime) return {};

  std::vector<Event> events;
  auto push = [&](Actor actor, schema::EventKind kind) -> Event& {
    events.push_back(lib::make_event(envelope, actor, std::move(kind)));
    return events.back();
  };
  auto prompt = [&](const std::string& text, bool injected) {
    Event& e = push(injected ? Actor::System : Actor::Human, ev::AiPrompt{text, injected});
    e.dedup_key = text_dedup_key(turn, "prompt", text);
    if (!injected) {
      if (auto command = claude_code::command_event(envelope, thread, text, turn))
        events.push_back(std::move(*command));
    }
  };
  auto reply = [&](const std::string& text) {
    push(Actor::Agent, ev::AiResponse{text}).dedup_key = text_dedup_key(turn, "reply", text);
  };

  if (line_type == "session_meta") {
    Event& e = push(Actor::System, ev::AiSessionStart{rollout.model});
    e.dedup_key = "session_start";
    if (auto version = lib::get_str(item, "cli_version"))
      e.refs.insert_or_assign("cli_version", *version);
  } else if (line_type == "turn_context") {
    if (auto mode = claude_code::mode_change_event(envelope, thread, context_mode(item))) {
      mode->dedup_key = turn + "/mode";
      events.push_back(std::move(*mode));
    }
  } else if (line_type == "event_msg") {
    if (item_type == "token_count") {
      const json::Value* last = at_path(item, {"info", "last_token_usage"});
      if (!rollout.usage_records && last != nullptr &&
          lib::get_u64(*last, "input_tokens") + lib::get_u64(*last, "output_tokens") != 0)
        events.push_back(usage_event(envelope, rollout.model, *last));
    } else if (item_type == "user_message") {
      const std::string text = lib::get_str(item, "message").value_or("");
      prompt(text, is_injected_prompt(text));
    } else if (item_type == "turn_aborted") {
      push(Actor::Human, ev::AiInterrupt{}).dedup_key = "interrupt:" + turn;
    } else if (item_type == "agent_message") {
      reply(lib::get_str(item, "message").value_or(""));
    } else if (item_type == "task_complete") {
      push(Actor::Agent, ev::AiTurnEnd{}).dedup_key =
          "turn:" + lib::get_str(item, "turn_id").value_or(turn);
    } else if (item_type == "item_completed") {
      events = item_completed(envelope, thread, item);
    }
  } else if (line_type == "response_item") {
    if (item_type == "message") {
      const std::string role = lib::get_str(item, "role").value_or("");
      const json::Value& content = field(item, "content");
      if (content.is_array()) {
        for (const json::Value& element : content) {
          std::optional<std::string> text = lib::get_str(element, "text");
          if (!text) continue;
          if (role == "user" && !is_injected_prompt(*text)) {
            prompt(*text, false);
          } else if (role == "assistant") {
            reply(*text);
          }
        }
      }
    } else if (item_type == "function_call" || item_type == "custom_tool_call" ||
               item_type == "local_shell_call") {
      events = tool_call_line(envelope, thread, rollout, item, item_type, turn);
    } else if (item_type == "function_call_output" || item_type == "custom_tool_call_output" ||
               item_type == "local_shell_call_output") {
      events = tool_output_line(envelope, thread, rollout, item);
    }
  } else if (line_type == "token_usage_record") {
    events.push_back(usage_event(envelope, rollout.model, field(item, "usage")));
    Event& e = events.back();
    if (auto response = lib::get_str(item, "response_id")) {
      e.dedup_key = "usage:" + *response;
      e.refs.insert_or_assign("response_id", *response);
    }
  }

  const std::optional<time::Instant> ts = lib::get_time(line, "timestamp");
  for (Event& e : events) {
    e.thread = session_id;
    e.client = thread.client;
    if (ts && e.ts == envelope.received_at) e.ts = *ts;
    if (!turn.empty() && e.refs.count("turn_id") == 0) e.refs.emplace("turn_id", turn);
  }
  return events;
}

}  // namespace codex

std::vector<Event> CodexNormalizer::normalize(const Envelope& envelope,
                                              NormalizerState& state) const {
  if (envelope.surface == schema::Surface::Transcript)
    return codex::normalize_rollout_line(envelope, state);
  if (envelope.surface != schema::Surface::Hook) return {};
  const json::Value& p = envelope.payload;
  if (p.is_object() && p.contains("hook_event_name"))
    return claude_code::normalize_hook(envelope, state, true);
  if (lib::get_str(p, "type")) return codex::notification(envelope, state);
  return {};
}

}  // namespace vq::observers
