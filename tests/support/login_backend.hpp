// The login side of the fake backend: the login API (start, token with device polling and the
// PKCE check of the browser exchange), whoami and logout, on a BackendDouble. The double's log
// keeps these requests without their secrets: a bearer token becomes "Bearer {key id}" (or
// "Bearer <unknown>"), and the verifier, device code, code and issued tokens "<redacted>".
//
//   testkit::BackendDouble backend;
//   testkit::LoginBackend logins(backend);
//   logins.device_answers = {"authorization_pending", "slow_down"};  // then approved
//   ... vantorque login --device --api {backend.url()} ...
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/backend_double.hpp"

namespace vq::testkit {

struct StartedLogin {
  std::string device_code;
  std::string user_code;
  std::string challenge;
  std::optional<int> redirect_port;
  std::string client;
};

struct IssuedKey {
  std::string token;
  std::string key_id;
  std::string org_id;
  std::string org_name;
  bool revoked = false;
};

class LoginBackend {
 public:
  static constexpr std::string_view kStart = "POST /v1/cli/logins";
  static constexpr std::string_view kToken = "POST /v1/cli/token";
  static constexpr std::string_view kWhoami = "GET /public/v1/whoami";
  static constexpr std::string_view kLogout = "POST /public/v1/logout";

  explicit LoginBackend(BackendDouble& backend);

  // What a login start answers with.
  std::uint64_t expires_in = 600;
  std::uint64_t interval = 1;
  std::string verification_page = "/device";  // under the double's URL unless absolute
  std::optional<std::string> user_code;       // a random one unless set
  // The organisation and member of the next issued key.
  std::string org_id = "org_1";
  std::string org_name = "Acme";
  std::string email = "dev@acme.test";
  // Error codes the device polls get before the login is approved, one per poll. A browser login
  // (one with a redirect port) is approved only by its code: its device polls answer
  // "authorization_pending" once these are used up.
  std::deque<std::string> device_answers;

  // The logins started so far.
  std::vector<StartedLogin> logins() const;
  // Waits up to 30 s for the n-th login (0 first); none when it did not come.
  std::optional<StartedLogin> wait_for_login(std::size_t n = 0) const;
  // The authorization code the backend would send the browser for that login.
  std::string approve(const StartedLogin& login);
  // The user denies that login on the backend's page: its token requests answer "access_denied".
  void deny(const StartedLogin& login);
  // A key the backend knows without a login (for --token and whoami).
  IssuedKey add_key(std::string token, std::string key_id, std::string org_id);
  std::vector<IssuedKey> keys() const;
  // The whoami answer for a key; defaults to a full answer.
  nlohmann::json whoami_of(const IssuedKey& key) const;

 private:
  HttpReply start(RouteCall& call);
  HttpReply token(RouteCall& call);
  HttpReply whoami(RouteCall& call);
  HttpReply logout(RouteCall& call);
  const IssuedKey* bearer_key(const HttpExchange& in) const;
  HttpExchange redact(const HttpExchange& in) const;

  BackendDouble& backend_;
  mutable std::mutex mu_;
  std::vector<StartedLogin> logins_;
  std::map<std::string, std::string> codes_;  // code -> device code
  std::vector<std::string> denied_;           // device codes
  std::vector<IssuedKey> keys_;
  int next_key_ = 1;
};

}  // namespace vq::testkit
