#include "org/records.hpp"

#include <nlohmann/json.hpp>

namespace vq::org {

namespace {

using json::field;
using json::Presence;
using Timestamp = json::TimestampCodec;
using OptionalTimestamp = json::OptionalCodec<time::Instant, json::TimestampCodec>;

json::Value instant_value(const std::optional<time::Instant>& at) {
  if (!at) return nullptr;
  return time::format_rfc3339(*at);
}

}  // namespace

std::string_view as_str(ApiScope scope) {
  return kApiScopeNames[static_cast<std::size_t>(scope)];
}

json::Value to_value(ApiScope scope) {
  return std::string(as_str(scope));
}

const json::Record<ApiKey>& ApiKey::json_record() {
  static const json::Field<ApiKey> fields[] = {
      field<&ApiKey::id>("id"),
      field<&ApiKey::name>("name"),
      field<&ApiKey::scopes>("scopes"),
      field<&ApiKey::prefix>("prefix"),
      field<&ApiKey::created_at, Timestamp>("created_at"),
      field<&ApiKey::created_by>("created_by", Presence::Optional),
      field<&ApiKey::last_used_at, OptionalTimestamp>("last_used_at", Presence::Optional),
      field<&ApiKey::revoked_at, OptionalTimestamp>("revoked_at", Presence::Optional),
      field<&ApiKey::connection>("connection", Presence::Optional),
      field<&ApiKey::expires_at, OptionalTimestamp>("expires_at", Presence::Optional),
  };
  // The array form must carry `created_by`, though an object may leave it out.
  static const json::Record<ApiKey> record("ApiKey", fields, false, 6);
  return record;
}

json::Value ApiKey::to_value() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["name"] = name;
  json::Value list = json::Value::array();
  for (ApiScope s : scopes) list.push_back(org::to_value(s));
  v["scopes"] = std::move(list);
  v["prefix"] = prefix;
  v["created_at"] = time::format_rfc3339(created_at);
  v["created_by"] = created_by ? json::Value(*created_by) : json::Value(nullptr);
  v["last_used_at"] = instant_value(last_used_at);
  v["revoked_at"] = instant_value(revoked_at);
  if (connection) v["connection"] = *connection;
  v["expires_at"] = instant_value(expires_at);
  return v;
}

const json::Record<Whoami>& Whoami::json_record() {
  static const json::Field<Whoami> fields[] = {
      field<&Whoami::org>("org"),
      field<&Whoami::org_name>("org_name", Presence::Optional),
      field<&Whoami::role>("role", Presence::Optional),
      field<&Whoami::staff>("staff", Presence::Defaulted),
      field<&Whoami::scopes>("scopes", Presence::Defaulted),
      field<&Whoami::key>("key"),
  };
  static const json::Record<Whoami> record("Whoami", fields);
  return record;
}

const json::Record<CliLoginStarted>& CliLoginStarted::json_record() {
  static const json::Field<CliLoginStarted> fields[] = {
      field<&CliLoginStarted::device_code>("device_code"),
      field<&CliLoginStarted::user_code>("user_code"),
      field<&CliLoginStarted::verification_uri>("verification_uri"),
      field<&CliLoginStarted::verification_uri_complete>("verification_uri_complete"),
      field<&CliLoginStarted::expires_in>("expires_in"),
      field<&CliLoginStarted::interval>("interval"),
  };
  static const json::Record<CliLoginStarted> record("CliLoginStarted", fields);
  return record;
}

const json::Record<CliOrg>& CliOrg::json_record() {
  static const json::Field<CliOrg> fields[] = {
      field<&CliOrg::id>("id"),
      field<&CliOrg::name>("name"),
  };
  static const json::Record<CliOrg> record("CliOrg", fields);
  return record;
}

const json::Record<CliUser>& CliUser::json_record() {
  static const json::Field<CliUser> fields[] = {
      field<&CliUser::id>("id"),
      field<&CliUser::email>("email"),
      field<&CliUser::name>("name", Presence::Optional),
  };
  static const json::Record<CliUser> record("CliUser", fields);
  return record;
}

const json::Record<CliToken>& CliToken::json_record() {
  static const json::Field<CliToken> fields[] = {
      field<&CliToken::token>("token"),   field<&CliToken::key_id>("key_id"),
      field<&CliToken::scopes>("scopes"), field<&CliToken::org>("org"),
      field<&CliToken::user>("user"),
  };
  static const json::Record<CliToken> record("CliToken", fields);
  return record;
}

json::Value LoginStartRequest::to_value() const {
  json::Value v = json::Value::object();
  v["client"] = client;
  v["code_challenge"] = code_challenge;
  if (redirect_port) v["redirect_port"] = *redirect_port;
  return v;
}

json::Value TokenRequest::to_value() const {
  json::Value v = json::Value::object();
  v["grant_type"] = grant_type;
  v["device_code"] = device_code;
  v["code_verifier"] = code_verifier;
  if (code) v["code"] = *code;
  if (!replaces.empty()) v["replaces"] = replaces;
  return v;
}

}  // namespace vq::org
