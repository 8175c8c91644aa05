// Lines lost for want of room on the disk are never lost silently. The recorder notes when its
// own journal writes find no room, and senders that could not spool a line leave an empty mark
// beside the spool file (session/delivery.hpp); once the journal takes records again, one
// degraded "disk" health record gives the span from the first to the last such failure and what
// is known of the lines lost, and the marks go.
#pragma once

#include "base/error.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

// Notes a failed journal write: a failure for want of room widens the recorder's span.
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
void note_write_failure(IntakePart& state, const Error& error);

// Journals the record of what was lost for want of room ("the disk was full from {from} to {to};
// at least {n} line(s) ({bytes} bytes) could not be written and are lost", or "...; no spooled
// line is known to be lost"), when there is anything to say and the journal takes records; the
// marks go once it is flushed. Nothing reaches the caller.
void report_disk_loss(IntakePart& state);

// Journals the lines that senders gave up because another process kept the spool file locked
// ("{n} line(s) ({bytes} bytes) could not be spooled between {from} and {to}: ...") as a
// "spool" loss record, from the marks they left; the marks go once it is flushed.
void report_locked_out(IntakePart& state);

}  // namespace vq::recorder
