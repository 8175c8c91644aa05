// Signals about a bundle as a whole, beside those of its journal's records: what the reader
// noted (duplicate or unexpected entries, bytes after the gzip stream, an unreadable
// summary.json), a journal that holds less than its summary.json says it did, and the journal
// lines the recorder set aside. They are facts of the bundle, not of any one record, so a
// journal read as a stream feeds them with its figures alone.
#pragma once

#include <vector>

#include "base/json/json.hpp"
#include "replay/bundle_reader.hpp"
#include "replay/integrity.hpp"

namespace vq::replay {

// Appends to `signals` (which holds the replay's own):
// - the reader's findings (`bundle_entry`, `summary_unreadable`, critical), in bundle order;
// - `summary_missing` (critical) for a bundle without summary.json;
// - `journal_incomplete` (critical) when the replayed journal has no session.end (every bundle
//   is written after it), or summary.json counts more events (extra.events) than the journal
//   gives again;
// - `journal_damaged` (critical) for a journal.damaged entry that no damage record of the
//   journal explains, and `intake_damaged` (critical) for an intake.damaged entry that no record
//   of intake lines kept there explains; a record without its entry says that the entry is
//   missing.
// `replayed_summary` is the replayed summary's JSON value.
void add_bundle_signals(const BundleContents& bundle, const json::Value& replayed_summary,
                        std::vector<ReplaySignal>& signals);

}  // namespace vq::replay
