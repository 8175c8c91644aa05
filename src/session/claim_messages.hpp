// What a candidate reads when opening or claiming an invite fails: advice chosen from the
// backend's error code and status, instead of an HTTP error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace vq::session::resolve {

// Also what `start` says when an invite turns out to be for a session VM.
inline constexpr std::string_view kStartsInBrowser =
    "This session starts in the browser: open the invite link from your email.";

// The advice for a failed invite open or claim, or none when the error carries no
// http::ApiFailure or its code and status call for none.
std::optional<std::string> claim_error_message(const Error& error);

// "This assessment needs vantorque {min_cli} or newer (this is {version}). Run `vantorque
// update`." when this program is older than the manifest's `min_cli`; none otherwise.
std::optional<std::string> newer_program_needed(const std::optional<std::string>& min_cli);

// The instant in this computer's local time as "Tue 4 Mar at 09:30" (English names).
std::string format_local_time(time::Instant at);

}  // namespace vq::session::resolve
