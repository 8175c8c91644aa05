// How the clone reaches an http or https remote: the library speaks the Git protocol, and the
// program's HTTP client carries each of its requests, so a clone goes through the same TLS,
// proxy and redirect rules as every other request, and a server that stops sending is given up
// on instead of being waited for without end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

struct git_remote_callbacks;

namespace vq::git {

// How long a clone waits for its server to send anything (or to take a connection) before it
// gives up.
inline constexpr std::chrono::milliseconds kCloneIdle = std::chrono::seconds(120);

struct FetchTransport {
  std::optional<std::string> authorization;  // the Authorization header's value, when one is sent
  std::chrono::milliseconds idle = kCloneIdle;
};

// Makes the fetch whose callbacks these are carry an http or https remote over the program's
// HTTP client (other remotes keep the library's own transports). Redirects are not followed; a
// 401 or 403 fails with kTokenRefused; a server that sends nothing for `idle` fails with "the
// Git server at {url} sent nothing for {n} s"; a list of references larger than 32 MiB fails
// with "the Git server at {url} sent a list of references larger than 32 MiB". An answer the
// library is done with is left at once, whether or not the server has ended it. `transport`
// must outlive the fetch; the callbacks' payload becomes it.
void use_fetch_transport(git_remote_callbacks& callbacks, const FetchTransport& transport);

}  // namespace vq::git
