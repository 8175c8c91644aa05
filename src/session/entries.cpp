#include "session/entries.hpp"

#include <nlohmann/json.hpp>

#include "session/codecs.hpp"

namespace vq::session {

namespace {

using json::field;
using json::Presence;

const codec::DualRecord<PhaseChange, 2>& phase_change_record() {
  static const codec::DualRecord<PhaseChange, 2> record(
      "PhaseChange", {
                         field<&PhaseChange::phase>("phase"),
                         field<&PhaseChange::at, json::TimestampCodec>("at"),
                     });
  return record;
}

const codec::DualRecord<ConsentRecord, 5>& consent_record() {
  static const codec::DualRecord<ConsentRecord, 5> record(
      "ConsentRecord", {
                           field<&ConsentRecord::accepted>("accepted"),
                           field<&ConsentRecord::text_sha256>("text_sha256"),
                           field<&ConsentRecord::observers>("observers"),
                           field<&ConsentRecord::at, json::TimestampCodec>("at"),
                           field<&ConsentRecord::text>("text"),
                       });
  return record;
}

const codec::DualRecord<ObserverState, 9>& observer_state_record() {
  static const codec::DualRecord<ObserverState, 9> record(
      "ObserverState", {
                           field<&ObserverState::id>("id"),
                           field<&ObserverState::required>("required"),
                           field<&ObserverState::group>("group", Presence::Optional),
                           field<&ObserverState::status>("status"),
                           field<&ObserverState::version>("version", Presence::Optional),
                           field<&ObserverState::notes>("notes", Presence::Defaulted),
                           field<&ObserverState::detail>("detail", Presence::Optional),
                           field<&ObserverState::canary>("canary", Presence::Defaulted),
                           field<&ObserverState::implicit>("implicit", Presence::Defaulted),
                       });
  return record;
}

const codec::DualRecord<BundleRef, 3>& bundle_ref_record() {
  static const codec::DualRecord<BundleRef, 3> record(
      "BundleRef", {
                       field<&BundleRef::path, codec::Path>("path"),
                       field<&BundleRef::bytes>("bytes"),
                       field<&BundleRef::sha256>("sha256"),
                   });
  return record;
}

const codec::DualRecord<RestartInfo, 3>& restart_info_record() {
  static const codec::DualRecord<RestartInfo, 3> record(
      "RestartInfo", {
                         field<&RestartInfo::epoch>("epoch"),
                         field<&RestartInfo::continued_from_seq>("continued_from_seq"),
                         field<&RestartInfo::at, json::TimestampCodec>("at"),
                     });
  return record;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json ObserverState::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;
  out["required"] = required;
  out["group"] = optional_text(group);
  out["status"] = std::string(name(status));
  out["version"] = optional_text(version);
  out["notes"] = notes;
  out["detail"] = optional_text(detail);
  out["canary"] = canary;
  out["implicit"] = implicit;
  return out;
}

}  // namespace vq::session

namespace vq::json {

using namespace vq::session;

bool Codec<PhaseChange>::read(Reader& r, PhaseChange& v) {
  return phase_change_record().read(r, v);
}
void Codec<PhaseChange>::write(Writer& w, const PhaseChange& v) {
  phase_change_record().write(w, v);
}
bool Codec<ConsentRecord>::read(Reader& r, ConsentRecord& v) {
  return consent_record().read(r, v);
}
void Codec<ConsentRecord>::write(Writer& w, const ConsentRecord& v) {
  consent_record().write(w, v);
}
bool Codec<ObserverState>::read(Reader& r, ObserverState& v) {
  return observer_state_record().read(r, v);
}
void Codec<ObserverState>::write(Writer& w, const ObserverState& v) {
  observer_state_record().write(w, v);
}
bool Codec<BundleRef>::read(Reader& r, BundleRef& v) {
  return bundle_ref_record().read(r, v);
}
void Codec<BundleRef>::write(Writer& w, const BundleRef& v) {
  bundle_ref_record().write(w, v);
}
bool Codec<RestartInfo>::read(Reader& r, RestartInfo& v) {
  return restart_info_record().read(r, v);
}
void Codec<RestartInfo>::write(Writer& w, const RestartInfo& v) {
  restart_info_record().write(w, v);
}

}  // namespace vq::json
