// The steps of `start` that talk to the backend before recording: the consent before the
// claim, the claim itself, and a live interview's call link and waiting room.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sync/clock.hpp"
#include "schema/manifest/manifest.hpp"
#include "session/paths.hpp"
#include "start/args.hpp"
#include "start/screen.hpp"

namespace vq::session {
struct SessionRecord;
}

namespace vq::start {

// What the candidate saw and agreed to before the claim.
struct AgreedConsent {
  std::vector<std::string> observers;  // the invite's consent observers, in its order
  std::string text;                    // the consent text exactly as it was shown
  schema::ContentLevel content = schema::ContentLevel::Full;
  std::uint64_t time_limit_secs = 0;  // 0: the text stated no limit
  std::string destination;            // where the record goes: the API base, no trailing "/"
};

// The text of a failed invite open or claim: the advice for the backend's answer (with
// `verbose`, followed by the error in parentheses), else "Couldn't open your invite: {error}".
std::string open_invite_failed(const Error& error, bool verbose);

// Opens the invite, shows what will be recorded and which AI tools are here, and asks "Start
// recording?". Nothing is written to disk. Refusals are Exit values: 1 for a failed open or a
// session VM's invite, 7 for any answer but yes.
Result<AgreedConsent> consent(const session::DataHome& home, const StartArgs& args, Screen& screen,
                              std::string_view api, std::string_view id, std::string_view token);

// Whether the claimed session records no more than was agreed: the same observers (in any
// order), no fuller capture, no longer time limit, the same destination.
bool within_agreed(const AgreedConsent& agreed, const session::SessionRecord& record);

// Claims the invite with a new session key and saves the first state.json (phase claimed), the
// record naming `exe` as the program. The key is made in the session's folder, or in a staging
// folder ".claim-{hex}" when the invite names no session, which then moves to the claimed
// session's folder.
Result<session::SessionRecord> claim_invite(const session::DataHome& home,
                                            const std::filesystem::path& exe, Screen& screen,
                                            std::string_view api,
                                            const std::optional<std::string>& id,
                                            std::string_view token, bool verbose);

// A live interview's link to the call: fetched once and kept in the record, then printed and
// opened (unless VANTORQUE_NO_BROWSER is set, or it is not an http(s) URL). Never fails.
void open_call_link(session::SessionRecord& record, Screen& screen);

// Polls every 3 s until the interviewer starts the interview; true when it has ended instead.
// Five failed polls in a row give up (false). Never fails.
bool wait_for_interviewer(const session::SessionRecord& record, Screen& screen,
                          const wait::SteadyClock& clock);

}  // namespace vq::start
