// Which files one agent tool call edited, read from the tool's name and input as the
// `ai.tool_call` event carries them. The summary counts these paths as touched and the editor
// model opens or extends a review of the agent's edit for each. Paths come back as the input
// wrote them; making them relative to the workspace is the caller's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vq::derive::summary {

// The files the call edited, in order. Edit tools ("Tab", "Edit", "Write", "MultiEdit",
// "NotebookEdit", exact case) name them in `file_path`, `notebook_path` and `edits[].file_path`
// (an entry equal to the one before it dropped); any other tool edits files only through patch
// texts, whose headers name them (each path once, first-seen order). The patch texts are the
// strings inside the input, depth first (array elements in order, object members in ascending
// key order); in each, every "*** Add File: " header comes first, then "*** Update File: ",
// "*** Delete File: " and "*** Move to: ", each group in text order; a path runs to the line end
// or a quote, backslash or backtick, trimmed.
std::vector<std::string> edited_paths(std::string_view tool, const json::Value& input);

}  // namespace vq::derive::summary
