// The normalised event: one happening of a session, numbered into the session's event stream,
// with the numbers of the journal records it was made from. Events are only written; when they
// are needed again they are derived again from the journal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "schema/envelope.hpp"
#include "schema/events/enums.hpp"
#include "schema/events/kinds.hpp"

namespace vq::schema {

struct Event {
  std::uint32_t v = 1;
  std::uint64_t seq = 0;  // 0 when made; the merger numbers the events it keeps from 1
  std::optional<std::string> session;
  time::Instant ts;           // when it happened
  time::Instant observed_at;  // when the program received it
  std::string source;
  Surface surface = Surface::Hook;
  std::optional<std::string> client;
  Actor actor = Actor::System;
  std::optional<std::string> thread;
  EventKind kind;
  std::map<std::string, std::string> refs;
  std::vector<std::uint64_t> envelopes;  // seq numbers of the source journal records
  std::optional<std::string> dedup_key;

  // The event as a JSON object, keys in ascending byte order: absent optional members and
  // empty `refs` left out, never null; `envelopes` always there; the kind's tagged form as
  // "kind" and "data" (a custom kind with its name and data as stored).
  json::Value to_json() const;

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace vq::schema
