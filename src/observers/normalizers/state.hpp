// What the normalisers remember between envelopes: the state records of agent threads, Codex
// rollout files, recorded shells and the model gateway, and the store that holds one value of a
// state type per text key. The store lives with one derivation of events and is never written
// to disk; opening a journal again rebuilds it by normalising every record once more. The
// rollout and gateway records still have a JSON form of their own, written and read here, for
// whatever needs to hand one over as text.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.hpp"
#include "base/time.hpp"
#include "observers/normalizers/recent.hpp"
#include "schema/envelope.hpp"
#include "schema/events/enums.hpp"

namespace vq::json {
template <class T>
class Record;
}

namespace vq::observers {

// A count of things seen through one surface: (surface number, text).
struct CountKey {
  std::uint8_t surface = 0;
  std::string text;

  friend bool operator==(const CountKey&, const CountKey&) = default;
};

struct CountKeyHash {
  std::size_t operator()(const CountKey& key) const noexcept;
};

struct TextPairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& pair) const noexcept;
};

using TextSet = std::unordered_set<std::string>;
using TextMap = std::unordered_map<std::string, std::string>;
using NumberMap = std::unordered_map<std::string, std::uint32_t>;
using CountMap = std::unordered_map<CountKey, std::uint32_t, CountKeyHash>;
// What a tool call left for its results and the reports beside it: needed while the call's
// reports come in, which they do close to each other, so the oldest is let go.
using RecentTextMap = RecentMap<std::string, std::string>;
using RecentTextSet = RecentSet<std::string>;
using RecentCheckMap = RecentMap<std::string, schema::CheckKind>;

// The surface number of a count key: the surface's place in its list, from 0.
std::uint8_t surface_number(schema::Surface surface);

// One agent conversation thread of a source ("{source}/thread:{thread id}").
struct ThreadState {
  std::optional<std::string> client;
  std::optional<std::string> model;
  RecentTextMap tool_names;       // tool call id -> tool name
  RecentTextMap test_calls;       // tool call id -> command line of a test run
  CountMap prompt_counts;         // (surface, prompt hash) -> sightings
  TextSet seen_uuids;             // transcript lines already normalised
  TextSet usage_seen;             // responses whose token usage was reported
  NumberMap response_blocks;      // message id -> text blocks turned into responses
  RecentTextSet hook_tool_turns;  // turns in which a hook reported a tool call
  RecentCheckMap check_calls;     // tool call id -> check kind
  std::optional<std::string> mode;
  CountMap command_counts;  // (surface, slash command name) -> sightings
};

// One Codex rollout file ("codex/rollout:{file}").
struct RolloutState {
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> model;
  bool usage_records = false;
  TextMap call_names;       // call id -> tool name
  TextSet code_mode_calls;  // call ids of code-mode tool calls

  // The JSON form: {"session_id", "turn_id", "model" (each a text or null), "usage_records",
  // "call_names" (call id to tool name), "code_mode_calls" (an array of call ids)}. The
  // collections are written in sorted order so that one state always gives one text; their
  // order means nothing when read. A key left out reads as its default.
  static const json::Record<RolloutState>& json_record();
  void serialize(std::string& out) const;
  static Result<RolloutState> deserialize(std::string_view text);

  friend bool operator==(const RolloutState&, const RolloutState&) = default;
};

// A command of a recorded shell that has started and not yet exited.
struct RunningCommand {
  std::optional<std::string> test_command;  // the command line when it is a test run
  std::optional<schema::CheckKind> check;   // the check kind when it is a check
  time::Instant started;
};

// One recorded shell process ("shell/{pid}").
struct ShellState {
  std::unordered_map<std::string, RunningCommand> running;  // by command id
};

// What the model-gateway normaliser has produced ("llm-gateway/emitted").
struct GwState {
  // (thread, dedup key) of the prompts emitted: a request repeats its conversation's texts,
  // which keeps them in use.
  RecentSet<std::pair<std::string, std::string>, TextPairHash> emitted;
  RecentTextMap usage_keys;  // gateway request id -> usage key

  // The JSON form: {"emitted": [[thread, key], ...], "usage_keys": {request id: usage key}},
  // sorted as RolloutState's form is; a key left out reads as empty.
  static const json::Record<GwState>& json_record();
  void serialize(std::string& out) const;
  static Result<GwState> deserialize(std::string_view text);

  friend bool operator==(const GwState&, const GwState&) = default;
};

using CursorEdits = std::unordered_map<std::string, std::uint32_t>;
using CursorThoughts = std::unordered_set<std::string>;
using BrowserCounts = std::unordered_map<std::string, std::uint64_t>;

// The normalisers' store: one value per key, of the type the first (or latest) access asked
// for. Asking for a key as another type than it holds replaces the value with that type's
// default, so access never fails. Used by one derivation at a time; no locks.
class NormalizerState {
 public:
  // The value of type T under `key`, made from T's default when the key holds nothing or a
  // value of another type. The reference stays valid until the store is destroyed.
  template <class T>
  T& typed(std::string_view key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) {
      it = slots_.emplace(std::string(key), std::any(T{})).first;
    } else if (it->second.type() != typeid(T)) {
      it->second = std::any(T{});
    }
    return *std::any_cast<T>(&it->second);
  }

  ThreadState& thread_state(std::string_view key) { return typed<ThreadState>(key); }
  RolloutState& rollout_state(std::string_view key) { return typed<RolloutState>(key); }
  ShellState& shell_state(std::string_view key) { return typed<ShellState>(key); }
  CursorEdits& cursor_edits(std::string_view key) { return typed<CursorEdits>(key); }
  CursorThoughts& cursor_thoughts(std::string_view key) { return typed<CursorThoughts>(key); }
  BrowserCounts& browser_counts(std::string_view key) { return typed<BrowserCounts>(key); }
  GwState& gw_state(std::string_view key) { return typed<GwState>(key); }

  // The number of keys that hold a value.
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  // std::unordered_map keeps its elements in place, so references handed out stay valid when
  // later keys are added.
  std::unordered_map<std::string, std::any, KeyHash, std::equal_to<>> slots_;
};

}  // namespace vq::observers
