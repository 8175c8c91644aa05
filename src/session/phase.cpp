#include "session/phase.hpp"

namespace vq::session {

bool phase_move_allowed(SessionPhase from, SessionPhase to) {
  using P = SessionPhase;
  if (from == to) return true;
  switch (from) {
    case P::Claimed:
      return to == P::Consented || to == P::Aborted;
    case P::Consented:
      return to == P::Provisioned || to == P::Aborted;
    case P::Provisioned:
      return to == P::Armed || to == P::Aborted;
    case P::Armed:
      // A session finished before its start's self-test completed ends like any other.
      return to == P::Provisioned || to == P::Recording || to == P::Finishing || to == P::Aborted;
    case P::Recording:
      return to == P::Finishing || to == P::Aborted;
    case P::Finishing:
      return to == P::Recording || to == P::Uploaded || to == P::Aborted;
    case P::Uploaded:
      return to == P::Cleaned;
    case P::Cleaned:
      return false;
    case P::Aborted:
      return to == P::Cleaned;
  }
  return false;
}

}  // namespace vq::session
