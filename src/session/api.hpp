// The session API calls of a start: opening an invite, the claim, the waiting-room poll, the
// call link, the re-attach of a session VM, the record link and a fresh workspace credential.
// Each builds its own client, sends one request and reads the whole answer; none retries.
//
// Errors: a request that cannot be sent fails under "cannot reach {server}" (the API base as
// given, or the re-attach URL, without user-info or query); a body cut off under "reading the
// response" (claim: "reading claim response", re-attach: "reading reattach response"); a status
// outside 200..299 is the http::ApiFailure itself, with no context, so callers can test its
// status and code; an answer that does not decode fails under "bad response from {url}" (claim:
// "bad claim response", re-attach: "bad reattach response"). Session ids must have the session-id
// form before they go into a URL, and the session credential is sent only over https or to this
// machine. An API base comes without trailing "/", as `config::api_base` and the session record
// give it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "schema/wire/answers.hpp"
#include "schema/wire/api.hpp"

namespace vq::session::resolve {

inline constexpr std::chrono::seconds kApiTimeout{30};
inline constexpr std::chrono::seconds kWaitTimeout{15};

// The claim's answer and, beside it, its own copy of the workspace credential when it has one.
struct ClaimAnswer {
  schema::ClaimResponse response;
  std::optional<schema::WorkspaceCredential> workspace;
};

// Decodes a claim answer body; "bad claim response" over the reader's message.
Result<ClaimAnswer> parse_claim_response(std::string_view body);

// POST {api}/v1/invites/{id}/open with the token in the body.
Result<schema::InviteLanding> open_invite(std::string_view api, std::string_view id,
                                          std::string_view token);
// POST {api}/v1/sessions/claim.
Result<ClaimAnswer> claim(std::string_view api, std::string_view token,
                          std::string_view public_key);
// GET {api}/v1/sessions/{id}/wait with the session credential.
Result<schema::SessionWait> wait_lobby(std::string_view api, std::string_view session,
                                       std::string_view credential);
// POST {api}/v1/sessions/{id}/call-link with the consent the candidate accepted.
Result<schema::CallLink> fetch_call_link(std::string_view api, std::string_view session,
                                         std::string_view credential, std::string_view consent_text,
                                         std::string_view consent_digest);
// POST to the re-attach URL, used as it is.
Result<schema::ReattachResponse> reattach(std::string_view url, std::string_view public_key);
// POST {api}/v1/sessions/{id}/record-link with the session credential.
Result<schema::RecordLink> fetch_record_link(std::string_view api, std::string_view session,
                                             std::string_view credential);
// POST {api}/v1/sessions/{id}/workspace with the session credential.
Result<schema::WorkspaceCredential> fetch_workspace_access(std::string_view api,
                                                           std::string_view session,
                                                           std::string_view credential);

// A URL path segment: everything but ASCII letters, digits and "-", ".", "_", "~" as %XX.
std::string percent_encode_segment(std::string_view text);

}  // namespace vq::session::resolve
