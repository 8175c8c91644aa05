#include "browser/rules/origin.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/record.hpp"
#include "base/text/decimal.hpp"
#include "base/text/url.hpp"
#include "base/text/utf8.hpp"

namespace vq::browser {

namespace origin_cpp {
namespace {

// Whether `host` can be a host name: no white space or control character, and no empty label
// (a leading dot, two dots in a row); a final dot is the name's root and fine.
bool is_host_name(std::string_view host) {
  std::size_t pos = 0;
  char32_t c = 0;
  while (utf8::next(host, pos, c)) {
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || utf8::is_whitespace(c)) return false;
  }
  return !host.starts_with('.') && host.find("..") == std::string_view::npos;
}

// Why a pattern read as a bare host could never match, in the words the full form's refusals
// use; none when it can. A bare host is compared with the hosts of URLs, which never hold a
// scheme, a port, a path, user information or "*" (a bracketed IPv6 literal keeps its colons).
std::optional<std::string> bare_host_fault(std::string_view host) {
  const std::string shown(host);
  // "://" after what is no scheme ("*://", "://"): no URL has such a scheme.
  if (host.find("://") != std::string_view::npos) return "bad scheme in origin " + shown;
  if (host.find_first_of("/?#") != std::string_view::npos) {
    return "origin " + shown + " must not have a path";
  }
  std::string_view rest = host;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "bad host in origin " + shown;
    rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "bad host in origin " + shown;
  }
  if (rest.find(':') != std::string_view::npos) return "bad port in origin " + shown;
  if (host.find_first_of("@*") != std::string_view::npos) return "bad host in origin " + shown;
  if (!host.starts_with('[') && !is_host_name(host)) return "bad host in origin " + shown;
  return std::nullopt;
}

}  // namespace
}  // namespace origin_cpp

namespace origin {

std::optional<ParsedUrl> parse_url(std::string_view url) {
  const std::optional<url::Url> parsed = url::parse(url);
  if (!parsed) return std::nullopt;
  ParsedUrl out;
  out.scheme = parsed->scheme;
  out.host = utf8::ascii_lower(parsed->host);
  out.port = parsed->port;
  out.path = parsed->path;
  out.query = parsed->query.value_or("");
  return out;
}

std::optional<std::uint16_t> scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::optional<std::uint16_t> default_port(const ParsedUrl& url) {
  return url.port ? url.port : scheme_default_port(url.scheme);
}

std::string format_origin(const ParsedUrl& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port && url.port != scheme_default_port(url.scheme)) {
    out += ':';
    out += std::to_string(*url.port);
  }
  return out;
}

std::string origin_of_url(ParsedUrl url) {
  return format_origin(url);
}

Result<OriginPattern> parse_pattern(std::string_view text) {
  const std::string trimmed = url::without_trailing_slashes(utf8::trim(text));
  const std::string_view t = trimmed;
  if (t.empty()) return Error("empty origin");
  OriginPattern out;
  if (url::authority_start(t) == 0) {
    if (auto fault = origin_cpp::bare_host_fault(t)) return Error(std::move(*fault));
    out.form = OriginPattern::Form::BareHost;
    out.host = utf8::ascii_lower(t);
    return out;
  }
  // An explicit pattern is a URL of scheme, host and port, read as the URLs it is matched
  // against are read; a port of "*" is the pattern's own.
  out.form = OriginPattern::Form::Explicit;
  const bool any_port = t.ends_with(":*");
  const std::string_view as_url = any_port ? t.substr(0, t.size() - 1) : t;
  const std::string shown(t);
  url::Fault fault = url::Fault::kOther;
  const std::optional<url::Url> parsed = url::parse(as_url, url::SchemeRule::kRequired, &fault);
  if (!parsed) {
    if (fault == url::Fault::kPort) return Error("bad port in origin " + shown);
    return Error("bad host in origin " + shown);
  }
  if (parsed->path != "/" || parsed->query || parsed->fragment || as_url.ends_with('?') ||
      as_url.ends_with('#')) {
    return Error("origin " + shown + " must not have a path");
  }
  if (parsed->userinfo_end) return Error("bad host in origin " + shown);
  if (!parsed->host.starts_with('[') && !origin_cpp::is_host_name(parsed->host))
    return Error("bad host in origin " + shown);
  if (any_port) {
    if (parsed->port) return Error("bad port in origin " + shown);
    out.port.kind = PortRule::Kind::Any;
  } else if (parsed->port) {
    out.port = {PortRule::Kind::Exact, *parsed->port};
  } else if (as_url.ends_with(':')) {
    return Error("bad port in origin " + shown);  // a ":" with no port after it
  }
  out.scheme = parsed->scheme;
  out.host = utf8::ascii_lower(parsed->host);
  return out;
}

Result<std::vector<OriginPattern>> parse_patterns(const std::vector<std::string>& texts) {
  std::vector<OriginPattern> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    VQ_ASSIGN(OriginPattern p, parse_pattern(t));
    out.push_back(std::move(p));
  }
  return out;
}

bool is_internal_url(std::string_view url) {
  static constexpr std::array<std::string_view, 10> kPrefixes = {"about:",
                                                                 "data:",
                                                                 "blob:",
                                                                 "chrome:",
                                                                 "chrome-error:",
                                                                 "chrome-untrusted:",
                                                                 "chrome-extension:",
                                                                 "devtools:",
                                                                 "edge:",
                                                                 "brave:"};
  for (std::string_view p : kPrefixes) {
    if (utf8::starts_with_ascii_nocase(url, p)) return true;
  }
  return false;
}

UrlClass classify_url(const Allowlist& allowlist, std::string_view url) {
  if (is_internal_url(url)) return {};
  const std::optional<ParsedUrl> parsed = parse_url(url);
  if (parsed && allowlist.admits(*parsed)) return {UrlClass::Kind::Full, {}};
  if (allowlist.policy() == OffAllowlist::Host && parsed) {
    return {UrlClass::Kind::HostOnly, parsed->host};
  }
  return {};
}

}  // namespace origin

bool OriginPattern::matches(const ParsedUrl& url) const {
  if (form == Form::BareHost) {
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" &&
        url.scheme != "wss") {
      return false;
    }
    if (url.host == host) return true;
    return url.host.size() > host.size() && url.host.ends_with(host) &&
           url.host[url.host.size() - host.size() - 1] == '.';
  }
  if (url.scheme != scheme || url.host != host) return false;
  switch (port.kind) {
    case PortRule::Kind::Default:
      return origin::default_port(url) == origin::scheme_default_port(scheme);
    case PortRule::Kind::Any:
      return true;
    case PortRule::Kind::Exact:
      return origin::default_port(url) == std::optional<std::uint16_t>(port.port);
  }
  return false;
}

std::string OriginPattern::match_pattern() const {
  if (form == Form::BareHost) return "*://*." + host + "/*";
  if (port.kind == PortRule::Kind::Exact) {
    return scheme + "://" + host + ":" + std::to_string(port.port) + "/*";
  }
  return scheme + "://" + host + "/*";
}

Result<Allowlist> Allowlist::parse(const std::vector<std::string>& patterns, OffAllowlist policy) {
  VQ_ASSIGN(std::vector<OriginPattern> parsed, origin::parse_patterns(patterns));
  return Allowlist(std::move(parsed), policy);
}

bool Allowlist::admits(const ParsedUrl& url) const {
  for (const OriginPattern& p : patterns_) {
    if (p.matches(url)) return true;
  }
  return false;
}

bool Allowlist::admits(std::string_view url) const {
  const std::optional<ParsedUrl> parsed = origin::parse_url(url);
  return parsed && admits(*parsed);
}

bool Allowlist::should_block(std::string_view url) const {
  if (policy_ != OffAllowlist::Block || origin::is_internal_url(url)) return false;
  return !admits(url);
}

namespace off_allowlist {
namespace {
constexpr std::array<std::string_view, 3> kNames = {"host", "none", "block"};

std::optional<OffAllowlist> from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<OffAllowlist>(i);
  }
  return std::nullopt;
}
}  // namespace

std::string_view name(OffAllowlist policy) {
  return kNames[static_cast<std::size_t>(policy)];
}

json::Value to_value(OffAllowlist policy) {
  return json::Value(std::string(name(policy)));
}

std::string serialize(OffAllowlist policy) {
  return json::to_compact(to_value(policy));
}

Result<OffAllowlist> deserialize(const json::Value& value) {
  std::string_view variant;
  if (value.is_string()) {
    variant = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      return Error(record::invalid_value("map", "map with a single key"));
    }
    const auto member = value.begin();
    if (!member.value().is_null()) {
      return Error(record::invalid_type(json::describe(member.value()), "unit variant"));
    }
    variant = member.key();
  } else {
    return Error(record::invalid_type(json::describe(value), "string or map"));
  }
  if (auto policy = from_name(variant)) return *policy;
  return Error(record::unknown_variant_message(variant, kNames));
}

}  // namespace off_allowlist
}  // namespace vq::browser
