#include "schema/wire/requests.hpp"

#include <nlohmann/json.hpp>

#include "schema/wire/api.hpp"

namespace vq::schema {

namespace {

template <class T, std::size_t N>
void write_body(std::string& out, const json::Field<T> (&fields)[N], std::string_view name,
                const T& value) {
  static const json::Record<T> record(name, fields);
  json::Writer w(out, json::Writer::Style::Compact);
  json::write_record(w, record, value);
}

}  // namespace

void InviteOpenRequest::serialize(std::string& out) const {
  static const json::Field<InviteOpenRequest> fields[] = {
      json::field<&InviteOpenRequest::token>("token"),
  };
  write_body(out, fields, "InviteOpenRequest", *this);
}

void ClaimRequest::serialize(std::string& out) const {
  static const json::Field<ClaimRequest> fields[] = {
      json::field<&ClaimRequest::token>("token"),
      json::field<&ClaimRequest::public_key>("public_key"),
      json::field<&ClaimRequest::cli_version>("cli_version"),
      json::field<&ClaimRequest::platform>("platform"),
  };
  write_body(out, fields, "ClaimRequest", *this);
}

void ReattachRequest::serialize(std::string& out) const {
  static const json::Field<ReattachRequest> fields[] = {
      json::field<&ReattachRequest::public_key>("public_key"),
      json::field<&ReattachRequest::cli_version>("cli_version"),
      json::field<&ReattachRequest::platform>("platform"),
  };
  write_body(out, fields, "ReattachRequest", *this);
}

void CallLinkRequest::serialize(std::string& out) const {
  static const json::Field<CallLinkRequest> fields[] = {
      json::field<&CallLinkRequest::consent_text>("consent_text"),
      json::field<&CallLinkRequest::consent_digest>("consent_digest"),
  };
  write_body(out, fields, "CallLinkRequest", *this);
}

const json::Record<HeartbeatObserver>& HeartbeatObserver::json_record() {
  static const json::Field<HeartbeatObserver> fields[] = {
      json::field<&HeartbeatObserver::observer>("observer"),
      json::field<&HeartbeatObserver::status>("status"),
      json::field<&HeartbeatObserver::detail>("detail", json::Presence::Optional),
  };
  static const json::Record<HeartbeatObserver> record("HeartbeatObserver", fields);
  return record;
}

void HeartbeatRequest::serialize(std::string& out) const {
  static const json::Field<HeartbeatRequest> fields[] = {
      json::field<&HeartbeatRequest::last_seq>("last_seq"),
      json::field<&HeartbeatRequest::chain_head>("chain_head"),
      json::field<&HeartbeatRequest::signature>("signature"),
      json::field<&HeartbeatRequest::observers>("observers"),
      json::field<&HeartbeatRequest::sent_at, json::TimestampCodec>("sent_at"),
  };
  write_body(out, fields, "HeartbeatRequest", *this);
}

void PresignRequest::serialize(std::string& out) const {
  static const json::Field<PresignRequest> fields[] = {
      json::field<&PresignRequest::bytes>("bytes"),
  };
  write_body(out, fields, "PresignRequest", *this);
}

void FinishRequest::serialize(std::string& out) const {
  static const json::Field<FinishRequest> fields[] = {
      json::field<&FinishRequest::last_seq>("last_seq"),
      json::field<&FinishRequest::chain_head>("chain_head"),
      json::field<&FinishRequest::signature>("signature"),
      json::field<&FinishRequest::reason>("reason"),
  };
  write_body(out, fields, "FinishRequest", *this);
}

}  // namespace vq::schema
