#include "observers/agents/steps.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "observers/agents/payload.hpp"
#include "observers/normalizers/classify.hpp"
#include "observers/normalizers/lib.hpp"

namespace vq::observers {

using schema::Actor;
using schema::Envelope;
using schema::Event;
namespace ev = schema::events;

namespace util {

std::optional<std::string> shell_command_of(std::string_view tool_name, const json::Value& input) {
  static constexpr std::string_view kShells[] = {
      "Bash", "bash", "shell", "Shell", "local_shell", "exec_command", "local_shell_call"};
  bool shell = false;
  for (std::string_view s : kShells) shell = shell || s == tool_name;
  if (!shell || !input.is_object()) return std::nullopt;
  auto it = input.find("command");
  if (it == input.end()) it = input.find("cmd");
  if (it == input.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return std::nullopt;
  std::vector<const std::string*> words;
  for (const json::Value& element : *it) {
    if (element.is_string()) words.push_back(&element.get_ref<const std::string&>());
  }
  if (words.size() == 3 && (*words[1] == "-c" || *words[1] == "-lc")) return *words[2];
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += *words[i];
  }
  return joined;
}

}  // namespace util

namespace claude_code {

namespace {

void set_tool_ref(Event& event, const std::string& id, std::string_view key_prefix) {
  event.refs.insert_or_assign("tool_use_id", id);
  event.dedup_key = std::string(key_prefix) + id;
}

std::uint32_t bump(CountMap& counts, schema::Surface surface, std::string text) {
  return ++counts[CountKey{surface_number(surface), std::move(text)}];
}

}  // namespace

std::string thread_key(std::string_view source, std::string_view thread_id) {
  std::string key;
  key.reserve(source.size() + thread_id.size() + 8);
  key.append(source).append("/thread:").append(thread_id);
  return key;
}

std::vector<Event> tool_call_events(const Envelope& envelope, ThreadState& thread,
                                    const std::optional<std::string>& tool_use_id,
                                    const std::string& name, const json::Value& input) {
  if (tool_use_id) thread.tool_names.insert_or_assign(*tool_use_id, name);
  std::optional<std::string> command = util::shell_command_of(name, input);

  std::vector<Event> events;
  events.push_back(lib::make_event(
      envelope, Actor::Agent, ev::AiToolCall{tool_use_id, name, input, util::tool_category(name)}));
  if (tool_use_id) set_tool_ref(events.back(), *tool_use_id, "call:");
  if (!command) return events;

  if (util::is_test_command(*command)) {
    events.push_back(lib::make_event(envelope, Actor::Agent, ev::TestRun{*command}));
    if (tool_use_id) {
      thread.test_calls.insert_or_assign(*tool_use_id, *command);
      set_tool_ref(events.back(), *tool_use_id, "test:");
    }
  } else if (auto kind = util::check_kind_of(*command)) {
    events.push_back(lib::make_event(envelope, Actor::Agent, ev::CheckRun{*kind, *command}));
    if (tool_use_id) {
      thread.check_calls.insert_or_assign(*tool_use_id, *kind);
      set_tool_ref(events.back(), *tool_use_id, "check:");
    }
  }
  return events;
}

std::vector<Event> tool_result_events(const Envelope& envelope, ThreadState& thread,
                                      const std::optional<std::string>& tool_use_id,
                                      std::optional<std::string> name, bool ok,
                                      std::string_view output) {
  if (!name && tool_use_id) {
    if (const std::string* known = thread.tool_names.find(*tool_use_id)) name = *known;
  }
  std::vector<Event> events;
  events.push_back(
      lib::make_event(envelope, Actor::Agent, ev::AiToolResult{tool_use_id, std::move(name), ok}));
  if (!tool_use_id) return events;
  const std::string& id = *tool_use_id;
  set_tool_ref(events.back(), id, "result:");

  if (const std::string* test = thread.test_calls.find(id)) {
    const std::optional<bool> outcome = util::test_outcome(*test, ok);
    const util::TestCounts counts = util::parse_test_counts(output);
    bool passed = false;
    if (outcome) {
      passed = *outcome && counts.failed.value_or(0) == 0;
    } else if (counts.failed) {
      passed = *counts.failed == 0 && counts.passed.has_value();
    } else if (counts.passed) {
      passed = true;
    } else {
      return events;  // nothing tells how the tests went
    }
    events.push_back(lib::make_event(envelope, Actor::Agent,
                                     ev::TestResult{counts.passed, counts.failed, passed,
                                                    util::parse_failed_test_names(output)}));
    set_tool_ref(events.back(), id, "test_result:");
    return events;
  }
  if (const schema::CheckKind* check = thread.check_calls.find(id)) {
    events.push_back(lib::make_event(envelope, Actor::Agent, ev::CheckResult{*check, ok}));
    set_tool_ref(events.back(), id, "check_result:");
  }
  return events;
}

Stripped strip_system_reminders(std::string_view text) {
  static constexpr std::string_view kOpen = "<system-reminder>";
  static constexpr std::string_view kClose = "</system-reminder>";
  Stripped out{utf8::trim_start(text), false};
  while (out.rest.starts_with(kOpen)) {
    const std::size_t close = out.rest.find(kClose);
    if (close == std::string_view::npos) break;
    out.rest = utf8::trim_start(out.rest.substr(close + kClose.size()));
    out.stripped = true;
  }
  return out;
}

bool looks_injected(std::string_view text) {
  const std::string_view t = utf8::trim_start(text);
  return t.empty() || t.starts_with("<task-notification>") ||
         t.starts_with("Another Claude session") || t.starts_with("<system-reminder>") ||
         t.starts_with("Base directory for this skill");
}

Event prompt_event(const Envelope& envelope, ThreadState& thread, std::string_view text,
                   bool force_injected, const std::optional<std::string>& turn_id) {
  const Stripped stripped = strip_system_reminders(text);
  const bool injected = force_injected || looks_injected(stripped.rest);
  const std::string_view shown = stripped.rest.empty() ? text : stripped.rest;
  const std::string hash = util::sha256_hex(text);

  Event event = lib::make_event(envelope, injected ? Actor::System : Actor::Human,
                                ev::AiPrompt{std::string(shown), injected});
  if (turn_id) {
    event.dedup_key = *turn_id + "/prompt:" + hash;
  } else {
    const std::uint32_t n = bump(thread.prompt_counts, envelope.surface, hash);
    event.dedup_key = "prompt:" + hash + "#" + std::to_string(n);
  }
  if (stripped.stripped) event.refs.insert_or_assign("context_stripped", "system-reminder");
  return event;
}

std::optional<Event> command_event(const Envelope& envelope, ThreadState& thread,
                                   std::string_view text,
                                   const std::optional<std::string>& turn_id) {
  std::optional<SlashCommand> command = parse_slash_command(strip_system_reminders(text).rest);
  if (!command) return std::nullopt;
  std::string key;
  if (turn_id) {
    key = *turn_id + "/command:" + command->name;
  } else {
    const std::uint32_t n = bump(thread.command_counts, envelope.surface, command->name);
    key = "command:" + command->name + "#" + std::to_string(n);
  }
  Event event = lib::make_event(envelope, Actor::Human,
                                ev::AiCommand{std::move(command->name), std::move(command->args)});
  event.dedup_key = std::move(key);
  return event;
}

std::optional<Event> mode_change_event(const Envelope& envelope, ThreadState& thread,
                                       const std::optional<std::string>& mode) {
  if (!mode || mode->empty() || thread.mode == mode) return std::nullopt;
  std::optional<std::string> previous = std::exchange(thread.mode, *mode);
  const Actor actor = previous ? Actor::Human : Actor::System;
  return lib::make_event(envelope, actor, ev::AiModeChange{*mode, std::move(previous)});
}

std::optional<SlashCommand> parse_slash_command(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  if (t.size() < 2 || t.front() != '/') return std::nullopt;
  const std::string_view body = t.substr(1);
  // The name ends at the first white-space character, which may be any Unicode one.
  std::size_t end = body.size();
  std::size_t next_pos = body.size();
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t at = pos;
    char32_t c = 0;
    if (!utf8::next(body, pos, c)) break;
    if (utf8::is_whitespace(c)) {
      end = at;
      next_pos = pos;
      break;
    }
  }
  const std::string_view name = body.substr(0, end);
  if (name.empty() || name.size() > 64) return std::nullopt;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name.front())) return std::nullopt;
  for (char c : name) {
    const bool allowed =
        letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!allowed) return std::nullopt;
  }
  SlashCommand command{std::string(name), std::nullopt};
  const std::string_view args = utf8::trim(body.substr(next_pos));
  if (!args.empty()) command.args = std::string(args);
  return command;
}

bool tool_response_failed(const json::Value& response) {
  if (agents::is_true(response, "is_error") || agents::is_true(response, "interrupted") ||
      agents::is_false(response, "success"))
    return true;
  const json::Value* code = agents::at_path(response, {"exit_code"});
  if (code == nullptr) code = &agents::field(response, "exitCode");
  const std::optional<std::int64_t> n = agents::as_i64(*code);
  return n && *n != 0;
}

}  // namespace claude_code
}  // namespace vq::observers
