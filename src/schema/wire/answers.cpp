#include "schema/wire/answers.hpp"

namespace vq::schema {
namespace {

using json::Presence;
using OptionalTimestamp = json::OptionalCodec<time::Instant, json::TimestampCodec>;

// Answers arrive as bytes from the network: decoded strings are checked, not trusted.
template <class T>
Result<T> read_answer(std::string_view body) {
  return json::read_json<T>(body, json::Input::Bytes);
}

}  // namespace

const json::Record<Lobby>& Lobby::json_record() {
  static const json::Field<Lobby> fields[] = {
      json::field<&Lobby::ends_at, json::TimestampCodec>("ends_at"),
  };
  static const json::Record<Lobby> record("Lobby", fields);
  return record;
}

const json::Record<SessionWait>& SessionWait::json_record() {
  static const json::Field<SessionWait> fields[] = {
      json::field<&SessionWait::state>("state"),
      json::field<&SessionWait::lobby>("lobby", Presence::Optional),
  };
  static const json::Record<SessionWait> record("SessionWait", fields);
  return record;
}

Result<SessionWait> SessionWait::from_json(std::string_view body) {
  return read_answer<SessionWait>(body);
}

const json::Record<CallLink>& CallLink::json_record() {
  static const json::Field<CallLink> fields[] = {
      json::field<&CallLink::url>("url"),
      json::field<&CallLink::expires_at, json::TimestampCodec>("expires_at"),
      json::field<&CallLink::lobby>("lobby", Presence::Optional),
  };
  static const json::Record<CallLink> record("CallLink", fields);
  return record;
}

Result<CallLink> CallLink::from_json(std::string_view body) {
  return read_answer<CallLink>(body);
}

const json::Record<ReattachResponse>& ReattachResponse::json_record() {
  using R = ReattachResponse;
  static const json::Field<R> fields[] = {
      json::field<&R::session>("session"),
      json::field<&R::credential>("credential"),
      json::field<&R::manifest>("manifest"),
      json::field<&R::server_time, json::TimestampCodec>("server_time"),
      json::field<&R::epoch>("epoch"),
      json::field<&R::stored_through>("stored_through"),
      json::field<&R::chain_head>("chain_head"),
  };
  static const json::Record<R> record("ReattachResponse", fields);
  return record;
}

Result<ReattachResponse> ReattachResponse::from_json(std::string_view body) {
  return read_answer<ReattachResponse>(body);
}

const json::Record<ConsentTerms>& ConsentTerms::json_record() {
  using C = ConsentTerms;
  static const json::Field<C> fields[] = {
      json::field<&C::text>("text"),
      json::field<&C::observers>("observers"),
      json::field<&C::content>("content"),
      json::field<&C::digest>("digest"),
      json::field<&C::call>("call", Presence::Defaulted),
      json::field<&C::disclosure>("disclosure", Presence::Optional),
  };
  static const json::Record<C> record("ConsentTerms", fields);
  return record;
}

const json::Record<InviteLanding>& InviteLanding::json_record() {
  using L = InviteLanding;
  static const json::Field<L> fields[] = {
      json::field<&L::session>("session"),
      json::field<&L::org>("org"),
      json::field<&L::assessment>("assessment"),
      json::field<&L::assessment_name>("assessment_name"),
      json::field<&L::profile>("profile"),
      json::field<&L::state>("state"),
      json::field<&L::time_limit_secs>("time_limit_secs"),
      json::field<&L::expires_at, json::TimestampCodec>("expires_at"),
      json::field<&L::brief>("brief", Presence::Optional),
      json::field<&L::consent>("consent"),
      json::field<&L::start_command>("start_command", Presence::Optional),
      json::field<&L::opened_at, OptionalTimestamp>("opened_at", Presence::Optional),
      json::field<&L::practice>("practice", Presence::Defaulted),
      json::field<&L::brand>("brand", Presence::Optional),
      json::field<&L::schedule>("schedule", Presence::Optional),
      json::field<&L::workspace_dir>("workspace_dir", Presence::Optional),
  };
  // `brief` and `start_command` may be absent from the object, but stand in the array form.
  static const json::Record<L> record("InviteLanding", fields, false, 11);
  return record;
}

Result<InviteLanding> InviteLanding::from_json(std::string_view body) {
  return read_answer<InviteLanding>(body);
}

const json::Record<RecordLink>& RecordLink::json_record() {
  static const json::Field<RecordLink> fields[] = {
      json::field<&RecordLink::url>("url"),
      json::field<&RecordLink::expires_at, json::TimestampCodec>("expires_at"),
  };
  static const json::Record<RecordLink> record("RecordLink", fields);
  return record;
}

Result<RecordLink> RecordLink::from_json(std::string_view body) {
  return read_answer<RecordLink>(body);
}

}  // namespace vq::schema
