// Streamed answers of the model gateway: the server-sent-events text of a streamed call read
// into events, and rebuilt into the shape of the same API's non-streamed answer, so streamed
// and whole answers read alike further on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace vq::observers::gateway {

// One usable event of a stream: its type (the data's own string `type`, else the block's event
// name, else empty; "[DONE]" for the end marker) and its data as JSON (null for "[DONE]").
struct SseEvent {
  std::string type;
  json::Value data;
};

// The largest data one event may carry; a bigger block is dropped instead of being parsed.
inline constexpr std::size_t kMaxEventData = 16u << 20;

// The events of a stream body in stream order. One pass over the body: blocks end at a blank
// line (CR LF read as LF), "event:" names a block, "data:" lines are joined with LF, other
// lines are ignored; a block whose data is not one JSON document is dropped.
std::vector<SseEvent> parse_sse(std::string_view body);

// The answer rebuilt from a stream of the API kind "anthropic.messages",
// "openai.chat_completions" or "openai.responses"; none for other kinds and for streams with
// nothing to rebuild. A cut-off stream gives what arrived.
std::optional<json::Value> reassemble_stream(std::string_view api, std::string_view body);

// Whether the stream holds its API's terminal event; true for kinds that are not rebuilt.
bool stream_complete(std::string_view api, std::string_view body);

}  // namespace vq::observers::gateway
