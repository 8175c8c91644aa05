// The steps every agent normaliser builds its tool, prompt, slash-command and mode events with.
// A hook payload, a transcript line and a rollout line that report one action all pass through
// these steps, so the copies carry one dedup key and the merger keeps one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "observers/normalizers/state.hpp"
#include "schema/envelope.hpp"
#include "schema/events/event.hpp"

namespace vq::observers {

namespace util {

// The command line a shell tool call runs: the input's `command` (else `cmd`) as a text, or an
// argument list joined with blanks ("sh -c SCRIPT" gives the script). None for tools that are
// not shells.
std::optional<std::string> shell_command_of(std::string_view tool_name, const json::Value& input);

}  // namespace util

namespace claude_code {

// The key of an agent thread's state: "{source}/thread:{thread id}".
std::string thread_key(std::string_view source, std::string_view thread_id);

// `ai.tool_call`, then `test.run` or `check.run` when the call runs a test or a check command.
// With an id the thread remembers the tool name and the test or check, so the result can be
// classified when it arrives.
std::vector<schema::Event> tool_call_events(const schema::Envelope& envelope, ThreadState& thread,
                                            const std::optional<std::string>& tool_use_id,
                                            const std::string& name, const json::Value& input);

// `ai.tool_result`, then with an id `test.result` or `check.result` for a remembered test or
// check call. A result without a name takes the one its call left.
std::vector<schema::Event> tool_result_events(const schema::Envelope& envelope, ThreadState& thread,
                                              const std::optional<std::string>& tool_use_id,
                                              std::optional<std::string> name, bool ok,
                                              std::string_view output);

// `ai.prompt` of a text as received. Without a turn id the key counts the sightings of the text
// per surface, so the n-th hook copy and the n-th transcript copy meet.
schema::Event prompt_event(const schema::Envelope& envelope, ThreadState& thread,
                           std::string_view text, bool force_injected,
                           const std::optional<std::string>& turn_id);

// `ai.command` when the text is a slash command; counted per surface without a turn id.
std::optional<schema::Event> command_event(const schema::Envelope& envelope, ThreadState& thread,
                                           std::string_view text,
                                           const std::optional<std::string>& turn_id);

// `ai.mode_change` when the mode is not empty and differs from the thread's last one. The first
// mode of a thread is the system's, later changes the candidate's.
std::optional<schema::Event> mode_change_event(const schema::Envelope& envelope,
                                               ThreadState& thread,
                                               const std::optional<std::string>& mode);

// The text after leading white space and leading "<system-reminder>" blocks, and whether a
// block was removed. An unclosed block stays.
struct Stripped {
  std::string_view rest;
  bool stripped = false;
};
Stripped strip_system_reminders(std::string_view text);

// Whether a prompt text was put in by the agent's host rather than typed.
bool looks_injected(std::string_view text);

struct SlashCommand {
  std::string name;  // without the slash
  std::optional<std::string> args;

  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};
std::optional<SlashCommand> parse_slash_command(std::string_view text);

// Whether a hook's `tool_response` reports a failure: an error, an interruption, `success`
// false or a non-zero exit code.
bool tool_response_failed(const json::Value& response);

}  // namespace claude_code
}  // namespace vq::observers
