// The normaliser of the source "workspace": the watcher's file-change records become `fs.change`
// events and the shadow repository's snapshot records `vcs.snapshot` events.
#pragma once

#include "observers/normalizers/lib.hpp"

namespace vq::observers {

// One envelope whose payload `type` is "fs_change" or "snapshot" gives one event with actor
// `system` (a snapshot's `reason` goes into the refs); anything else gives none. Keeps no state.
class WorkspaceNormalizer final : public Normalizer {
 public:
  std::string_view name() const override { return "workspace"; }
  std::vector<schema::Event> normalize(const schema::Envelope& envelope,
                                       NormalizerState& state) const override;
};

}  // namespace vq::observers
