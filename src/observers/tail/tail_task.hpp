// The task that drives a tail: a read pass every second, a read of one file as soon as the file
// watcher reports a change to it, the state file kept current, and an end once the recorder no
// longer takes envelopes.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "base/error.hpp"
#include "base/sync/sync.hpp"
#include "observers/tail/tail.hpp"
#include "platform/watcher.hpp"

namespace vq::observers::tail {

using WatchedSet = std::set<std::filesystem::path>;

// Runs until a tick finds the receiving end of `sink` gone; always succeeds. Without a file
// watcher it reads on ticks alone. With `acks`, the state file keeps what the journal holds.
Result<void> run(TailSource source, std::filesystem::path state_path, time::Instant recording_start,
                 Sink sink, std::shared_ptr<JournalAcks> acks = nullptr);

// The watcher whose notices about "jsonl" files go into `changes`.
Result<std::unique_ptr<platform::Watcher>> make_watcher(
    sync::Sender<std::filesystem::path> changes);

// The handler of those notices, on the watcher's thread: errors are ignored, every "jsonl" path
// of a notice is sent on.
void on_change_event(const Result<platform::WatchEvent>& event,
                     const sync::Sender<std::filesystem::path>& changes);

// Puts a recursive watch on every existing directory of `dirs` not in `watched` yet; a watch that
// cannot be added is tried again next time.
void add_watches(WatchedSet& watched, platform::Watcher* watcher,
                 const std::vector<std::filesystem::path>& dirs);

}  // namespace vq::observers::tail
