// The interface of every recording integration: it looks for its tool (`detect`), wires itself
// into the tool's files inside the session's install transaction (`install`), undoes its own
// custom changes (`uninstall`), runs while the recorder runs (`start`) and may make a canary
// record (`canary`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/sync/sync.hpp"
#include "base/time.hpp"
#include "observers/journal_acks.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "schema/envelope.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::observers {

class InstallTxn;

// What `detect` found. `found`: the tool or place is on this computer; `ready`: the observer
// can be armed as configured. Notes explain, in the order found, why a flag is false or what
// else was seen.
struct Detection {
  std::vector<std::string> notes;
  std::optional<std::string> version;  // the tool's version, when it could be probed
  bool found = false;
  bool ready = false;

  friend bool operator==(const Detection&, const Detection&) = default;
};

// Everything an observer knows about the session it serves.
struct ObserverContext {
  std::string session;
  // This observer's manifest entry; observers added without one get their id, not required,
  // no group and a null config.
  schema::ObserverSpec observer;
  std::filesystem::path workspace;
  std::filesystem::path
      home;  // the user's home (holds .claude, .codex, .cursor), not the data home
  std::filesystem::path session_dir;
  std::filesystem::path exe;  // the program itself, for hook command lines; empty in the probe
  std::shared_ptr<const schema::Manifest> manifest;  // shared by every context of the process
  time::Instant recording_start;
  // Machine-wide files (the tools' managed settings) are read below this root (%ProgramData% on
  // Windows).
  std::filesystem::path machine_root = platform::machine_root();
  // What the journal holds of the envelopes sent with a delivery id, told by the recorder; none
  // where no journal takes them (an observer's progress then moves on as it sends).
  std::shared_ptr<JournalAcks> acks;
};

// The sending end of the recorder's envelope channel: cloned freely, never waits; a send fails
// once the recorder has dropped the receiving end (`is_closed` tells ahead).
using EnvelopeSender = sync::Sender<schema::Envelope>;

// What `start` hands back: the observer's running work, run once on the task's own thread.
// It completes with success when it has nothing (more) to do, also when the receiving end of
// its sender has closed; an error reaches the recorder as text.
using ObserverRun = std::function<Result<void>()>;

// Observers are used through shared handles, from several threads at once; they keep nothing
// between uses.
class Observer {
 public:
  virtual ~Observer() = default;

  // The fixed id: the manifest's observer id, the `observer` of its custom undo steps and the
  // key of its task in the recorder.
  virtual std::string_view id() const = 0;

  // Never fails and changes nothing on disk; every problem becomes a note. Must work with the
  // probe context (empty `exe`, one directory for workspace, home and session directory).
  virtual Detection detect(const ObserverContext& ctx) const = 0;

  // Wires the observer into its tool's files. Every change outside the session directory is
  // recorded in `txn` before it is made. The default records nothing.
  virtual Result<void> install(const ObserverContext& ctx, InstallTxn& txn) const;

  // Undoes one custom undo step of this observer, given the step's data. Must cope with the
  // tool's file having changed since. The default does nothing.
  virtual Result<void> uninstall(const json::Value& data) const;

  // Called once inside the observer's task; `self` keeps the observer alive for as long as the
  // returned work runs. Observers with nothing to run return work that succeeds at once.
  virtual ObserverRun start(std::shared_ptr<const Observer> self, ObserverContext ctx,
                            EnvelopeSender tx) const = 0;

  // A canary record; the default gives none.
  virtual std::optional<schema::Envelope> canary(const ObserverContext& ctx) const;
};

using ObserverHandle = std::shared_ptr<const Observer>;
using ObserverList = std::vector<ObserverHandle>;

// Work that completes at once with success, for observers whose records come through the hook
// command.
ObserverRun finished_run();

// The first observer of `observers` whose id equals `id` (exactly), or null.
ObserverHandle find_observer(const ObserverList& observers, std::string_view id);

// A record that an observer made once the recorder had stopped listening (its finish stops the
// tasks by closing their channel) and that belongs to the recording all the same (a snapshot
// committed, the last count of what a capture left out) waits here, in this process, for the
// finish to take in once the tasks have ended.
void keep_unsent(schema::Envelope record);
// The records kept for `session`, oldest first; others stay.
std::vector<schema::Envelope> take_unsent(std::string_view session);

}  // namespace vq::observers
