// The records the backend's session API answers with: the error body, the claim answer with
// its workspace credential and data-use disclosure, and the small parts of the invite and
// waiting-room answers. Each is read by the strict reader, as a whole answer body or in place
// inside a larger record; the credential and the disclosure are also written into state.json.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/json_record.hpp"
#include "base/time.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::schema {

// The body of a failed answer.
struct ApiError {
  std::string error;    // machine-readable code
  std::string message;  // human-readable text

  // The whole body; only white space may follow the value.
  static Result<ApiError> from_json(std::string_view body);
  static const json::Record<ApiError>& json_record();
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// Access to the session's workspace repository. `token` is a secret: it is never part of a
// message, and this record has no text form besides its JSON.
struct WorkspaceCredential {
  std::string remote;  // git URL of the repository
  std::string commit;
  std::string branch;
  std::string token;
  time::Instant expires_at;

  static Result<WorkspaceCredential> from_json(std::string_view body);
  static const json::Record<WorkspaceCredential>& json_record();
  friend bool operator==(const WorkspaceCredential&, const WorkspaceCredential&) = default;
};

// What the organisation does with the recording.
struct Disclosure {
  std::optional<std::string> org;
  std::uint32_t dimensions = 0;
  std::uint32_t retention_days = 0;
  std::uint32_t max_retention_days = 0;
  bool practice = false;
  std::optional<std::string> privacy_url;

  static const json::Record<Disclosure>& json_record();
  // The same fields as state.json keeps them: "org" and "privacy_url" left out when absent,
  // "practice" only when true. Read by the same rules.
  static const json::Record<Disclosure>& stored_json_record();
  friend bool operator==(const Disclosure&, const Disclosure&) = default;
};

// The answer of the claim. `credential` is the session token, a secret.
struct ClaimResponse {
  std::string session;
  std::string credential;
  Manifest manifest;
  time::Instant server_time;
  std::optional<WorkspaceCredential> workspace;
  bool live = false;
  std::optional<Disclosure> disclosure;

  static Result<ClaimResponse> from_json(std::string_view body);
  static const json::Record<ClaimResponse>& json_record();
  friend bool operator==(const ClaimResponse&, const ClaimResponse&) = default;
};

// The logo picture of a brand.
struct BrandLogo {
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static const json::Record<BrandLogo>& json_record();
  friend bool operator==(const BrandLogo&, const BrandLogo&) = default;
};

// How the inviting organisation presents itself.
struct CandidateBrand {
  std::optional<std::string> display_name;
  bool show_name = true;
  std::optional<BrandLogo> logo;

  static const json::Record<CandidateBrand>& json_record();
  friend bool operator==(const CandidateBrand&, const CandidateBrand&) = default;
};

// A scheduled interview.
struct Slot {
  time::Instant slot_at;
  time::Instant opens_at;

  static const json::Record<Slot>& json_record();
  friend bool operator==(const Slot&, const Slot&) = default;
};

// The backend's state of a session. "recording" is read as a second name of `Active`; the
// program never writes the state.
enum class ServerSessionState : std::uint8_t {
  Invited,
  Claimed,
  Active,
  Submitted,
  Finished,
  Expired
};

namespace server_session_state {
// The names accepted, in the order messages list them.
inline constexpr std::array<std::string_view, 7> kNames = {
    "invited", "claimed", "active", "recording", "submitted", "finished", "expired"};
std::string_view name(ServerSessionState state);
// The state of an exact name, or the "unknown variant" message.
Result<ServerSessionState> variant_from_str(std::string_view name);
// A string naming the state, or {"name": null}.
bool deserialize(json::Reader& reader, ServerSessionState& out);
}  // namespace server_session_state

}  // namespace vq::schema

namespace vq::json {
template <>
struct Codec<schema::ServerSessionState> {
  static bool read(Reader& r, schema::ServerSessionState& v) {
    return schema::server_session_state::deserialize(r, v);
  }
  // Record tables need a writer; the name, though no record the program sends holds a state.
  static void write(Writer& w, schema::ServerSessionState v) {
    w.string(schema::server_session_state::name(v));
  }
  static bool empty(schema::ServerSessionState) { return false; }
};
}  // namespace vq::json
