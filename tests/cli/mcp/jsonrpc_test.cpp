// The line loop of the MCP servers: its answers to lines that are blank, not JSON, not UTF-8, too
// deep or too long, with later lines still served, as the plain loop and as each server's loop
// over it.
#include "cli/mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "cli/mcp/org_server.hpp"
#include "cli/mcp/session_server.hpp"

namespace vq::cli::mcp {
namespace {

// Gives its text at most `chunk` bytes per read, then the end of input (or a failure).
class TextInput final : public ByteInput {
 public:
  explicit TextInput(std::string text, std::size_t chunk = 1 << 16, bool fail_at_end = false)
      : text_(std::move(text)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  Result<std::size_t> read(char* buf, std::size_t size) override {
    if (pos_ == text_.size() && fail_at_end_) return Error("Input/output error (os error 5)");
    std::size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  bool fail_at_end_;
  std::size_t pos_ = 0;
};

class TextOutput final : public ByteOutput {
 public:
  std::string text;
  int writes_left = -1;  // fails every write once it reaches 0
  Result<void> write(std::string_view bytes) override {
    if (writes_left == 0) return Error("Broken pipe (os error 32)");
    if (writes_left > 0) --writes_left;
    text.append(bytes);
    return ok();
  }
};

using Loop = std::function<Result<void>(ByteInput&, ByteOutput&)>;

std::string run_loop(const Loop& loop, const std::string& input) {
  TextInput in(input, 5);
  TextOutput out;
  auto served = loop(in, out);
  EXPECT_TRUE(served.ok()) << served.error().to_string();
  return out.text;
}

Result<void> echo(ByteInput& in, ByteOutput& out) {
  return serve_lines(in, out, [](const json::Value& message) -> std::optional<json::Value> {
    if (!message.is_object()) return std::nullopt;
    return success_reply(message.value("id", json::Value()), "seen");
  });
}

std::string echo_loop(const std::string& input) {
  return run_loop(echo, input);
}

const std::string kSeen2 = R"({"id":2,"jsonrpc":"2.0","result":"seen"})"
                           "\n";

// Each server's loop, with the request that follows a broken line and its reply.
struct ServerLoop {
  std::string name;
  Loop loop;
  std::string next_line;
  std::string next_reply;
};

std::vector<ServerLoop> server_loops() {
  static SessionMcpServer session{session::DataHome{"/nonexistent", "/nonexistent/.vantorque"},
                                  "ses_0", &time::system_clock(), nullptr, nullptr};
  static OrgMcpServer org{{}, "ses_0", {}};
  const std::string ping = R"({"id":2,"jsonrpc":"2.0","method":"ping"})";
  const std::string pong = R"({"id":2,"jsonrpc":"2.0","result":{}})"
                           "\n";
  return {
      {"plain", echo, R"({"id":2})", kSeen2},
      {"session server",
       [](ByteInput& in, ByteOutput& out) { return serve_session_stdio(session, in, out); }, ping,
       pong},
      {"org server",
       [](ByteInput& in, ByteOutput& out) {
         return serve_org_tools(org, in, out, [](std::string_view) {});
       },
       ping, pong},
  };
}

TEST(McpLineLoop, BrokenLinesAreAnsweredAndLaterLinesStillServed) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string huge = R"({"id":1,"pad":")" + std::string(kMaxMessageBytes, 'p') + "\"}";
  struct Case {
    std::string name, line, reply_start;
  };
  const Case cases[] = {
      {"open brace", "{", R"({"error":{"code":-32700,"message":"parse error: )"},
      {"trailing text", R"({"id":1} x)", R"({"error":{"code":-32700,"message":"parse error: )"},
      {"invalid UTF-8", "{\"id\":1,\"m\":\"\xc3\x28\"}",
       R"({"error":{"code":-32700,"message":"parse error: message is not valid UTF-8"},"id":null,)"},
      {"too deep", deep, R"({"error":{"code":-32700,"message":"parse error: recursion limit)"},
      {"too long", huge,
       R"({"error":{"code":-32700,"message":"parse error: message longer than 4194304 bytes"},)"},
  };
  for (const auto& server : server_loops()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(server.name + ": " + c.name);
      const std::string out = run_loop(server.loop, c.line + "\n" + server.next_line + "\n");
      const auto feed = out.find('\n');
      ASSERT_NE(feed, std::string::npos) << out;
      const std::string first = out.substr(0, feed);
      EXPECT_EQ(first.rfind(c.reply_start, 0), 0u) << first;
      EXPECT_NE(first.find(R"("id":null,"jsonrpc":"2.0"})"), std::string::npos) << first;
      EXPECT_EQ(out.substr(feed + 1), server.next_reply);
    }
    // Blank lines get no reply, and a last line without a line feed is still served.
    EXPECT_EQ(run_loop(server.loop, "\n \t\r\n\xc2\xa0\xe3\x80\x80\n" + server.next_line),
              server.next_reply)
        << server.name;
  }
}

TEST(McpLineLoop, BothServersRefuseWhatIsNotOneRequestAndEchoIdsAsWritten) {
  const std::string batch = R"({"error":{"code":-32600,"message":"send one JSON-RPC 2.0 message )"
                            R"j((batches are not supported)"},"id":null,"jsonrpc":"2.0"})j";
  const auto not_2_0 = [](std::string id) {
    return R"({"error":{"code":-32600,"message":"not JSON-RPC 2.0"},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
  };
  const auto pong = [](std::string id) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
  };
  struct Case {
    std::string line, reply;
  };
  const Case cases[] = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", batch},
      {"[]", batch},
      {R"("ping")", batch},
      {"5", batch},
      {R"({"id":1,"method":"ping"})", not_2_0("1")},
      {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", not_2_0("7")},
      {R"({"jsonrpc":"2.0 ","method":"notifications/initialized"})", not_2_0("null")},
      {R"({"jsonrpc":"1.0","id":18446744073709551616})", not_2_0("18446744073709551616")},
      // What cannot be dispatched is still answered, and an id JSON-RPC does not allow is not
      // echoed.
      {R"({"jsonrpc":"2.0","id":9,"method":5})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":9})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[9]})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":null})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: the id must be a text, a number or null"},"id":null,)"
       R"("jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"tools/list"})",
       R"({"error":{"code":-32600,"message":"invalid request: the id must be a text, a number or null"},"id":null,)"
       R"("jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":{"a":1}})", not_2_0("null")},
      {R"({"jsonrpc":"2.0","id":true,"method":7})",
       R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"},
      // A number id comes back in the client's own digits, whatever a double makes of it.
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       pong("18446744073709551616")},
      {R"({"jsonrpc":"2.0","id": 123456789012345678901234567890 ,"method":"ping"})",
       pong("123456789012345678901234567890")},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
       pong("-9223372036854775809")},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", pong("1e2")},
      {R"({"jsonrpc":"2.0","id":0.10,"method":"ping"})", pong("0.10")},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", pong("-0")},
      {R"({"jsonrpc":"2.0","id":"18446744073709551616","method":"ping"})",
       pong(R"("18446744073709551616")")},
      {R"({"jsonrpc":"2.0","id":3,"id":3.50,"method":"ping"})", pong("3.50")},
  };
  for (const auto& server : server_loops()) {
    if (server.name == "plain") continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(server.name + ": " + c.line);
      EXPECT_EQ(run_loop(server.loop, c.line + "\n" + server.next_line + "\n"),
                c.reply + "\n" + server.next_reply);
    }
  }
}

TEST(McpLineLoop, BlankLinesAndNonObjectsWriteNothing) {
  // Space, tab, a no-break space and an ideographic space are all white space.
  EXPECT_EQ(echo_loop("\n \t\r\n\xc2\xa0\xe3\x80\x80\n[1,2]\n\"text\"\n"
                      R"({"id":2})"),
            kSeen2);
}

TEST(McpLineLoop, StopsWithTheErrorOfAFailedReadOrWrite) {
  TextInput failing_in(R"({"id":2})"
                       "\n",
                       64, /*fail_at_end=*/true);
  TextOutput out;
  auto handler = [](const json::Value&) -> std::optional<json::Value> {
    return success_reply(1, "x");
  };
  auto served = serve_lines(failing_in, out, handler);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message(), "Input/output error (os error 5)");
  EXPECT_EQ(out.text, R"({"id":1,"jsonrpc":"2.0","result":"x"})"
                      "\n");

  TextInput in(R"({"id":2})"
               "\n"
               R"({"id":3})"
               "\n");
  TextOutput broken;
  broken.writes_left = 0;
  served = serve_lines(in, broken, handler);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().message(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace vq::cli::mcp
