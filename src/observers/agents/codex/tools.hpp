// Tool calls in rollout files: a call item and its output item share a call id, and a
// completion record may stand for a whole command or file change. They become the tool events
// of the shared steps, so a call seen both in a hook and in the rollout meets itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "observers/normalizers/state.hpp"
#include "schema/envelope.hpp"
#include "schema/events/event.hpp"

namespace vq::observers::codex {

// The events of a call item (`function_call`, `custom_tool_call`, `local_shell_call`). The
// file's state learns the call's name, and whether it ran in code mode, for its output.
std::vector<schema::Event> tool_call_line(const schema::Envelope& envelope, ThreadState& thread,
                                          RolloutState& rollout, const json::Value& item,
                                          std::string_view item_type, std::string_view turn);

// The events of an output item: the result of the call with the same call id.
std::vector<schema::Event> tool_output_line(const schema::Envelope& envelope, ThreadState& thread,
                                            RolloutState& rollout, const json::Value& item);

// The call and result events of a completion record (`item_completed`) of a command or a file
// change, timed by the record's start and end.
std::vector<schema::Event> item_completed(const schema::Envelope& envelope, ThreadState& thread,
                                          const json::Value& record);

struct ToolCall {
  std::string name;
  json::Value input;
  bool code_mode = false;
};
// The name and input of a call item; a freeform patch and code-mode code get inputs that list
// the files and tools they touch.
ToolCall tool_call_of(const json::Value& item, std::string_view item_type);

// The tools that code-mode code calls as "tools.NAME(", in order of first call; "apply_patch"
// too when the code holds a patch.
std::vector<std::string> code_mode_tools(std::string_view code);

// The paths a patch adds, updates, deletes and moves to, in that order, each once.
std::vector<std::string> patch_files(std::string_view text);

struct ExecOutput {
  bool ok = true;
  std::string text;
};
// Whether a tool output reports success, from its exit code where it states one, and its text.
ExecOutput exec_output(const json::Value& output);

}  // namespace vq::observers::codex
