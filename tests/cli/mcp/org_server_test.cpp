// The organisation MCP server's message rules: what each kind of message is answered with, the
// protocol version it announces, the client slug and label, and how a tool call turns into the
// request to perform or a tool error without one.
#include "cli/mcp/org_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json.hpp"

namespace vq::cli::mcp {
namespace {

using json::Value;

// The compact reply line of a message, "" for no reply, "perform {tool} {method} {path}".
std::string outcome_of(const std::string& line) {
  OrgOutcome outcome = dispatch_org_request(Value::parse(line), "0.22.0");
  if (auto* reply = std::get_if<Value>(&outcome)) return json::to_compact(*reply);
  if (auto* perform = std::get_if<OrgPerform>(&outcome))
    return "perform " + perform->tool + " " + perform->request.method + " " +
           perform->request.path + " id " + perform->id.dump();
  return "";
}

TEST(OrgMcpDispatch, AnswersEachKindOfMessage) {
  struct Case {
    std::string line, outcome;
  };
  const std::string batch =
      R"j({"error":{"code":-32600,"message":"send one JSON-RPC 2.0 message (batches are not supported)"},"id":null,"jsonrpc":"2.0"})j";
  const Case cases[] = {
      {"[]", batch},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", batch},
      {"5", batch},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"prompts/list"})",
       R"({"id":"a","jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/lis\"t"})",
       R"({"error":{"code":-32601,"message":"unknown method \"tools/lis\\\"t\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})",
       R"({"error":{"code":-32602,"message":"`name` is required"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Whoami"}})",
       R"({"error":{"code":-32602,"message":"unknown tool \"Whoami\""},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"`arguments` must be an object"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami","arguments":null}})",
       "perform whoami GET /public/v1/whoami id 4"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_job","arguments":{"job":"a/b"}}})",
       "perform get_job GET /public/v1/jobs/a%2Fb id 5"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"get_job"}})",
       R"({"id":6,"jsonrpc":"2.0","result":{"content":[{"text":"invalid_arguments: `job` is required","type":"text"}],"isError":true,"structuredContent":{"error":"invalid_arguments","message":"`job` is required"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(outcome_of(c.line), c.outcome);
  }
}

TEST(OrgMcpDispatch, InitializeNegotiatesTheVersionAndListsTheTable) {
  auto result = [](const std::string& params) {
    return Value::parse(outcome_of(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" +
                                   params + "}"))["result"];
  };
  const Value first = result(R"({"protocolVersion":"2025-03-26"})");
  EXPECT_EQ(first["protocolVersion"], "2025-03-26");
  EXPECT_EQ(json::to_compact(first["capabilities"]), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(json::to_compact(first["serverInfo"]),
            R"({"name":"vantorque","title":"Vantorque","version":"0.22.0"})");
  EXPECT_EQ(first["instructions"].get<std::string>().rfind("Vantorque records how candidates", 0), 0u);
  EXPECT_EQ(result(R"({"protocolVersion":"2024-11-05"})")["protocolVersion"], "2025-11-25");
  EXPECT_EQ(result(R"({"protocolVersion":20250618})")["protocolVersion"], "2025-11-25");
  EXPECT_EQ(result("null")["protocolVersion"], "2025-11-25");

  const Value listed = Value::parse(outcome_of(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(listed["result"]["tools"].size(), 23u);
  EXPECT_FALSE(listed["result"].contains("nextCursor"));
}

TEST(OrgMcpClient, SlugsKeepOnlyHeaderSafeCharacters) {
  struct Case {
    std::string text;
    std::optional<std::string> slug;
  };
  const Case cases[] = {
      {"Claude Code", "claude-code"},
      {"2.1.0 (beta)", "2.1.0--beta"},
      {"+++", std::nullopt},
      {"", std::nullopt},
      {"a\r\nX-Evil: 1", "a--x-evil--1"},
      {"é/ü_x-", "_x"},  // each non-ASCII character is one "-", then the ends are trimmed
      {std::string(63, 'a') + "-b", std::string(63, 'a')},
      {std::string(70, 'A'), std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(slug_client_field(c.text), c.slug);
  }

  McpClientInfo info = read_client_info(
      Value::parse(R"j({"clientInfo":{"name":"Claude Code","version":"2.1.0 (beta)"}})j"));
  EXPECT_EQ(client_label(info), "claude-code/2.1.0--beta");
  info = read_client_info(Value::parse(R"({"clientInfo":{"name":"+++","version":"1"}})"));
  EXPECT_EQ(client_label(info), std::nullopt);
  info = read_client_info(Value::parse(R"({"clientInfo":{"name":"agent","version":7}})"));
  EXPECT_EQ(client_label(info), "agent");
  EXPECT_EQ(client_label(read_client_info(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace vq::cli::mcp
