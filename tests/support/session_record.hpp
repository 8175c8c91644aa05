// Session records for tests that need a session further along than a fresh claim.
#pragma once

#include "base/time.hpp"
#include "session/record.hpp"

namespace vq::testkit {

// Moves a record through the phases of a normal session, in order, until it reaches `last`.
// False at the first move the record refuses, or when `last` is not on that road.
inline bool walk_phases(session::SessionRecord& record, session::SessionPhase last,
                        const time::Clock& clock = time::system_clock()) {
  using P = session::SessionPhase;
  for (P phase : {P::Consented, P::Provisioned, P::Armed, P::Recording, P::Finishing, P::Uploaded,
                  P::Cleaned}) {
    if (!record.set_phase(phase, clock).ok()) return false;
    if (phase == last) return true;
  }
  return false;
}

}  // namespace vq::testkit
