// The answers of the session API calls that start a session: the invite landing with its
// consent terms, the waiting-room poll, the call link, the re-attach of a session VM and the
// record link. Each is read from the answer body's bytes by the strict record reader (object or
// array form, unknown keys skipped), so a body that is not UTF-8 fails like any malformed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json_record.hpp"
#include "base/time.hpp"
#include "schema/manifest/manifest.hpp"
#include "schema/wire/api.hpp"

namespace vq::schema {

// When the waiting room of a live interview closes.
struct Lobby {
  time::Instant ends_at;

  static const json::Record<Lobby>& json_record();
  friend bool operator==(const Lobby&, const Lobby&) = default;
};

// GET /v1/sessions/{id}/wait
struct SessionWait {
  ServerSessionState state = ServerSessionState::Invited;
  std::optional<Lobby> lobby;  // while the session waits for the interviewer

  static Result<SessionWait> from_json(std::string_view body);
  static const json::Record<SessionWait>& json_record();
  friend bool operator==(const SessionWait&, const SessionWait&) = default;
};

// POST /v1/sessions/{id}/call-link
struct CallLink {
  std::string url;  // where the interviewer meets the candidate
  time::Instant expires_at;
  std::optional<Lobby> lobby;

  static Result<CallLink> from_json(std::string_view body);
  static const json::Record<CallLink>& json_record();
  friend bool operator==(const CallLink&, const CallLink&) = default;
};

// The answer of the re-attach URL a session VM hands over. `credential` is a secret.
struct ReattachResponse {
  std::string session;
  std::string credential;
  Manifest manifest;
  time::Instant server_time;
  std::uint32_t epoch = 0;
  std::uint64_t stored_through = 0;  // the last sequence number the backend holds
  std::string chain_head;            // that record's link hash

  static Result<ReattachResponse> from_json(std::string_view body);
  static const json::Record<ReattachResponse>& json_record();
  friend bool operator==(const ReattachResponse&, const ReattachResponse&) = default;
};

// What the candidate is asked to agree to, as the backend words it.
struct ConsentTerms {
  std::string text;
  std::vector<std::string> observers;
  ContentLevel content = ContentLevel::Full;
  std::string digest;  // the backend's own; the program digests what it showed
  bool call = false;   // with a live video call
  std::optional<Disclosure> disclosure;

  static const json::Record<ConsentTerms>& json_record();
  friend bool operator==(const ConsentTerms&, const ConsentTerms&) = default;
};

// POST /v1/invites/{id}/open: the invited session as its landing page sees it.
struct InviteLanding {
  std::string session;
  std::string org;
  std::string assessment;
  std::string assessment_name;
  Profile profile = Profile::Local;
  ServerSessionState state = ServerSessionState::Invited;
  std::uint64_t time_limit_secs = 0;
  time::Instant expires_at;
  std::optional<std::string> brief;
  ConsentTerms consent;
  std::optional<std::string> start_command;
  std::optional<time::Instant> opened_at;
  bool practice = false;
  std::optional<CandidateBrand> brand;
  std::optional<Slot> schedule;
  std::optional<std::string> workspace_dir;

  static Result<InviteLanding> from_json(std::string_view body);
  static const json::Record<InviteLanding>& json_record();
  friend bool operator==(const InviteLanding&, const InviteLanding&) = default;
};

// POST /v1/sessions/{id}/record-link: a private link to the candidate's record.
struct RecordLink {
  std::string url;
  time::Instant expires_at;

  static Result<RecordLink> from_json(std::string_view body);
  static const json::Record<RecordLink>& json_record();
  friend bool operator==(const RecordLink&, const RecordLink&) = default;
};

}  // namespace vq::schema
