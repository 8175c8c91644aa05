// Origins and the origin allowlist: URLs split as the capture rules need them, origin patterns with
// their matching and browser-extension match patterns, the off-allowlist policy and the decision,
// for every URL the browser shows, whether it is recorded whole, by its host only, or not at all.
//
// Schemes and hosts are compared after ASCII lower-casing only, with no other normalisation.
// Everything here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace vq::browser {

// A URL split the way the capture rules need it, as libcurl reads it (`url::parse`). User
// information and the fragment are not kept.
struct ParsedUrl {
  std::string scheme;  // ASCII lower-cased
  std::string host;    // ASCII lower-cased; a bracketed IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;  // only when the URL states one
  std::string path;                   // up to "?" or "#", untouched; "/" when empty
  std::string query;                  // between the first "?" and "#", untouched
  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

struct PortRule {
  enum class Kind { Default, Any, Exact };
  Kind kind = Kind::Default;
  std::uint16_t port = 0;  // for Exact
  friend bool operator==(const PortRule&, const PortRule&) = default;
};

// One entry of an allowlist or of an adapter's origins. A bare host stands for that host and
// its subdomains over http, https, ws and wss on any port; an explicit pattern names scheme,
// host and port rule.
struct OriginPattern {
  enum class Form { BareHost, Explicit };
  Form form = Form::BareHost;
  std::string scheme;  // Explicit only
  std::string host;
  PortRule port;  // Explicit only

  bool matches(const ParsedUrl& url) const;
  // "*://*.{host}/*", "{scheme}://{host}:{port}/*" or "{scheme}://{host}/*".
  std::string match_pattern() const;
  friend bool operator==(const OriginPattern&, const OriginPattern&) = default;
};

// What happens to URLs that no pattern matches.
enum class OffAllowlist { Host, None, Block };

namespace off_allowlist {
// "host", "none" or "block".
std::string_view name(OffAllowlist policy);
// The JSON string value of the policy.
json::Value to_value(OffAllowlist policy);
// The policy as a member value of a JSON document: "\"host\"".
std::string serialize(OffAllowlist policy);
// A string naming the policy exactly, or an object whose only member names it with the value
// null; anything else fails with the JSON reader's enumeration messages.
Result<OffAllowlist> deserialize(const json::Value& value);
}  // namespace off_allowlist

struct UrlClass {
  enum class Kind { Full, HostOnly, Hidden };
  Kind kind = Kind::Hidden;
  std::string host;  // HostOnly
  friend bool operator==(const UrlClass&, const UrlClass&) = default;
};

// Origin patterns in the configured order with the off-allowlist policy; never changed after
// it is built.
class Allowlist {
 public:
  Allowlist() = default;
  Allowlist(std::vector<OriginPattern> patterns, OffAllowlist policy)
      : patterns_(std::move(patterns)), policy_(policy) {}

  // Every text parsed in order; the first pattern that fails gives its message unchanged.
  static Result<Allowlist> parse(const std::vector<std::string>& patterns, OffAllowlist policy);

  const std::vector<OriginPattern>& patterns() const { return patterns_; }
  OffAllowlist policy() const { return policy_; }

  // The URL parses and one pattern matches it (internal prefixes are not consulted).
  bool admits(std::string_view url) const;
  bool admits(const ParsedUrl& url) const;
  // Whether the request for the URL is refused: only under `block`, never for an internal URL,
  // and then when the URL does not parse or no pattern matches.
  bool should_block(std::string_view url) const;

 private:
  std::vector<OriginPattern> patterns_;
  OffAllowlist policy_ = OffAllowlist::Host;
};

namespace origin {

// Nothing when libcurl does not read the text as a URL with a scheme.
std::optional<ParsedUrl> parse_url(std::string_view url);
// 80 for http and ws, 443 for https and wss, none for every other scheme.
std::optional<std::uint16_t> scheme_default_port(std::string_view scheme);
// The URL's own port, else its scheme's default.
std::optional<std::uint16_t> default_port(const ParsedUrl& url);
// "{scheme}://{host}", with ":{port}" when the URL's own port is not the scheme's default.
std::string format_origin(const ParsedUrl& url);
std::string origin_of_url(ParsedUrl url);

// Fails with "empty origin", "origin {} must not have a path" or "bad port in origin {}".
Result<OriginPattern> parse_pattern(std::string_view text);
Result<std::vector<OriginPattern>> parse_patterns(const std::vector<std::string>& texts);

// Browser-internal pages (about:, data:, blob:, chrome:, devtools: ...), never recorded.
bool is_internal_url(std::string_view url);
UrlClass classify_url(const Allowlist& allowlist, std::string_view url);

}  // namespace origin
}  // namespace vq::browser
