// Streamed replies: the chunks of a Server-Sent Events body (or of a body of JSON lines), and
// the replay of a stream of JSON-patch deltas into the one document it builds.
//
// A delta payload holds `p` (a JSON pointer), `o` (an operation name) and `v` (a value); a
// payload with only `v` repeats the previous pointer and operation, and `o` = "patch" carries a
// list of operations. The replay never fails: unusable payloads are skipped. It is bounded so
// that a crafted stream cannot exhaust memory or the stack: the document it builds nests no
// deeper than the JSON reader reads, and the values it creates are counted against a cap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace vq::browser::adapter {

// The payloads of the body's events, each read as JSON where it reads and kept as a string
// otherwise; "[DONE]" payloads are dropped. A body without any data line is read as JSON
// lines instead (`json_lines`).
std::vector<json::Value> sse_chunks(std::string_view body);
// Ends one event: appends the pending data text (as JSON, else as a string) unless it is
// absent or "[DONE]", and clears it.
void finish_sse_event(std::optional<std::string>& pending, std::vector<json::Value>& chunks);
// The lines of the body that read as one JSON value each; others are skipped.
std::vector<json::Value> json_lines(std::string_view body);

// Deepest nesting of arrays and objects in a replayed document: what the JSON reader reads.
inline constexpr std::size_t kMaxReplayDepth = 127;
// Most values (padding nulls, created containers and members, copies of written values) one
// replay may create.
inline constexpr std::size_t kMaxReplayNodes = std::size_t{1} << 20;

// One pointer and operation name, what a payload without a pointer repeats.
struct PatchOp {
  std::string pointer;
  std::string name;
  std::vector<std::string> tokens;  // of `pointer`, kept so that repeats do not split it again
};

// The state of one replay.
struct PatchState {
  json::Value doc;  // null at the start
  std::optional<PatchOp> previous;
  std::size_t nodes_created = 0;
};

// The document that the chunks replay over an empty (null) document.
json::Value apply_patch_delta(const std::vector<json::Value>& chunks);
// Applies each element of an array that has a string `p`, a string `o` and a `v`; the
// previous operation becomes the last one applied.
void apply_patch_list(PatchState& state, const json::Value& list);
// "add", "append", "remove", "replace" or "truncate" at `pointer`; other names do nothing.
void apply_patch_op(PatchState& state, std::string_view pointer, std::string_view name,
                    const json::Value& value);

// The pointer's tokens: split at "/", the piece before the first "/" dropped, "~1" and then
// "~0" unescaped. "" has no token, "/" one empty token.
std::vector<std::string> parse_json_pointer(std::string_view pointer);

}  // namespace vq::browser::adapter
