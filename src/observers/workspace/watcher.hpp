// The workspace watcher task: file-system notices gathered over a short settle window become
// file-change records; a baseline snapshot after the initial scan and periodic ones after it go
// into the shadow repository. Everything reaches the recorder as envelopes of source
// "workspace", surface watcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/sync/clock.hpp"
#include "base/sync/sync.hpp"
#include "git/shadow.hpp"
#include "observers/workspace/index.hpp"
#include "schema/envelope.hpp"

namespace vq::observers::workspace {

// Notices for one changed file are gathered this long after the first of them.
inline constexpr std::chrono::milliseconds kSettleWindow{200};
inline constexpr std::chrono::seconds kDefaultSnapshotPeriod{30};

// The period of the periodic snapshots from the configuration's `snapshot_every`: a positive
// integer of seconds or a duration text ("90s", "5m"); anything else, or zero, gives 30 s.
std::chrono::seconds snapshot_period(const json::Value& config);

// What the watcher's task is given and what tests may change of it.
struct WatchSetup {
  git::ShadowTarget shadow;  // session id, session directory, workspace and `ignore`
  json::Value config = json::Value::object();
  // Where its "[workspace] ..." lines go (each given without the line end); standard error
  // unless replaced.
  std::function<void(std::string_view)> log;
  std::size_t max_indexed = kMaxIndexedFiles;
  // What its settle window, snapshot period and keeping of the index are measured on.
  const wait::SteadyClock* clock = &wait::real_clock();
};

// The watcher task: watches the workspace, scans it, takes the baseline snapshot (when git is
// on PATH) and then serves notices and snapshot ticks until the notices stop or the recorder's
// receiver is gone (both a success). Fails only while starting: the watcher cannot be created,
// the workspace cannot be watched, or the scan fails. Blocks, and returns only once a snapshot
// it started has ended, so nothing of it writes into the session directory afterwards.
Result<void> watch(WatchSetup setup, sync::Sender<schema::Envelope> sender);

}  // namespace vq::observers::workspace
