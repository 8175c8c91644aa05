// The one way to the public organisation API: the context an organisation command (or the
// organisation MCP server, for its whole life) opens once, and the call that sends one
// request and turns its outcome into a JSON value or an OrgError.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "org/outcome.hpp"
#include "org/token_sources.hpp"
#include "org/url.hpp"
#include "platform/env.hpp"
#include "session/http.hpp"
#include "session/paths.hpp"

namespace vq::org {

// Every call is bounded by this, answer body included.
inline constexpr std::chrono::seconds kCallTimeout{60};

struct OrgContext {
  TokenSource source;
  std::string api;    // without trailing "/"
  std::string token;  // sent with every request; never part of a message
  std::size_t width = 80;
  bool unicode = false;
  bool json = false;  // --json
};

// What the command line says about the context.
struct OrgContextOptions {
  std::optional<std::string> api;  // --api
  TokenOptions token;              // --token, --org
  bool json = false;
};

// Reads config.toml ("config" failure with the whole chain), the API base and the token
// (resolve_org_token's failure unchanged). Width and glyphs are the caller's to fill in.
OrgResult<OrgContext> open_org_context(const session::DataHome& home,
                                       const OrgContextOptions& options,
                                       const platform::EnvLookup& env = platform::process_env());

// The code of a call whose answer is larger than the caller can take.
inline constexpr std::string_view kAnswerTooLarge = "answer_too_large";

// One request: "{api}{path}" with the form-encoded query, the Bearer token, the body as compact
// JSON, the idempotency key and the extra headers, on a fresh client bounded by 60 s. A 2xx
// answer gives its JSON (null for an empty body); a refusal the backend's code (or
// "http_{status}"), message and status; no answer, or one cut off, "network" with "could not
// reach {api}: "; a 2xx that is not JSON "bad_response"; an answer body beyond
// `max_answer_bytes` (unset: the client's kMaxAnswerBytes) kAnswerTooLarge, read no further. The
// token never appears in a message, also when the backend repeats it. Never retried.
OrgResult<nlohmann::json> call_api(const OrgContext& context, std::string_view method,
                                   std::string_view path, const QueryPairs& query,
                                   const std::optional<nlohmann::json>& body,
                                   const std::optional<std::string>& idempotency_key,
                                   const std::vector<session::http::Header>& headers = {},
                                   std::optional<std::size_t> max_answer_bytes = std::nullopt);

// A POST with a JSON body and an idempotency key, sent once more with the same key when the
// first try fails with "network" (the request may have arrived, and the key makes a second
// one harmless).
OrgResult<nlohmann::json> post_with_retry(const OrgContext& context, std::string_view path,
                                          const nlohmann::json& body, const std::string& key);

}  // namespace vq::org
