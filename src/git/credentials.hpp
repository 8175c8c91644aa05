// The session's git credential on its way to the session fork: the Authorization header, URLs
// stripped of user-info for requests and messages, the refusal to send a credential anywhere but
// https (or plain http to this machine), masking of secrets in error texts, and the test for a
// token the server turned down.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace vq::schema {
struct WorkspaceCredential;
}

namespace vq::git {

// The HTTP authentication of git requests. An explicit authentication (the session's token)
// always wins over user-info found in a URL.
struct GitAuth {
  struct Bearer {
    std::string token;
  };
  struct Basic {
    std::string user;
    std::string password;
  };
  std::variant<Bearer, Basic> value;
};

// Bearer with a copy of the credential's token.
GitAuth token_auth(const schema::WorkspaceCredential& credential);

// "Bearer {token}", or "Basic {base64 of user:password}".
std::string auth_header(const GitAuth& auth);

struct SplitUrl {
  std::string url;               // the URL without user-info
  std::optional<GitAuth> basic;  // Basic from the user-info, only when it held a password
};

// Removes the user-info of "scheme://user:password@host/..." as libcurl reads it
// (`url::without_userinfo`); a text without "scheme://" or without user-info comes back
// unchanged. User and password are percent-decoded.
SplitUrl split_userinfo(std::string_view url);

// "%XX" escapes decoded; a "%" that starts no escape stays; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// With an authentication to send, the URL must be, as libcurl reads it, https (any letter case)
// or plain http to a loopback host (`session::sink_api_allowed`). Plain http elsewhere fails with
// "refusing to send the session token over unencrypted HTTP to {url}; the workspace URL must use
// https"; any other scheme, or none, with "refusing to send the session token to {url}; the
// workspace URL must use https". Without an authentication every URL passes.
Result<void> refuse_plain_http(std::string_view url, bool with_auth);

// The URL as messages show it: without user-info, query and fragment.
std::string redacted_remote(std::string_view url);

// Without `auth` the error unchanged; otherwise one error whose only message is the whole chain
// ("outer: inner: root") with every secret longer than 5 bytes replaced by "***": the token or
// password, the credential part of its Authorization header, and the part of the token before
// "?expires=".
Error scrub_secrets(const Error& error, const std::optional<GitAuth>& auth);

// The message of a server that turned the token down during a clone.
inline constexpr std::string_view kTokenRefused =
    "the Git server refused the session token (expired or revoked?)";

// "the Git server refused the session token for {url} (HTTP {status}; expired or revoked?)",
// `url` already redacted and `status` as "401 Unauthorized".
std::string token_refused_for(std::string_view url, std::string_view status);

// Whether any message of the error's chain says the server refused the session token; works on
// scrubbed errors too.
bool is_token_refused(const Error& error);

}  // namespace vq::git
