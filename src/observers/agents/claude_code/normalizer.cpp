#include "observers/agents/claude_code/normalizer.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "observers/agents/hooks.hpp"
#include "observers/agents/payload.hpp"
#include "observers/agents/steps.hpp"
#include "observers/normalizers/classify.hpp"

namespace vq::observers {

using schema::Actor;
using schema::Envelope;
using schema::Event;
namespace ev = schema::events;

namespace claude_code {

namespace {

using agents::field;
using agents::is_true;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// One transcript line being normalised: the line, its envelope and its thread.
struct Line {
  const Envelope& envelope;
  const json::Value& line;
  ThreadState& thread;
  std::vector<Event>& events;

  Event& push(Event event) {
    events.push_back(std::move(event));
    return events.back();
  }
  Event& push(Actor actor, schema::EventKind kind) {
    return push(lib::make_event(envelope, actor, std::move(kind)));
  }
  void append(std::vector<Event> more) {
    for (Event& e : more) events.push_back(std::move(e));
  }
};

void system_line(Line& l) {
  const std::string subtype = lib::get_str(l.line, "subtype").value_or("");
  const json::Value& line = l.line;
  if (subtype == "api_error") {
    l.push(Actor::System, lib::custom_kind("ai.api_error", {{"level", field(line, "level")}}));
  } else if (subtype == "compact_boundary") {
    const json::Value& meta = field(line, "compactMetadata");
    l.push(Actor::System,
           lib::custom_kind("ai.compact", {{"trigger", field(meta, "trigger")},
                                           {"pre_tokens", field(meta, "preTokens")}}));
  } else if (subtype == "turn_duration") {
    l.push(Actor::System,
           lib::custom_kind("ai.turn_duration", {{"duration_ms", field(line, "durationMs")}}));
  }
}

void assistant_line(Line& l, const json::Value& message) {
  const std::optional<std::string> model = lib::get_str(message, "model");
  const json::Value& content = field(message, "content");
  if (model == "<synthetic>") {
    l.push(Actor::System, lib::custom_kind("ai.error", {{"text", util::value_text(content)}}));
    return;
  }
  const std::optional<std::string> message_id = lib::get_str(message, "id");
  const std::string uuid = lib::get_str(l.line, "uuid").value_or("");
  if (content.is_array()) {
    for (std::size_t index = 0; index < content.size(); ++index) {
      const json::Value& block = content[index];
      const std::string type = lib::get_str(block, "type").value_or("");
      if (type == "tool_use") {
        l.append(tool_call_events(l.envelope, l.thread, lib::get_str(block, "id"),
                                  lib::get_str(block, "name").value_or(""), field(block, "input")));
      } else if (type == "text") {
        Event& e = l.push(Actor::Agent, ev::AiResponse{lib::get_str(block, "text").value_or("")});
        if (message_id) {
          const std::uint32_t n = ++l.thread.response_blocks[*message_id];
          e.dedup_key = "response:" + *message_id;
          if (n > 1) *e.dedup_key += "#" + std::to_string(n);
          e.refs.insert_or_assign("message_id", *message_id);
        } else {
          e.dedup_key = "reply:" + uuid + ":" + std::to_string(index);
        }
      }
    }
  }

  const json::Value& usage = field(message, "usage");
  if (!message.is_object() || !message.contains("usage")) return;
  std::optional<std::string> key = message_id ? message_id : lib::get_str(l.line, "requestId");
  const std::uint64_t output = lib::get_u64(usage, "output_tokens");
  if (output == 0) return;
  if (key && !l.thread.usage_seen.insert(*key).second) return;
  if (model) l.thread.model = model;
  Event& e = l.push(Actor::Agent,
                    ev::AiUsage{model,
                                saturating_add(lib::get_u64(usage, "input_tokens"),
                                               lib::get_u64(usage, "cache_creation_input_tokens")),
                                output, lib::get_u64(usage, "cache_read_input_tokens")});
  if (auto request = lib::get_str(l.line, "requestId"))
    e.refs.insert_or_assign("request_id", *request);
  if (message_id) e.refs.insert_or_assign("message_id", *message_id);
  if (key) e.dedup_key = "usage:" + *key;
}

// Whether the line says its prompt text came from the host, not from the candidate.
bool forced_injected(const json::Value& line) {
  const json::Value& origin_kind = field(field(line, "origin"), "kind");
  if (is_true(line, "isMeta")) return true;
  if (origin_kind.is_string() && origin_kind.get_ref<const std::string&>() != "human") return true;
  if (lib::get_str(line, "promptSource") == "system") return true;
  const std::string turn_origin = lib::get_str(line, "turnOrigin").value_or("");
  return turn_origin == "peer" || turn_origin == "auto_continuation" ||
         turn_origin == "task_notification" || turn_origin == "host_synthetic";
}

void classify_prompt(Line& l, std::string_view text) {
  const std::string_view t = utf8::trim_start(text);
  if (t.starts_with("[Request interrupted")) {
    Event& e = l.push(Actor::Human, ev::AiInterrupt{});
    e.dedup_key = "interrupt:" + lib::get_str(l.line, "uuid").value_or("");
    return;
  }
  static constexpr std::string_view kBashOpen = "<bash-input>";
  if (t.starts_with(kBashOpen)) {
    std::string_view command = t.substr(kBashOpen.size());
    command = command.substr(0, command.find("</bash-input>"));
    Event& e =
        l.push(Actor::Human, ev::ShellCommand{std::string(command), lib::get_str(l.line, "cwd")});
    e.refs.insert_or_assign("via", "claude-bash-mode");
    return;
  }
  static constexpr std::string_view kRecords[] = {"<local-command",
                                                  "<command-name>",
                                                  "<command-message>",
                                                  "<command-args>",
                                                  "<bash-stdout>",
                                                  "<bash-stderr>",
                                                  "This session is being continued"};
  for (std::string_view prefix : kRecords) {
    if (!t.starts_with(prefix)) continue;
    // Only records that name a command count; command output, bash output and continuation
    // summaries end here.
    std::optional<std::string_view> name = tag_text(t, "command-name");
    if (!name) return;
    std::string command = name->starts_with("/") ? std::string(*name) : "/" + std::string(*name);
    if (auto args = tag_text(t, "command-args")) command.append(" ").append(*args);
    if (auto e = command_event(l.envelope, l.thread, command, std::nullopt)) l.push(std::move(*e));
    return;
  }
  l.push(prompt_event(l.envelope, l.thread, text, forced_injected(l.line), std::nullopt));
}

void permission_decision(Line& l, const std::optional<std::string>& tool_use_id) {
  const json::Value& decision_record = field(l.line, "permissionDecision");
  const std::optional<std::string> decision = lib::get_str(decision_record, "decision");
  const std::string source = lib::get_str(decision_record, "source").value_or("");
  const std::optional<std::string> denial = lib::get_str(l.line, "toolDenialKind");
  const bool by_user = source.starts_with("user");
  if (!denial && decision != "reject" && !by_user) return;

  std::string tool;
  if (tool_use_id) {
    if (const std::string* known = l.thread.tool_names.find(*tool_use_id)) tool = *known;
  }
  const bool allowed = decision == "accept" && !denial;
  const Actor actor = by_user || denial == "user-rejected" ? Actor::Human : Actor::System;
  Event& e = l.push(actor, ev::AiPermissionDecision{std::move(tool), allowed});
  if (denial) e.refs.insert_or_assign("denial", *denial);
  if (tool_use_id) {
    e.refs.insert_or_assign("tool_use_id", *tool_use_id);
    e.dedup_key = "perm:" + *tool_use_id;
  }
}

void user_line(Line& l, const json::Value& message) {
  const json::Value& content = field(message, "content");
  if (content.is_string()) {
    classify_prompt(l, content.get_ref<const std::string&>());
    return;
  }
  if (!content.is_array()) return;
  for (const json::Value& block : content) {
    const std::string type = lib::get_str(block, "type").value_or("");
    if (type == "text") {
      classify_prompt(l, lib::get_str(block, "text").value_or(""));
    } else if (type == "tool_result") {
      const std::optional<std::string> id = lib::get_str(block, "tool_use_id");
      l.append(tool_result_events(l.envelope, l.thread, id, std::nullopt,
                                  !is_true(block, "is_error"),
                                  util::value_text(field(block, "content"))));
      permission_decision(l, id);
    }
  }
}

}  // namespace

std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return utf8::trim(text.substr(from, end - from));
}

}  // namespace claude_code

std::vector<Event> ClaudeCodeNormalizer::normalize(const Envelope& envelope,
                                                   NormalizerState& state) const {
  if (envelope.surface == schema::Surface::Hook)
    return claude_code::normalize_hook(envelope, state, false);
  if (envelope.surface != schema::Surface::Transcript) return {};

  const json::Value& line = envelope.payload;
  const std::string type = lib::get_str(line, "type").value_or("");
  if (type != "user" && type != "assistant" && type != "system") return {};
  if (agents::is_true(line, "isSidechain")) return {};
  const std::optional<std::string> session_id = lib::get_str(line, "sessionId");
  if (!session_id) return {};
  ThreadState& thread = state.thread_state(claude_code::thread_key(envelope.source, *session_id));
  if (auto uuid = lib::get_str(line, "uuid")) {
    if (!thread.seen_uuids.insert(*uuid).second) return {};
  }
  if (!thread.client) thread.client = lib::get_str(line, "entrypoint");

  std::vector<Event> events;
  claude_code::Line l{envelope, line, thread, events};
  const json::Value& message = agents::field(line, "message");
  if (type == "user") {
    claude_code::user_line(l, message);
  } else if (type == "assistant") {
    claude_code::assistant_line(l, message);
  } else {
    claude_code::system_line(l);
  }

  const std::optional<time::Instant> ts = lib::get_time(line, "timestamp");
  const std::optional<std::string> prompt_id = lib::get_str(line, "promptId");
  for (Event& e : events) {
    e.thread = *session_id;
    e.client = thread.client;
    if (ts) e.ts = *ts;
    if (prompt_id) e.refs.insert_or_assign("prompt_id", *prompt_id);
  }
  return events;
}

}  // namespace vq::observers
