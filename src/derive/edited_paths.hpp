// Which files one agent tool call edited, read from the tool's name and input as the
// `ai.tool_call` event carries them. The summary counts these paths as touched and the editor
// model opens or extends a review of the agent's edit for each. Paths come back as the input
// wrote them; making them relative to the workspace is the caller's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vq::derive::summary {

// The files the call edited, in order. Edit tools ("Tab", "Edit", "Write", "MultiEdit",
// "NotebookEdit", exact case) name them in `file_path`, `notebook_path` and `edits[].file_path`
// (an entry equal to the one before it dropped); any other tool edits files only through patch
// texts, whose headers name them (each path once, first-seen order).
std::vector<std::string> edited_paths(std::string_view tool, const json::Value& input);

// Every string inside a value, depth first: array elements in order, object members in
// ascending key order (keys themselves are not collected).
std::vector<std::string> json_strings(const json::Value& value);

// The paths named by the patch headers of one text: every "*** Add File: " header first, then
// "*** Update File: ", "*** Delete File: " and "*** Move to: ", each group in text order; the
// path runs to the line end or a quote, backslash or backtick, trimmed; each path once.
std::vector<std::string> patch_paths(std::string_view text);

}  // namespace vq::derive::summary
