// Small builders for the events the summary and the editor model read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "schema/events/event.hpp"

namespace vq::derive::fixture {

namespace ev = schema::events;
using schema::Event;
using time::Instant;

// 2024-01-01T10:00:00Z plus `secs` seconds and `ms` milliseconds.
inline Instant at(std::int64_t secs, std::uint32_t ms = 0) {
  return Instant{1704103200 + secs, ms * 1'000'000u};
}

inline Event make(Instant ts, schema::EventKind kind, std::string source = "vscode") {
  Event e;
  e.ts = ts;
  e.observed_at = ts;
  e.source = std::move(source);
  e.kind = std::move(kind);
  return e;
}

inline Event focus(Instant ts, std::optional<std::string> path, bool diff = false) {
  return make(ts, ev::EditorFocus{std::move(path), diff});
}
inline Event visible(Instant ts, std::string path, std::vector<schema::LineRange> ranges) {
  return make(ts, ev::EditorVisible{std::move(path), std::move(ranges)});
}
inline Event tab(Instant ts) {
  return make(ts, ev::EditorTab{"x", schema::EditorAction::Open, false, std::nullopt});
}
inline Event save(Instant ts, std::string path) {
  return make(ts, ev::EditorSave{std::move(path)});
}
inline Event file_change(Instant ts, std::string path, std::vector<schema::LineRange> ranges) {
  return make(ts, ev::EditorFileChange{std::move(path), std::move(ranges), std::nullopt});
}
inline Event window(Instant ts, bool focused) {
  return make(ts, ev::EditorWindow{focused});
}
inline Event fs_change(Instant ts, std::string path) {
  return make(ts, ev::FsChange{std::move(path), schema::FsOp::Modify, std::nullopt, std::nullopt},
              "watcher");
}

inline Event tool_call(Instant ts, std::string name, nlohmann::json input,
                       std::optional<std::string> id = std::nullopt,
                       schema::ToolCategory category = schema::ToolCategory::Work,
                       std::string source = "claude-code") {
  return make(ts, ev::AiToolCall{std::move(id), std::move(name), std::move(input), category},
              std::move(source));
}
// An Edit of one file.
inline Event edit(Instant ts, std::string path, std::optional<std::string> id = std::nullopt) {
  return tool_call(ts, "Edit", nlohmann::json{{"file_path", std::move(path)}}, std::move(id));
}
inline Event tool_result(Instant ts, std::optional<std::string> id, bool ok = true) {
  return make(ts, ev::AiToolResult{std::move(id), std::nullopt, ok}, "claude-code");
}

}  // namespace vq::derive::fixture
