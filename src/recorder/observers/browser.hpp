// Opening the session's recorded browser on request (`vantorque browser [URL]`), also for a
// session whose profile did not start it, and again after the candidate closed it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "recorder/observers/observers.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

// Checks, in order, that no browser task runs ("the session browser is already open"), that
// the record has a browser observer that did not fail ("this session does not record a browser
// (no armed `browser` observer)"), that a context can be made ("no workspace") and that this
// build has the observer ("browser observer"); then starts it, with "start_url" set in its
// configuration when a URL is given, and reports its health ok. Returns "opening the session
// browser" or "opening the session browser at {url}".
Result<std::string> open_browser(ObserverPart& state, const std::optional<std::string>& url);

// How long a `browser` request waits for the launch before it is answered as opening.
inline constexpr std::chrono::seconds kBrowserLaunchWait{5};

// The answer to a `browser` request whose observer was started: it waits in the state until
// the launch shows (see below) or kBrowserLaunchWait has passed.
void await_browser_launch(RecorderState& state, std::string request_id, std::string message);

// Settles a waiting `browser` request: an envelope of the browser other than its first
// (`capture_started`, sent before the browser starts) shows it running, and the answer is the
// waiting one; the observer's end fails it ("the session browser could not start: {error}",
// or "the session browser closed as it started"); a passed wait or `finish` answers it as
// waiting. Nothing happens without one.
void browser_envelope_seen(RecorderState& state, const schema::Envelope& envelope);
void browser_observer_ended(RecorderState& state, const ObserverEnded& ended);
void browser_wait_tick(RecorderState& state, bool finish = false);

}  // namespace vq::recorder
