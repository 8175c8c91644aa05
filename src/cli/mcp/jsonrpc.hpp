// JSON-RPC 2.0 over standard input and output, one compact message per line, as the MCP servers
// speak it: the byte streams, the size cap of a line, the reply forms and the loop that hands
// each parsed message to a server's handler.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace vq::cli::mcp {

// JSON-RPC error codes the servers answer with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;

// No MCP message a client sends these servers comes near this; a longer line is read past and
// answered as a parse error instead of being held in memory.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;

// Where the loop reads its bytes: `read` gives how many it put into `buf` (0 at the end of input).
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t size) = 0;
};

// Where replies go: `write` hands over every byte (nothing is buffered behind it).
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
};

// The process's standard input and output. Failures: "read standard input" or "write standard
// output" over the OS error.
ByteInput& standard_input();
ByteOutput& standard_output();

// {"id":id,"jsonrpc":"2.0","result":result}
json::Value success_reply(const json::Value& id, json::Value result);
// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}
json::Value error_reply(const json::Value& id, int code, std::string message);

// The -32600 reply for a message that is not one JSON-RPC 2.0 request object: a batch array or
// any other value that is not an object (id null), an object whose `jsonrpc` is not the text
// "2.0", one whose `method` is not a text or whose `id`, beside a method, is neither a text,
// a number nor null (its own id when that is one of these, else null), or one with an id but
// neither a method nor a `result` or `error` (no request and no response). None for a message
// both servers go on to dispatch.
std::optional<json::Value> refuse_malformed(const json::Value& message);

// The text of the top-level `id` member of a message line when it is a number, as the client
// wrote it: a number read into a double (2^64, 1e2, 0.10) would come back in another form that
// the client cannot match with its request.
std::optional<std::string> number_id_text(std::string_view line);

// A reply in compact form, with `id_text` written in place of its id when one is given.
void write_reply(const json::Value& reply, const std::optional<std::string>& id_text,
                 std::string& out);

// What a server does with one parsed message: the reply to write, or none.
using MessageHandler = std::function<std::optional<json::Value>(const json::Value& message)>;

// Runs until the end of input: every line that is not blank (Unicode white space) is parsed as
// one JSON value and handed to `handle`; a reply is written as compact JSON and a line feed. A
// line that is not JSON, not UTF-8 or too long is answered with a -32700 error whose id is null,
// and the loop goes on. A reply that answers the request's numeric id carries the id's own text.
// Stops with the error of a failed read or write.
Result<void> serve_lines(ByteInput& input, ByteOutput& output, const MessageHandler& handle);

}  // namespace vq::cli::mcp
