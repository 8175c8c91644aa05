#include "support/login_backend.hpp"

#include <openssl/sha.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace vq::testkit {

namespace {

std::string random_text(std::size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[rng() % 36]);
  return out;
}

// URL-safe base64 of the SHA-256 of the text, without padding: the S256 challenge.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : digest) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kB64[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace

LoginBackend::LoginBackend(BackendDouble& backend) : backend_(backend) {
  backend_.add_route(kStart, [this](RouteCall& c) { return start(c); });
  backend_.add_route(kToken, [this](RouteCall& c) { return token(c); });
  backend_.add_route(kWhoami, [this](RouteCall& c) { return whoami(c); });
  backend_.add_route(kLogout, [this](RouteCall& c) { return logout(c); });
  backend_.set_redactor([this](const HttpExchange& in) { return redact(in); });
}

HttpExchange LoginBackend::redact(const HttpExchange& in) const {
  std::lock_guard lock(mu_);
  HttpExchange out = in;
  for (auto& [name, value] : out.headers) {
    if (name.size() == 13 && strncasecmp(name.c_str(), "authorization", 13) == 0) {
      const IssuedKey* key = bearer_key(in);
      value = "Bearer " + (key ? key->key_id : std::string("<unknown>"));
    }
  }
  auto body = nlohmann::json::parse(in.body, nullptr, false);
  if (body.is_object()) {
    for (const char* secret : {"code_verifier", "device_code", "code", "token"}) {
      if (body.contains(secret)) body[secret] = "<redacted>";
    }
    out.body = body.dump();
  }
  return out;
}

std::vector<StartedLogin> LoginBackend::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

std::optional<StartedLogin> LoginBackend::wait_for_login(std::size_t n) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard lock(mu_);
      if (logins_.size() > n) return logins_[n];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string LoginBackend::approve(const StartedLogin& login) {
  std::lock_guard lock(mu_);
  std::string code = "code_" + random_text(16);
  codes_[code] = login.device_code;
  return code;
}

void LoginBackend::deny(const StartedLogin& login) {
  std::lock_guard lock(mu_);
  denied_.push_back(login.device_code);
}

IssuedKey LoginBackend::add_key(std::string token, std::string key_id, std::string org) {
  std::lock_guard lock(mu_);
  keys_.push_back(IssuedKey{std::move(token), std::move(key_id), std::move(org), org_name});
  return keys_.back();
}

std::vector<IssuedKey> LoginBackend::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

nlohmann::json LoginBackend::whoami_of(const IssuedKey& key) const {
  return {{"org", key.org_id},
          {"org_name", key.org_name},
          {"role", "admin"},
          {"staff", false},
          {"scopes", {"jobs:read"}},
          {"key",
           {{"id", key.key_id},
            {"name", "CLI login"},
            {"scopes", {"jobs:read", "sessions:read"}},
            {"prefix", key.token.substr(0, 8)},
            {"created_at", "2025-01-31T10:00:00Z"},
            {"created_by", nullptr}}}};
}

const IssuedKey* LoginBackend::bearer_key(const HttpExchange& in) const {
  auto header = in.header("Authorization");
  if (!header || header->rfind("Bearer ", 0) != 0) return nullptr;
  const std::string token = header->substr(7);
  for (const auto& key : keys_) {
    if (key.token == token) return &key;
  }
  return nullptr;
}

HttpReply LoginBackend::start(RouteCall& call) {
  auto body = nlohmann::json::parse(call.request.body, nullptr, false);
  if (!body.is_object() || !body.contains("client") || !body.contains("code_challenge")) {
    return Answer::error(400, "bad_request", "client and code_challenge are required").reply();
  }
  StartedLogin login{
      "dev_" + random_text(12), user_code ? *user_code : random_text(4) + "-" + random_text(4),
      body["code_challenge"].get<std::string>(), std::nullopt, body["client"].get<std::string>()};
  if (body.contains("redirect_port")) login.redirect_port = body["redirect_port"].get<int>();
  std::string page =
      verification_page.rfind("/", 0) == 0 ? backend_.url(verification_page) : verification_page;
  {
    std::lock_guard lock(mu_);
    logins_.push_back(login);
  }
  return Answer::json(200, {{"device_code", login.device_code},
                            {"user_code", login.user_code},
                            {"verification_uri", page},
                            {"verification_uri_complete", page + "?user_code=" + login.user_code},
                            {"expires_in", expires_in},
                            {"interval", interval}})
      .reply();
}

HttpReply LoginBackend::token(RouteCall& call) {
  auto body = nlohmann::json::parse(call.request.body, nullptr, false);
  if (!body.is_object()) return Answer::error(400, "bad_request", "not JSON").reply();
  const std::string device = body.value("device_code", "");
  const std::string verifier = body.value("code_verifier", "");
  const std::string grant = body.value("grant_type", "");
  std::lock_guard lock(mu_);
  const StartedLogin* login = nullptr;
  for (const auto& l : logins_) {
    if (l.device_code == device) login = &l;
  }
  if (login == nullptr) return Answer::error(400, "invalid_grant", "unknown login").reply();
  // PKCE: only the program that started this login knows the verifier of its challenge.
  if (s256(verifier) != login->challenge) {
    return Answer::error(400, "invalid_grant", "the code verifier does not match").reply();
  }
  if (std::find(denied_.begin(), denied_.end(), device) != denied_.end()) {
    return Answer::error(400, "access_denied", "the user denied this login").reply();
  }
  if (grant == "authorization_code") {
    auto it = codes_.find(body.value("code", ""));
    if (it == codes_.end() || it->second != device) {
      return Answer::error(400, "invalid_grant", "that code belongs to another login").reply();
    }
    codes_.erase(it);
  } else if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
    if (!device_answers.empty()) {
      std::string code = device_answers.front();
      device_answers.pop_front();
      return Answer::error(400, code, "not yet").reply();
    }
    if (login->redirect_port) return Answer::error(400, "authorization_pending", "not yet").reply();
  } else {
    return Answer::error(400, "unsupported_grant_type", "unknown grant").reply();
  }
  IssuedKey key{"vqk_" + random_text(24), "key_" + std::to_string(next_key_++), org_id, org_name};
  keys_.push_back(key);
  return Answer::json(200, {{"token", key.token},
                            {"key_id", key.key_id},
                            {"scopes", {"jobs:read"}},
                            {"org", {{"id", key.org_id}, {"name", key.org_name}}},
                            {"user", {{"id", "user_1"}, {"email", email}}}})
      .reply();
}

HttpReply LoginBackend::whoami(RouteCall& call) {
  std::lock_guard lock(mu_);
  const IssuedKey* key = bearer_key(call.request);
  if (key == nullptr || key->revoked) {
    return Answer::error(401, "unauthorized", "unknown or revoked key").reply();
  }
  return Answer::json(200, whoami_of(*key)).reply();
}

HttpReply LoginBackend::logout(RouteCall& call) {
  std::lock_guard lock(mu_);
  const IssuedKey* key = bearer_key(call.request);
  if (key == nullptr || key->revoked) {
    return Answer::error(401, "unauthorized", "unknown or revoked key").reply();
  }
  const_cast<IssuedKey*>(key)->revoked = true;
  return Answer::json(200, {{"ok", true}}).reply();
}

}  // namespace vq::testkit
