// The organisation MCP server's 23 tools: one fixed table in the order `tools/list` shows it,
// each entry with its texts, its input schema and the builder that turns a call's arguments
// into one organisation API request; the listing and the two forms of a tool result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "schema/mcp/org_arguments.hpp"

namespace vq::schema::mcp {

struct OrgTool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  json::Value (*schema)();
  Built (*build)(const json::Value& arguments);
  std::optional<std::string_view> scope;  // the API key scope the request needs; not checked here
  bool read_only = false;
  bool destructive = false;
  bool open_world = false;
};

std::span<const OrgTool> org_tool_table();
// Exact, case-sensitive match.
const OrgTool* find_org_tool(std::string_view name);

json::Value org_tool_to_json(const OrgTool& tool);
json::Value collect_tools_json(std::span<const OrgTool> tools);

// [{"text":text,"type":"text"}]
// The `stages` argument of create_job and update_job: not given, the stage objects, or a
// refusal naming the element ("stages[{i}]: ...").
Read<std::vector<json::Value>> read_stages(const json::Value& arguments);

json::Value text_content(std::string text);
// An API answer as the result: an object as it is, anything else as {"data": answer}.
json::Value tool_success_result(const json::Value& answer);
// {"content": "{code}: {message}", "structuredContent": {error, message[, status]}, isError}
json::Value tool_error_result(std::string_view code, std::string_view message,
                              std::optional<int> status);

}  // namespace vq::schema::mcp
