#include "schema/wire/api.hpp"

#include <nlohmann/json.hpp>

namespace vq::schema {

using json::Presence;

// ---- ApiError

const json::Record<ApiError>& ApiError::json_record() {
  static const json::Field<ApiError> fields[] = {
      json::field<&ApiError::error>("error"),
      json::field<&ApiError::message>("message"),
  };
  static const json::Record<ApiError> record("ApiError", fields);
  return record;
}

Result<ApiError> ApiError::from_json(std::string_view body) {
  return json::read_json<ApiError>(body, json::Input::Bytes);
}

// ---- WorkspaceCredential

const json::Record<WorkspaceCredential>& WorkspaceCredential::json_record() {
  using W = WorkspaceCredential;
  static const json::Field<W> fields[] = {
      json::field<&W::remote>("remote"),
      json::field<&W::commit>("commit"),
      json::field<&W::branch>("branch"),
      json::field<&W::token>("token"),
      json::field<&W::expires_at, json::TimestampCodec>("expires_at"),
  };
  static const json::Record<W> record("WorkspaceCredential", fields);
  return record;
}

Result<WorkspaceCredential> WorkspaceCredential::from_json(std::string_view body) {
  return json::read_json<WorkspaceCredential>(body, json::Input::Bytes);
}

// ---- Disclosure

namespace {

// A flag that counts as empty while it is false.
struct FlagCodec : json::Codec<bool> {
  static bool empty(bool v) { return !v; }
};

// The disclosure's fields; with OmitEmpty the writer leaves out what is absent or false.
template <json::WriteRule Rule>
constexpr json::Field<Disclosure> kDisclosureFields[] = {
    json::field<&Disclosure::org>("org", Presence::Optional, Rule),
    json::field<&Disclosure::dimensions>("dimensions"),
    json::field<&Disclosure::retention_days>("retention_days"),
    json::field<&Disclosure::max_retention_days>("max_retention_days"),
    json::field<&Disclosure::practice, FlagCodec>("practice", Presence::Defaulted, Rule),
    json::field<&Disclosure::privacy_url>("privacy_url", Presence::Optional, Rule),
};

}  // namespace

const json::Record<Disclosure>& Disclosure::json_record() {
  static const json::Record<Disclosure> record("Disclosure",
                                               kDisclosureFields<json::WriteRule::Always>);
  return record;
}

const json::Record<Disclosure>& Disclosure::stored_json_record() {
  static const json::Record<Disclosure> record("Disclosure",
                                               kDisclosureFields<json::WriteRule::OmitEmpty>);
  return record;
}

// ---- ClaimResponse

const json::Record<ClaimResponse>& ClaimResponse::json_record() {
  using C = ClaimResponse;
  static const json::Field<C> fields[] = {
      json::field<&C::session>("session"),
      json::field<&C::credential>("credential"),
      json::field<&C::manifest>("manifest"),
      json::field<&C::server_time, json::TimestampCodec>("server_time"),
      json::field<&C::workspace>("workspace", Presence::Optional),
      json::field<&C::live>("live", Presence::Defaulted),
      json::field<&C::disclosure>("disclosure", Presence::Optional),
  };
  static const json::Record<C> record("ClaimResponse", fields);
  return record;
}

Result<ClaimResponse> ClaimResponse::from_json(std::string_view body) {
  return json::read_json<ClaimResponse>(body, json::Input::Bytes);
}

// ---- invite parts

const json::Record<BrandLogo>& BrandLogo::json_record() {
  static const json::Field<BrandLogo> fields[] = {
      json::field<&BrandLogo::url>("url"),
      json::field<&BrandLogo::width>("width"),
      json::field<&BrandLogo::height>("height"),
  };
  static const json::Record<BrandLogo> record("BrandLogo", fields);
  return record;
}

const json::Record<CandidateBrand>& CandidateBrand::json_record() {
  using B = CandidateBrand;
  static const json::Field<B> fields[] = {
      json::field<&B::display_name>("display_name", Presence::Optional),
      json::field<&B::show_name>("show_name", Presence::Defaulted),
      json::field<&B::logo>("logo", Presence::Optional),
  };
  static const json::Record<B> record("CandidateBrand", fields);
  return record;
}

const json::Record<Slot>& Slot::json_record() {
  static const json::Field<Slot> fields[] = {
      json::field<&Slot::slot_at, json::TimestampCodec>("slot_at"),
      json::field<&Slot::opens_at, json::TimestampCodec>("opens_at"),
  };
  static const json::Record<Slot> record("Slot", fields);
  return record;
}

// ---- ServerSessionState

namespace server_session_state {

namespace {

constexpr std::array<ServerSessionState, 7> kByName = {
    ServerSessionState::Invited, ServerSessionState::Claimed,   ServerSessionState::Active,
    ServerSessionState::Active,  ServerSessionState::Submitted, ServerSessionState::Finished,
    ServerSessionState::Expired};

}  // namespace

std::string_view name(ServerSessionState state) {
  static constexpr std::array<std::string_view, 6> kCanonical = {
      "invited", "claimed", "active", "submitted", "finished", "expired"};
  return kCanonical[static_cast<std::size_t>(state)];
}

Result<ServerSessionState> variant_from_str(std::string_view name) {
  if (auto i = json::variant_index(kNames, name)) return kByName[*i];
  return Error(json::unknown_variant_message(name, kNames));
}

bool deserialize(json::Reader& reader, ServerSessionState& out) {
  std::size_t i = 0;
  if (!json::read_unit_variant(reader, kNames, i)) return false;
  out = kByName[i];
  return true;
}

}  // namespace server_session_state

}  // namespace vq::schema
