// Which URLs may carry a credential: https, or plain http to this machine only.
#pragma once

#include <string_view>

namespace vq::session {

// Whether `url` is "http://" followed by a loopback host (localhost, 127.0.0.0/8 or [::1]),
// with an optional port and path; scheme and host in any letter case.
bool is_loopback_http(std::string_view url);

// Whether a sink address may carry a recording: it begins with "https://" (any letter case), or
// it is plain "http://" to a loopback host, so a session token never crosses the network in the
// clear.
bool sink_api_allowed(std::string_view url);

}  // namespace vq::session
