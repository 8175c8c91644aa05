// Filling status.json from the recorder's state: what the recorder publishes about itself once
// a second, before answering a ping, when it stops and at the finish's milestones.
#pragma once

#include "recorder/state.hpp"
#include "recorder/status/status.hpp"

namespace vq::recorder {

// The status record of the state as it is now. Browser and workspace tasks that have run for
// more than 300 ms without a canary are given one at this moment (their records need no canary
// envelope of their own).
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
DaemonStatus build_status(StatusPart& state);

// Gives the browser and workspace tasks that have run long enough their canary; true when one
// got it just now, so the caller can publish it without waiting for the next status write.
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
bool grant_synthetic_canaries(StatusPart& state);

// When refresh_status returns: once status.json holds the new record (a ping's answer, a stop,
// the finish's milestones, whose readers look at the file next), or at once, the record written
// behind the main loop (the loop's own ticks).
enum class StatusWrite { Now, InBackground };

// Rebuilds the heartbeat's shared health list, builds the status and replaces status.json.
// Never fails.
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
void refresh_status(StatusPart& state, StatusWrite when = StatusWrite::Now);

// The health table as the heartbeat list: one entry per observer name, in name order.
// Pipe thread: may also run on the pipe's thread, under the loop's lock (see RecorderState).
std::vector<ObserverBeat> health_list(const std::map<std::string, ObserverHealth>& health);

}  // namespace vq::recorder
