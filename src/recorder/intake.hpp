// The recorder's intake: the one road by which every kept observation reaches the pipeline
// (pipe lines, in-process observers, the spool and the recorder's own events), with the
// bookkeeping of canaries and observer health around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"
#include "recorder/control.hpp"
#include "recorder/state.hpp"
#include "schema/envelope.hpp"
#include "schema/events/enums.hpp"

namespace vq::recorder {

// The payload member that makes an envelope a canary of the start self-test.
inline constexpr std::string_view kCanaryKey = "vantorque_canary";

// A recorder event: source "system", surface system, no session, no meta, payload
// {"data": data, "kind": kind}, received at `at`.
schema::Envelope system_envelope(std::string_view kind, json::Value data, time::Instant at);
schema::Envelope system_envelope(std::string_view kind, json::Value data);

// Takes one envelope in: a canary becomes a "session.canary" event (and its source's canary
// time is set), an envelope without a session gets the recorder's, then the pipeline scopes,
// journals and derives it. A journal failure is logged ("journal append failed: {error}") and
// recorded as the health of "journal"; it never reaches the caller.
void ingest(RecorderState& state, schema::Envelope envelope);

// What the pipeline reported since the last look (a flush that failed inside an append, an
// envelope the journal refused, envelopes given up while the journal failed): each is logged
// and becomes the health of "journal", without an event (the journal may be what fails).
void take_journal_reports(RecorderState& state);

// Records an observer's health; only a change (or a first entry) becomes a "session.health"
// event.
void health_event(RecorderState& state, std::string_view observer, schema::HealthStatus status,
                  std::optional<std::string> detail);

// On a journal that holds no record yet: "session.consent" (with a consent), "session.start",
// then "session.health" for every observer that is not armed. Nothing on a journal with
// records, so a restart never writes them twice.
void emit_start_events(RecorderState& state);

// One line from the pipe: a control request is returned for the caller to act on; anything
// else is read as an envelope and ingested, and a line that is neither is logged ("ignoring
// malformed line: {error}") and dropped.
std::optional<ControlMsg> take_pipe_line(RecorderState& state, std::string_view line);

// Takes in what is still on its way when the recorder stops taking new work: the pipe server
// stops accepting (later senders spool) and every line already written to it is ingested, then
// every envelope the observers have queued. Control requests among the lines are not answered.
void take_in_flight(RecorderState& state);

// The consent time as the consent event carries it: RFC 3339 with "+00:00".
std::string consent_time_text(time::Instant at);

}  // namespace vq::recorder
