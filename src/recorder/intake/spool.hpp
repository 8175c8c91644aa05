// The spool drain: envelopes that other processes of the session appended to the session's
// spool file while the recorder did not take them are taken over and ingested.
//
// Writers and the drainer agree through flock on the file itself. A writer opens the spool
// path, locks it, checks the path still names the file it opened, appends one line and
// unlocks. The drainer renames the spool file to a draining name of its own, fresh every time
// ("{stem}.draining{pid}-{8 hex}"), locks that file (waiting out a writer that opened it before
// the rename) and only then reads it, so no line can land in a file after it was read. A file
// that a stopped writer keeps locked is left for a later round; the spool file goes on being
// taken over meanwhile, so nothing waits behind it. A writer that cannot have the spool file's
// lock in time writes its line to a draining file of its own (session::draining_name), whole and
// then renamed into place, which is taken in like one left behind.
//
// A file is taken in a slice of lines at a time, between the other work of the recorder's main
// loop. How far the journal holds a file's lines is written beside it ("{draining name}.done",
// the byte offset in decimal) after the journal was flushed, and the file and that mark are
// deleted once the journal holds all of it; a recorder that died on the way starts again from
// the mark, and the delivery ids (a line without one gets "{draining name}@{offset}") keep what
// it took in after the mark from being journalled twice. Draining files of older versions
// ("{stem}.draining{pid}") are taken in the same way. A file is read a piece at a time, so one of
// any size is taken in with bounded memory; a file that cannot be opened or read to its end is
// kept beside under another name ("{name}.aside-{n}"), and the lines it holds past what the
// journal has of it are journalled as a "spool" loss record naming it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/transport.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

// The longest spool line taken in: what the pipe takes from a sender (a hook's whole input and
// its envelope). A longer line is refused as one line and the lines after it are taken in.
inline constexpr std::uint64_t kMaxSpoolLine = ipc::kMaxLine;

// A fresh draining name for `spool`: its extension replaced by "draining{pid}-{8 hex}".
std::filesystem::path draining_path(const std::filesystem::path& spool);
// The name of the mark that records how far a draining file was taken in.
std::filesystem::path drained_mark_path(const std::filesystem::path& draining);

// Whether the drain has work that the main loop should give it now: a file half taken in, or a
// look for spool files that is due. Never while envelopes wait for a failing journal.
bool drain_ready(IntakePart& state);
// Asks for a look for spool files at the next step (the recorder's one-second tick).
void request_drain(IntakePart& state);
// One step of the drain: takes over the next file when none is being taken in (a writer's lock
// is waited for at most `lock_patience`; a file that stays locked is left for the next look),
// then takes in one slice of its lines in file order. When a look finds nothing left, what it
// took is logged ("drained {n} spooled envelopes") and refused lines are counted, logged
// ("spool: {n} spooled line(s) rejected; first: {reason}") and reported as a degraded "spool"
// health event. Nothing reaches the caller.
void drain_step(IntakePart& state,
                std::chrono::milliseconds lock_patience = std::chrono::milliseconds(20));

// What a whole drain left behind: lines in files that stayed locked by another process, each
// file with the lines it holds after what the journal has of it.
struct DrainLeft {
  std::uint64_t lines = 0;
  std::uint64_t files = 0;
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> locked;
};

// Drains every spool file of the session to its end; a file whose lock another process keeps
// is asked for again until `patience` has passed with the locked files growing by nothing, and
// on while they grow (a writer appending a long line), for at most `growing` in all. What stayed
// locked is returned.
DrainLeft drain_spool(IntakePart& state,
                      std::chrono::milliseconds patience = std::chrono::milliseconds(0),
                      std::chrono::milliseconds growing = std::chrono::milliseconds(0));

}  // namespace vq::recorder
