// Event kinds: the 43 named kinds, each with its data record, and the custom kind that keeps any
// other kind name (or a known name whose data did not fit) with its data as received.
//
// A kind travels in its tagged form, {"data": ..., "kind": "..."}; every data object is built as
// a JSON value, so its keys come out in ascending byte order whatever the field order here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "schema/events/enums.hpp"

namespace vq::schema {

// A kind name with its data exactly as received (null when none was).
struct RawKind {
  std::string kind;
  json::Value data;

  bool operator==(const RawKind&) const = default;

  // Reads {"kind": text, "data": any} or [text] / [text, any]; other keys are ignored.
  static Result<RawKind> from_value(const json::Value& value);
};

// First and last line of a stretch of a file, both inclusive; written as [first, last].
struct LineRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;

  bool operator==(const LineRange&) const = default;
};

// The data records, one per named kind, fields in declaration order (the order in which a
// reader reports missing fields).
namespace events {

struct SessionStart {
  std::string profile;
  std::string cli_version;
  std::string platform;
  bool operator==(const SessionStart&) const = default;
};
struct SessionConsent {
  bool accepted = false;
  std::string text_sha256;
  std::vector<std::string> observers;
  bool operator==(const SessionConsent&) const = default;
};
struct SessionHealth {
  std::string observer;
  HealthStatus status = HealthStatus::Ok;
  std::optional<std::string> detail;
  bool operator==(const SessionHealth&) const = default;
};
struct SessionHeartbeat {
  std::uint64_t last_seq = 0;
  std::string chain_head;
  bool operator==(const SessionHeartbeat&) const = default;
};
struct SessionEnd {
  std::string reason;
  bool operator==(const SessionEnd&) const = default;
};

struct AiSessionStart {
  std::optional<std::string> model;
  bool operator==(const AiSessionStart&) const = default;
};
struct AiSessionEnd {
  bool operator==(const AiSessionEnd&) const = default;
};
struct AiPrompt {
  std::string text;
  bool injected = false;
  bool operator==(const AiPrompt&) const = default;
};
struct AiResponse {
  std::string text;
  bool operator==(const AiResponse&) const = default;
};
struct AiToolCall {
  std::optional<std::string> tool_use_id;
  std::string name;
  json::Value input;  // as the agent sent it; null when it sent none
  ToolCategory category = ToolCategory::Unknown;
  bool operator==(const AiToolCall&) const = default;
};
struct AiToolResult {
  std::optional<std::string> tool_use_id;
  std::optional<std::string> name;
  bool ok = false;
  bool operator==(const AiToolResult&) const = default;
};
struct AiUsage {
  std::optional<std::string> model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  bool operator==(const AiUsage&) const = default;
};
struct AiTurnEnd {
  bool operator==(const AiTurnEnd&) const = default;
};
struct AiInterrupt {
  bool operator==(const AiInterrupt&) const = default;
};
struct AiPermissionDecision {
  std::string tool;
  bool allowed = false;
  bool operator==(const AiPermissionDecision&) const = default;
};
struct AiModeChange {
  std::string mode;
  std::optional<std::string> previous;
  bool operator==(const AiModeChange&) const = default;
};
struct AiCommand {
  std::string name;
  std::optional<std::string> args;
  bool operator==(const AiCommand&) const = default;
};

struct FsChange {
  std::string path;
  FsOp op = FsOp::Modify;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  bool operator==(const FsChange&) const = default;
};
struct VcsSnapshot {
  std::string commit;
  std::uint32_t files_changed = 0;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
  bool operator==(const VcsSnapshot&) const = default;
};
struct VcsCommit {
  std::string commit;
  std::string message;
  bool operator==(const VcsCommit&) const = default;
};
struct ShellCommand {
  std::string command;
  std::optional<std::string> cwd;
  bool operator==(const ShellCommand&) const = default;
};
struct ShellExit {
  std::int32_t code = 0;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const ShellExit&) const = default;
};

struct EditorFocus {
  std::optional<std::string> path;
  bool diff = false;
  bool operator==(const EditorFocus&) const = default;
};
struct EditorVisible {
  std::string path;
  std::vector<LineRange> ranges;
  bool operator==(const EditorVisible&) const = default;
};
struct EditorTab {
  std::string path;
  EditorAction action = EditorAction::Other;
  bool diff = false;
  std::optional<std::string> original;  // left out of the data object when absent
  bool operator==(const EditorTab&) const = default;
};
struct EditorSave {
  std::string path;
  bool operator==(const EditorSave&) const = default;
};
struct EditorFileChange {
  std::string path;
  std::vector<LineRange> ranges;
  std::optional<std::uint32_t> lines;  // left out of the data object when absent
  bool operator==(const EditorFileChange&) const = default;
};
struct EditorWindow {
  bool focused = false;
  bool operator==(const EditorWindow&) const = default;
};
struct EditorTerminal {
  EditorAction action = EditorAction::Other;
  std::optional<std::string> name;
  bool operator==(const EditorTerminal&) const = default;
};
struct EditorTask {
  std::string name;
  std::optional<std::string> source;
  bool operator==(const EditorTask&) const = default;
};
struct EditorDebug {
  std::string kind;
  std::optional<std::string> name;
  bool operator==(const EditorDebug&) const = default;
};

struct BrowserNavigation {
  std::string url;
  std::optional<std::string> tab;
  bool operator==(const BrowserNavigation&) const = default;
};
struct BrowserTab {
  std::string tab;
  std::string action;  // free text: "created", "activated", "closed" as the browser reports
  bool operator==(const BrowserTab&) const = default;
};
struct BrowserCopy {
  std::uint64_t chars = 0;
  std::optional<std::string> origin;
  bool operator==(const BrowserCopy&) const = default;
};
struct BrowserPaste {
  std::uint64_t chars = 0;
  std::optional<std::string> origin;
  bool operator==(const BrowserPaste&) const = default;
};

struct PreviewOpen {
  std::uint16_t port = 0;
  std::string path;
  bool operator==(const PreviewOpen&) const = default;
};
struct PreviewNavigate {
  std::uint16_t port = 0;
  std::string path;
  bool operator==(const PreviewNavigate&) const = default;
};
struct PreviewClose {
  std::uint16_t port = 0;
  bool operator==(const PreviewClose&) const = default;
};
struct PreviewPort {
  std::uint16_t port = 0;
  bool listening = false;
  bool operator==(const PreviewPort&) const = default;
};

struct TestRun {
  std::string command;
  bool operator==(const TestRun&) const = default;
};
struct TestResult {
  std::optional<std::uint32_t> passed;
  std::optional<std::uint32_t> failed;
  bool ok = false;
  std::vector<std::string> failed_names;  // left out of the data object when empty
  bool operator==(const TestResult&) const = default;
};
struct CheckRun {
  CheckKind kind = CheckKind::Other;
  std::string command;
  bool operator==(const CheckRun&) const = default;
};
struct CheckResult {
  CheckKind kind = CheckKind::Other;
  bool ok = false;
  bool operator==(const CheckResult&) const = default;
};

}  // namespace events

class EventKind {
 public:
  // Alternatives in declaration order: index 0 to 42 are the named kinds, 43 the custom kind.
  using Variant = std::variant<
      events::SessionStart, events::SessionConsent, events::SessionHealth, events::SessionHeartbeat,
      events::SessionEnd, events::AiSessionStart, events::AiSessionEnd, events::AiPrompt,
      events::AiResponse, events::AiToolCall, events::AiToolResult, events::AiUsage,
      events::AiTurnEnd, events::AiInterrupt, events::AiPermissionDecision, events::AiModeChange,
      events::AiCommand, events::FsChange, events::VcsSnapshot, events::VcsCommit,
      events::ShellCommand, events::ShellExit, events::EditorFocus, events::EditorVisible,
      events::EditorTab, events::EditorSave, events::EditorFileChange, events::EditorWindow,
      events::EditorTerminal, events::EditorTask, events::EditorDebug, events::BrowserNavigation,
      events::BrowserTab, events::BrowserCopy, events::BrowserPaste, events::PreviewOpen,
      events::PreviewNavigate, events::PreviewClose, events::PreviewPort, events::TestRun,
      events::TestResult, events::CheckRun, events::CheckResult, RawKind>;

  static constexpr std::size_t kNamedCount = 43;
  static constexpr std::size_t kCustomIndex = 43;

  // A default kind is the custom kind with an empty name and null data.
  EventKind() : value_(RawKind{}) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, EventKind> &&
                                              std::is_constructible_v<Variant, T&&>>>
  EventKind(T&& data) : value_(std::forward<T>(data)) {}

  static EventKind custom(std::string kind, json::Value data) {
    return EventKind(RawKind{std::move(kind), std::move(data)});
  }

  std::size_t index() const { return value_.index(); }
  bool is_custom() const { return value_.index() == kCustomIndex; }
  const Variant& variant() const { return value_; }
  Variant& variant() { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value_);
  }

  bool operator==(const EventKind&) const = default;

  // The kind name of a declaration index 0..42 ("session.start").
  static std::string_view name_at(std::size_t index);

  // The tagged form; a custom kind gives back its name and data as stored. Never fails.
  json::Value to_json_object() const;
  // The kind name; for a custom kind its stored text (possibly one of the 43, possibly empty).
  std::string kind_name() const;
  // A named kind by itself, {"data", "kind"}; fails for the custom kind.
  Result<json::Value> serialize_value() const;
  // Adds "kind" and "data" to `object`; fails for the custom kind and then adds nothing.
  Result<void> serialize_flat(json::Value& object) const;

  // Reading. A value whose "kind" is text always gives a kind: named when the name is one of
  // the 43 and the data fit its record, custom otherwise. Only a value without a text kind
  // name fails.
  static Result<EventKind> from_json_or_custom(json::Value value);
  // A named kind in the tagged form (object or [name, data]); fails for anything else.
  static Result<EventKind> from_value(const json::Value& value);
  static Result<EventKind> visit_tagged_map(const json::Value& object);
  // The declaration index of a kind name, compared byte for byte.
  static Result<std::size_t> variant_from_kind(std::string_view name);
  // The named kind at `index` with its data read from `data`: as found in the input, or held
  // back because it came before the kind. Both read alike but for the held-back forms that the
  // line-range and enumeration readers accept.
  static Result<EventKind> data_from_json(std::size_t index, const json::Value& data);
  static Result<EventKind> data_from_buf(std::size_t index, const json::Value& data);
  static Result<EventKind> data_from(std::size_t index, const json::Value& data, bool held_back);

 private:
  Variant value_;
};

static_assert(std::variant_size_v<EventKind::Variant> == EventKind::kNamedCount + 1);

}  // namespace vq::schema
