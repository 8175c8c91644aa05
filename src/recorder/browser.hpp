// Opening the session's recorded browser on request (`vantorque browser [URL]`), also for a
// session whose profile did not start it, and again after the candidate closed it.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

// Checks, in order, that no browser task runs ("the session browser is already open"), that
// the record has a browser observer that did not fail ("this session does not record a browser
// (no armed `browser` observer)"), that a context can be made ("no workspace") and that this
// build has the observer ("browser observer"); then starts it, with "start_url" set in its
// configuration when a URL is given, and reports its health ok. Returns "opening the session
// browser" or "opening the session browser at {url}".
Result<std::string> open_browser(RecorderState& state, const std::optional<std::string>& url);

}  // namespace vq::recorder
