// URLs taken apart by the transport's own parser, so that what a check judges (the host a
// request reaches, the login it carries) is what the transfer will do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::url {

// A URL as libcurl reads it.
struct Url {
  std::string scheme;                   // lower-cased
  std::optional<std::string> user;      // as written, escapes kept
  std::optional<std::string> password;  // as written, escapes kept
  std::string host;  // what the transfer connects to: escapes decoded, a numeric IPv4 address in
                     // dotted decimal, an IPv6 literal in brackets (its zone apart)
  std::optional<std::uint16_t> port;  // only when the URL states one
  std::string path;                   // as written; "/" when empty
  std::optional<std::string> query;   // as written
  std::optional<std::string> fragment;
  // Where the user-info ends in the text read: the offset just past its "@"; none without it.
  std::optional<std::size_t> userinfo_end;
  // Where the authority begins in the text read: after "scheme://", or 0 without a scheme.
  std::size_t authority_start = 0;
};

// Whether a text without a scheme is read, as the transfer sends it (as https), or refused.
enum class SchemeRule { kRequired, kOptional };

// Why a text is no URL: a port that is no number from 0 to 65535, or anything else.
enum class Fault { kPort, kOther };

// The URL as libcurl reads it for a transfer (any scheme, the path as written); nothing when
// libcurl would not send it, and then, given `fault`, why.
std::optional<Url> parse(std::string_view text, SchemeRule rule = SchemeRule::kRequired,
                         Fault* fault = nullptr);

// Where the authority begins in the text: just after a leading "scheme://", else 0.
std::size_t authority_start(std::string_view text);

// The text without its user-info, the rest as written. A text libcurl cannot read loses
// everything between its scheme and its last "@", since any of it may be a login. With
// kRequired a text without "scheme://" (ssh's "user@host:path") comes back as it is.
std::string without_userinfo(std::string_view text, SchemeRule rule = SchemeRule::kOptional);

// The text without the "/" characters it ends with.
std::string without_trailing_slashes(std::string_view text);

}  // namespace vq::url
