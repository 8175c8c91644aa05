// Which URLs may carry a credential: https, or plain http to this machine only.
#pragma once

#include <string_view>

namespace vq::session {

// Whether `host`, as it stands in a URL's authority, names this machine: "localhost" (any
// letter case), an IPv4 address in 127.0.0.0/8 in any form the transport reads as a number
// (four parts or fewer, "127.1" and "2130706433" too, parts in decimal, octal with a leading
// "0" or hexadecimal with "0x"), or a bracketed IPv6 address equal to ::1 or to a mapped
// 127.0.0.0/8 address. The one judge of loopback for every request that carries a secret.
bool is_loopback_host(std::string_view host);

// Whether `url`, as libcurl reads it, is plain http to a loopback host; scheme and host in any
// letter case.
bool is_loopback_http(std::string_view url);

// Whether a sink address may carry a recording: as libcurl reads it, it is https (any letter
// case), or plain http to a loopback host, so a session token never crosses the network in the
// clear.
bool sink_api_allowed(std::string_view url);

}  // namespace vq::session
