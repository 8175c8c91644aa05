#include "git/credentials.hpp"

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/text/url.hpp"
#include "base/text/utf8.hpp"
#include "schema/wire/api.hpp"
#include "session/loopback.hpp"

namespace vq::git {
namespace {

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
  SplitUrl out;
  out.url = url::without_userinfo(url, url::SchemeRule::kRequired);
  const std::optional<url::Url> parsed = url::parse(url);
  if (parsed && parsed->user && parsed->password && !parsed->password->empty()) {
    out.basic =
        GitAuth{GitAuth::Basic{percent_decode(*parsed->user), percent_decode(*parsed->password)}};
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
  // The same judge as every address that carries a secret.
  if (!with_auth || session::sink_api_allowed(url)) return ok();
  const std::optional<url::Url> parsed = url::parse(url);
  if (!parsed || parsed->scheme != "http") {
    // Any other scheme (or none) would hand the token to a transport that is not ours to vet.
    return Error("refusing to send the session token to " + redacted_remote(url) +
                 "; the workspace URL must use https");
  }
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
