// The requests of the login side: starting a login, asking for its token, whoami and the
// revocation of a key at logout. Each builds its own client and sends one request; none
// retries. A request that cannot be sent fails under "could not reach {url}"; a non-2xx answer
// is the ApiFailure the body describes; a 2xx body that does not read fails under
// "answer of {url}" ("whoami answer" for whoami).
//
// A token goes only into the Authorization header, only over https or plain http to this
// machine, and never into a message. Header values holding control characters are refused
// before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "org/records.hpp"
#include "session/http.hpp"

namespace vq::org {

inline constexpr std::chrono::seconds kLoginTimeout{30};
inline constexpr std::chrono::seconds kWhoamiTimeout{15};
inline constexpr std::chrono::seconds kLogoutTimeout{15};

template <class T>
using Answer = std::variant<T, session::http::ApiFailure>;

// What a refused answer of the organisation side says: the "error" and "message" members of a
// JSON object body, each read on its own (no code without "error", the first 300 characters
// of the trimmed body without "message"); any other body as `ApiFailure::from_body` reads it.
// The texts are made safe for a terminal.
session::http::ApiFailure api_failure(std::uint16_t status, std::string_view body);

// "Authorization: Bearer {token}" for a request to `url`; refused for a token that cannot stand
// in a header and for a URL that would carry it in the clear to another machine.
Result<session::http::Header> bearer_header(std::string_view url, std::string_view token);

// POST {api}/v1/cli/logins.
Result<Answer<CliLoginStarted>> start_login(std::string_view api, const LoginStartRequest& body);
// POST {api}/v1/cli/token.
Result<Answer<CliToken>> request_token(std::string_view api, const TokenRequest& body);
// GET {api}/public/v1/whoami with the token.
Result<Answer<Whoami>> fetch_whoami(std::string_view api, std::string_view token);
// POST {api}/public/v1/logout with the token; the answer's status (its body is ignored).
Result<std::uint16_t> revoke_key(std::string_view api, std::string_view token);

}  // namespace vq::org
