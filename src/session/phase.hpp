// The nine phases of a session and the moves between them, and the health of an armed observer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vq::session {

// Declared in the order code compares them by ("past armed" is recording or later).
enum class SessionPhase : std::uint8_t {
  Claimed,
  Consented,
  Provisioned,
  Armed,
  Recording,
  Finishing,
  Uploaded,
  Cleaned,
  Aborted,
};

inline constexpr std::array<std::string_view, 9> kPhaseNames = {
    "claimed",   "consented", "provisioned", "armed",   "recording",
    "finishing", "uploaded",  "cleaned",     "aborted",
};

// The lowercase name: the JSON form, the display text and the word in messages.
constexpr std::string_view name(SessionPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

// Whether a session may move from `from` to `to` in one step. A move to the same phase is
// accepted (it changes nothing); "cleaned" is final; the steps back are armed to provisioned (a
// failed start) and finishing to recording (a finish that stopped part way). An armed session
// may be finished too (its start was stopped before the self-test ended), so that a finish ends
// every session it may start on.
bool phase_move_allowed(SessionPhase from, SessionPhase to);

// The health of an armed observer, as the session record keeps it.
enum class ObserverStatus : std::uint8_t { Armed, Degraded, Failed };

inline constexpr std::array<std::string_view, 3> kObserverStatusNames = {"armed", "degraded",
                                                                         "failed"};

constexpr std::string_view name(ObserverStatus status) {
  return kObserverStatusNames[static_cast<std::size_t>(status)];
}

}  // namespace vq::session
