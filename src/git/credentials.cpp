#include "git/credentials.hpp"

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "schema/wire/api.hpp"
#include "session/loopback.hpp"

namespace vq::git {
namespace {

// Where the authority behind "://" ends: the first "/", "?" or "#", or the end.
std::size_t authority_end(std::string_view url, std::size_t start) {
  std::size_t end = url.find_first_of("/?#", start);
  return end == std::string_view::npos ? url.size() : end;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void replace_all(std::string& text, std::string_view secret) {
  if (secret.size() <= 5) return;
  std::size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), "***");
    pos += 3;
  }
}

}  // namespace

GitAuth token_auth(const schema::WorkspaceCredential& credential) {
  return GitAuth{GitAuth::Bearer{credential.token}};
}

std::string auth_header(const GitAuth& auth) {
  if (const auto* bearer = std::get_if<GitAuth::Bearer>(&auth.value))
    return "Bearer " + bearer->token;
  const auto& basic = std::get<GitAuth::Basic>(auth.value);
  return "Basic " + crypto::base64_encode(basic.user + ":" + basic.password);
}

SplitUrl split_userinfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return SplitUrl{std::string(url), std::nullopt};
  const std::size_t start = scheme + 3;
  const std::size_t end = authority_end(url, start);
  std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return SplitUrl{std::string(url), std::nullopt};
  std::string_view userinfo = authority.substr(0, at);
  SplitUrl out;
  out.url = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
  const std::size_t colon = userinfo.find(':');
  if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
    out.basic = GitAuth{GitAuth::Basic{percent_decode(userinfo.substr(0, colon)),
                                       percent_decode(userinfo.substr(colon + 1))}};
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8::lossy(bytes);
}

Result<void> refuse_plain_http(std::string_view url, bool with_auth) {
  if (!with_auth) return ok();
  if (utf8::starts_with_ascii_nocase(url, "https://")) return ok();
  if (!utf8::starts_with_ascii_nocase(url, "http://")) {
    // Any other scheme (or none) would hand the token to a transport that is not ours to vet.
    return Error("refusing to send the session token to " + redacted_remote(url) +
                 "; the workspace URL must use https");
  }
  constexpr std::size_t start = 7;
  std::string_view authority = url.substr(start, authority_end(url, start) - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (session::is_loopback_host(host)) return ok();
  return Error("refusing to send the session token over unencrypted HTTP to " +
               redacted_remote(url) + "; the workspace URL must use https");
}

std::string redacted_remote(std::string_view url) {
  return ctx::url_for_message(url);
}

Error scrub_secrets(const Error& error, const std::optional<GitAuth>& auth) {
  if (!auth) return error;
  std::string text = error.to_string();
  std::string secret;
  if (const auto* bearer = std::get_if<GitAuth::Bearer>(&auth->value)) {
    secret = bearer->token;
  } else {
    secret = std::get<GitAuth::Basic>(auth->value).password;
  }
  const std::string header = auth_header(*auth);
  const std::size_t space = header.find(' ');
  const std::string header_secret =
      space == std::string::npos ? std::string() : header.substr(space + 1);
  const std::string before_expiry = secret.substr(0, secret.find("?expires="));
  replace_all(text, secret);
  replace_all(text, header_secret);
  replace_all(text, before_expiry);
  return Error(std::move(text));
}

std::string token_refused_for(std::string_view url, std::string_view status) {
  return "the Git server refused the session token for " + std::string(url) + " (HTTP " +
         std::string(status) + "; expired or revoked?)";
}

bool is_token_refused(const Error& error) {
  return error.to_string().find("refused the session token") != std::string::npos;
}

}  // namespace vq::git
