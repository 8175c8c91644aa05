// The recorder's intake: the one road by which every kept observation reaches the pipeline
// (pipe lines, in-process observers, the spool and the recorder's own events), with the
// bookkeeping of canaries and observer health around it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "ipc/transport.hpp"
#include "pipeline/pipeline.hpp"
#include "recorder/control/control.hpp"
#include "recorder/state.hpp"
#include "schema/envelope.hpp"
#include "schema/events/enums.hpp"

namespace vq::recorder {

// The payload member that makes an envelope a canary of the start self-test.
inline constexpr std::string_view kCanaryKey = "vantorque_canary";

// A recorder event (source "system"); the recorder gives it the session when it is taken in.
using schema::system_envelope;

// Takes one envelope in: a canary becomes a "session.canary" event (and its source's canary
// time is set), an envelope without a session gets the recorder's, then the pipeline scopes,
// journals and derives it. A journal failure is logged ("journal append failed: {error}") and
// recorded as the health of "journal"; it never reaches the caller, which learns from the
// returned fate whether the envelope is kept (journalled or settled, held by the scope) or waits
// in memory for the journal (queued) or was given up.
// An envelope from outside the recorder (not its own "system" source, and not `own`, a record
// of the finish itself) stamped after the session's end is set aside: counted in `after_end`,
// not journalled, and settled.
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
pipeline::Fate ingest(IntakePart& state, schema::Envelope envelope, bool own = false);

// The session's end: its journal's first "session.end" or its deadline, whichever is earlier;
// none while it records within its time.
std::optional<time::Instant> session_end(const IntakePart& state);

// Journals how many envelopes were set aside for coming after the session's end (an "end" loss
// record, by source), when there were any, and flushes it to disk. Returns whether the journal
// holds the record on disk (or there was none): only then may the copies of those envelopes (a
// drained spool file, the intake file's lines) go.
bool record_after_end(IntakePart& state);

// What the pipeline reported since the last look (a flush that failed inside an append, an
// envelope the journal refused, envelopes given up while the journal failed): each is logged
// and becomes the health of "journal", without an event (the journal may be what fails). Then
// what the road gave up, once the journal takes records again (record_road_losses).
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
void take_journal_reports(IntakePart& state);

// The observer of the loss records of what the road into the journal gave up.
inline constexpr std::string_view kRoadLossObserver = "append";

// Journals what the pipeline gave up since the last call (envelopes that could not wait for a
// failing journal, envelopes the journal refused outright), by source, as "append" loss
// records, and flushes them to disk; nothing while envelopes still wait for the journal, or when
// there is nothing to say. Returns whether nothing given up is left unjournalled on disk: only
// then may the intake file lose their lines.
bool record_road_losses(IntakePart& state);

// Journals a loss the recorder counts (what it set aside, or dropped): a degraded health record
// of `observer` ("intake", "scope") whose detail says what and how many. `counted`: the delivery
// ids of what it counts, which the record lists, so that a copy read again after a restart is
// counted no more (pipeline::kCountedIdsKey).
void record_loss(IntakePart& state, std::string_view observer, std::string detail,
                 std::vector<std::string> counted = {});

// The most delivery ids a count record lists: once as many were counted, their record is
// journalled before the next envelope is taken in.
inline constexpr std::size_t kMaxCountedIds = 4096;

// Counts by source as a loss record gives them: "3 from claude-code, 1 from codex".
std::string counts_by_source(const std::map<std::string, std::uint64_t>& counts);

// Journals the records the scope judged to belong to conversations outside the workspace, and
// the held records it pushed out of its full queue, since the last call (how many, and whose), as
// "scope" loss records, and flushes them to disk; nothing when there were none. Returns whether
// the journal holds the records on disk (or there were none): only then may the intake file lose
// their lines.
bool record_scope_overflow(IntakePart& state);

// Records an observer's health; only a change (or a first entry) becomes a "session.health"
// event. `task_ended`: the observer's task has ended, which the event says ("task_ended"), so
// that it reads as a stop however early it came.
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
void health_event(IntakePart& state, std::string_view observer, schema::HealthStatus status,
                  std::optional<std::string> detail, bool task_ended = false);

// A `session.health` event that an observer of this process sent (the workspace watcher's, when
// a snapshot fails): taken as health_event takes it, so the table shows it and only a change is
// journalled, unless the observer's health already tells a problem, which then stays. False,
// with nothing done, for any other envelope.
bool take_health_notice(IntakePart& state, const schema::Envelope& envelope);

// On a journal that holds no record yet: "session.consent" (with a consent) and
// "session.start", which a restart never writes twice. On every start: "session.health" for
// every observer that is not armed, as this start's arming left it. Then the records lost while
// no recorder ran (record_lost_records).
void emit_start_events(IntakePart& state);
// Journals the records the open found lost (`lost_records`), once, as a "lost" loss record.
void record_lost_records(IntakePart& state);

// What became of one pipe line: the control request it carried, for the caller to act on, and
// whether the recorder keeps the line where a restart reads it (its sender is told so).
struct TakenLine {
  std::optional<ControlMsg> control;
  bool kept = true;
};

// Tells a line's sender that its line is kept, before the line is taken in.
using EarlyAnswer = std::function<void()>;

// One line from the pipe. A control request is returned (and counts as kept). Anything else is
// read as an envelope; a line that is neither is logged ("ignoring malformed line: {error}") and
// dropped, which also counts as kept: sending it again would not help. While envelopes wait in
// memory for a failing journal a new envelope is not taken (its sender spools it); otherwise it
// is ingested, kept when the journal took it (or it was settled without it) and, when the scope
// holds it, once it is in the intake file. With `answer`, an envelope with a delivery id is
// written to the intake file first and `answer` is called then, before the pipeline takes it;
// the next recorder takes the file in, so the line is kept whatever happens to this process. A
// `session.health` notice of the recorder's own source, as `start` sends them, also sets the
// observer's health in the recorder's table.
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
TakenLine take_pipe_line(IntakePart& state, std::string_view line, const EarlyAnswer& answer = {});
// take_pipe_line of a line taken off the session's pipe, with the sender answered.
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
std::optional<ControlMsg> take_and_answer(IntakePart& state, const ipc::Line& line);

// Takes in what is still on its way when the recorder stops taking new work: the pipe server
// stops accepting (later senders spool) and every line already written to it is ingested and
// answered, then every envelope the observers have queued. Control requests among the lines are
// not acted on; the ids of `submit` and `abort` requests of this session are kept for the
// finish's answer.
void take_in_flight(FinishPart& state);

// Takes in the records the observers made after their channel closed (observers::keep_unsent):
// the workspace snapshots that ended then, whose commits are in the shadow repository, and the
// browser capture's last count of what it left out. Called once the observer tasks have ended.
void take_in_unsent_snapshots(IntakePart& state);

// Takes in the intake file that an earlier recorder of the session left (once per process):
// each line is ingested again, except a delivery the journal holds by now. Lines that cannot be
// read are kept byte for byte in `intake.damaged` and their loss journalled ("intake" health).
void take_in_intake_file(IntakePart& state);

// Sets aside the unreadable intake lines that could not be set aside when they were found (the
// intake file keeps them until then) and journals that they are now in `intake.damaged`; when
// that still fails, they stay where they are. The journal must reach the disk before the intake
// file is rewritten without them.
void set_aside_kept_back(IntakePart& state);

// Once nothing waits for the journal (what waits is appended first), takes in again the intake
// file's lines whose envelopes the
// journal's queue had no room for while its appends failed (pipeline::Pipeline::take_set_back),
// except those it holds by now. Until then the intake file is not rewritten.
void take_in_set_back(IntakePart& state);

// Once nothing waits for the journal, and nothing set back is left to take in again (above),
// rewrites the intake file to the held envelopes that came
// with a delivery id (the scope's decisions since leave the others out); the file goes when the
// scope holds none. Held records pushed out of the scope's full queue are journalled first.
void settle_intake_file(IntakePart& state);

// Before the recorder ends: the envelopes still waiting for a failing journal are appended to
// the session's spool file, which the next recorder (or the finish of `submit`) drains, so they
// are not lost with this process (a `session.end` excepted: the finish that runs again records
// its own). Logged, with what could not be spooled.
void spool_unjournalled(IntakePart& state);

// The consent time as the consent event carries it: RFC 3339 with "+00:00".
std::string consent_time_text(time::Instant at);

}  // namespace vq::recorder
