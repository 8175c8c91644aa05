// The JSON bodies the program sends to the backend's session and upload calls. Each is
// written compact, keys in a fixed order, every key present (an absent optional as null).
// `serialize` appends the body to a byte buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_record.hpp"
#include "base/time.hpp"
#include "schema/events/enums.hpp"

namespace vq::schema {

// POST /v1/invites/{id}/open
struct InviteOpenRequest {
  std::string token;  // the invite token
  void serialize(std::string& out) const;
};

// POST /v1/sessions/claim
struct ClaimRequest {
  std::string token;        // the invite token, or the boot token
  std::string public_key;   // the session key's public half, 64 lowercase hex characters
  std::string cli_version;  // the program's version
  std::string platform;     // the platform text
  void serialize(std::string& out) const;
};

// POST to the reattach URL
struct ReattachRequest {
  std::string public_key;
  std::optional<std::string> cli_version;
  std::optional<std::string> platform;
  void serialize(std::string& out) const;
};

// POST /v1/sessions/{id}/call-link
struct CallLinkRequest {
  std::string consent_text;    // the consent text the candidate accepted
  std::string consent_digest;  // its SHA-256, lowercase hex
  void serialize(std::string& out) const;
};

// One observer's health in a heartbeat.
struct HeartbeatObserver {
  std::string observer;  // the observer id
  HealthStatus status = HealthStatus::Ok;
  std::optional<std::string> detail;

  static const json::Record<HeartbeatObserver>& json_record();
  friend bool operator==(const HeartbeatObserver&, const HeartbeatObserver&) = default;
};

// POST /v1/sessions/{id}/heartbeat
struct HeartbeatRequest {
  std::uint64_t last_seq = 0;  // from the signed checkpoint
  std::string chain_head;      // 64 lowercase hex characters ("0" x 64 while empty)
  std::string signature;       // the checkpoint's Ed25519 signature, lowercase hex
  std::vector<HeartbeatObserver> observers;
  time::Instant sent_at;
  void serialize(std::string& out) const;
};

// POST /v1/sessions/{id}/bundle/presign
struct PresignRequest {
  std::uint64_t bytes = 0;  // size of bundle.tar.gz
  void serialize(std::string& out) const;
};

// POST /v1/sessions/{id}/finish
struct FinishRequest {
  std::uint64_t last_seq = 0;
  std::string chain_head;
  std::string signature;
  std::string reason;  // why the session ended
  void serialize(std::string& out) const;
};

}  // namespace vq::schema
