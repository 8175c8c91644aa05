// The small closed sets of names that travel inside event data and the recorder's status
// records, and the actor of an event. Each value is written as its lower-case name and nothing
// else; the index never leaves the program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace vq::json {
class Reader;
template <class E>
struct EnumNames;
}  // namespace vq::json

namespace vq::schema {

enum class Actor : std::uint8_t { Human, Agent, System };

// What sort of tool an agent called. `Unknown` is an ordinary name, not a catch-all.
enum class ToolCategory : std::uint8_t { Work, Host, Unknown };
// The action on an editor tab or terminal; any unknown name reads as `Other`.
enum class EditorAction : std::uint8_t { Open, Close, Other };
// What kind of code check a command is; any unknown name reads as `Other`.
enum class CheckKind : std::uint8_t { Lint, Typecheck, Build, Format, Other };
enum class HealthStatus : std::uint8_t { Ok, Degraded, Failed };
enum class FsOp : std::uint8_t { Create, Modify, Delete, Rename };

std::string_view name(Actor value);
std::string_view name(ToolCategory value);
std::string_view name(EditorAction value);
std::string_view name(CheckKind value);
std::string_view name(HealthStatus value);
std::string_view name(FsOp value);

// JSON string values holding the name.
json::Value to_value(Actor value);
json::Value to_value(ToolCategory value);
json::Value to_value(EditorAction value);
json::Value to_value(CheckKind value);
json::Value to_value(HealthStatus value);
json::Value to_value(FsOp value);

// Reading, for E one of ToolCategory, EditorAction, CheckKind, HealthStatus, FsOp.
//
// variant_from_name matches the exact bytes of a name; the enumerations with a catch-all give
// it for any other name, the others fail with "unknown variant `{name}`, expected one of ...".
template <class E>
Result<E> variant_from_name(std::string_view text);

// Accepts the name as a JSON string or an object whose single key is the name and whose value
// is null. `from_content` reads data that was held back before its kind was known; it also
// accepts an empty object as the single key's value.
template <class E>
Result<E> from_value(const json::Value& value);
template <class E>
Result<E> from_content(const json::Value& value);

// The one body behind from_value (held_back false) and from_content (held_back true).
template <class E>
Result<E> read_enum(const json::Value& value, bool held_back);

// HealthStatus straight from a JSON text being read (status.json): the quoted name, or
// {"name": null} with white space allowed around every token. Returns false with the reader's
// positioned failure. Text records can also declare a HealthStatus field directly: its names
// are given to the record reader below.
bool deserialize(json::Reader& reader, HealthStatus& out);

// HealthStatus as a member of a JSON text being written (status.json, heartbeat bodies).
void serialize(HealthStatus value, json::Writer& writer);

}  // namespace vq::schema

template <>
struct vq::json::EnumNames<vq::schema::HealthStatus> {
  static constexpr std::array<std::string_view, 3> names = {"ok", "degraded", "failed"};
};
