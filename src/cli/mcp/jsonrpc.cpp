#include "cli/mcp/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/text/lines.hpp"
#include "base/text/utf8.hpp"
#include "platform/std_streams.hpp"

namespace vq::cli::mcp {

namespace {

class StandardInput final : public ByteInput {
 public:
  Result<std::size_t> read(char* buf, std::size_t size) override {
    return platform::read_standard_input(buf, size).context("read standard input");
  }
};

class StandardOutput final : public ByteOutput {
 public:
  Result<void> write(std::string_view bytes) override {
    return platform::write_standard(platform::Stream::Out, bytes).context("write standard output");
  }
};

json::Value parse_error(std::string description) {
  return error_reply(nullptr, kParseError, "parse error: " + description);
}

}  // namespace

ByteInput& standard_input() {
  static StandardInput input;
  return input;
}

ByteOutput& standard_output() {
  static StandardOutput output;
  return output;
}

json::Value success_reply(const json::Value& id, json::Value result) {
  json::Value reply = json::Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

json::Value error_reply(const json::Value& id, int code, std::string message) {
  json::Value reply = json::Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = {{"code", code}, {"message", std::move(message)}};
  return reply;
}

std::optional<json::Value> refuse_malformed(const json::Value& message) {
  if (!message.is_object()) {
    return error_reply(nullptr, kInvalidRequest,
                       "send one JSON-RPC 2.0 message (batches are not supported)");
  }
  auto id = message.find("id");
  const bool id_valid = id == message.end() || id->is_string() || id->is_number() || id->is_null();
  // An id JSON-RPC does not allow is never echoed: the client could not have asked with it.
  const json::Value reply_id = id != message.end() && id_valid ? *id : json::Value(nullptr);
  auto jsonrpc = message.find("jsonrpc");
  if (jsonrpc == message.end() || *jsonrpc != "2.0")
    return error_reply(reply_id, kInvalidRequest, "not JSON-RPC 2.0");
  // A request the servers cannot dispatch is still answered, so a client waiting on its id
  // does not wait for ever.
  auto method = message.find("method");
  if (method == message.end()) {
    // With an id but neither a method nor a result or an error it is no request and no
    // response: the client waits on that id.
    const bool response = message.contains("result") || message.contains("error");
    if (id != message.end() && !response)
      return error_reply(reply_id, kInvalidRequest, "invalid request");
    return std::nullopt;
  }
  if (!method->is_string()) return error_reply(reply_id, kInvalidRequest, "invalid request");
  if (!id_valid)
    return error_reply(nullptr, kInvalidRequest,
                       "invalid request: the id must be a text, a number or null");
  return std::nullopt;
}

std::optional<std::string> number_id_text(std::string_view line) {
  json::Reader reader(line);
  if (reader.peek() != '{' || !reader.begin_object("a map")) return std::nullopt;
  std::optional<std::string> text;
  const bool read = reader.read_members([&](const std::string& key) {
    if (key != "id") return reader.skip_value();
    const int next = reader.peek();
    const std::size_t start = reader.offset();
    if (!reader.skip_value()) return false;
    // A later id replaces an earlier one, as it does in the parsed message.
    text.reset();
    if (next == '-' || (next >= '0' && next <= '9'))
      text.emplace(line.substr(start, reader.offset() - start));
    return true;
  });
  if (!read) return std::nullopt;
  return text;
}

void write_reply(const json::Value& reply, const std::optional<std::string>& id_text,
                 std::string& out) {
  if (!id_text || !reply.is_object()) {
    json::write_compact(reply, out);
    return;
  }
  json::Writer writer(out);
  writer.begin_object();
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    writer.key(it.key());
    if (it.key() == "id") {
      writer.raw(*id_text);
    } else {
      writer.value(*it);
    }
  }
  writer.end_object();
}

// The id text for `reply` when it answers the numeric id of `message` (read from `line`).
std::optional<std::string> answered_id_text(const json::Value& message, const json::Value& reply,
                                            std::string_view line) {
  if (!reply.is_object() || !message.is_object()) return std::nullopt;
  auto asked = message.find("id");
  auto answered = reply.find("id");
  if (asked == message.end() || !asked->is_number() || answered == reply.end() ||
      *answered != *asked)
    return std::nullopt;
  return number_id_text(line);
}

Result<void> serve_lines(ByteInput& input, ByteOutput& output, const MessageHandler& handle) {
  lines::LineReader reader(kMaxMessageBytes);
  const lines::Read read = [&input](char* buf, std::size_t size) { return input.read(buf, size); };
  std::string out;
  for (;;) {
    VQ_ASSIGN(std::optional<lines::Line> line, reader.next(read));
    if (!line) return ok();
    const std::string_view text = lines::without_cr(line->text);

    std::optional<json::Value> reply;
    std::optional<std::string> id_text;
    if (line->too_long) {
      reply = parse_error("message longer than " + std::to_string(kMaxMessageBytes) + " bytes");
    } else if (!utf8::valid(text)) {
      // A client that sends a broken line still gets an answer, and the lines after it are
      // served as usual.
      reply = parse_error("message is not valid UTF-8");
    } else if (utf8::trim(text).empty()) {
      continue;
    } else if (auto message = json::parse(text); !message.ok()) {
      reply = parse_error(message.error().message());
    } else {
      reply = handle(*message);
      if (reply) id_text = answered_id_text(*message, *reply, text);
    }
    if (!reply) continue;
    out.clear();
    write_reply(*reply, id_text, out);
    out.push_back('\n');
    VQ_TRY(output.write(out));
  }
}

}  // namespace vq::cli::mcp
