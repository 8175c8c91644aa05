#include "pipeline/upload/api.hpp"

#include "base/text/utf8.hpp"
#include "pipeline/journal_error.hpp"
#include "pipeline/upload/uploader.hpp"
#include "session/api.hpp"

namespace vq::pipeline::upload {

namespace http = session::http;
using json::Presence;

std::string session_url(const UploadConfig& config, std::string_view path) {
  std::string url = config.api;
  url += "/v1/sessions/";
  url += session::resolve::percent_encode_segment(config.session);
  url += '/';
  url += path;
  return url;
}

http::Header bearer(const UploadConfig& config) {
  return http::Header{"Authorization", "Bearer " + config.token};
}

// ---- UploadError

UploadError UploadError::network(std::string text) {
  return UploadError{Kind::Network, 0, std::move(text), nullptr};
}
UploadError UploadError::server(std::uint16_t status, std::string body) {
  return UploadError{Kind::Server, status, std::move(body), nullptr};
}
UploadError UploadError::rejected(std::uint16_t status, std::string body) {
  return UploadError{Kind::Rejected, status, std::move(body), nullptr};
}
UploadError UploadError::protocol(std::string text) {
  return UploadError{Kind::Protocol, 0, std::move(text), nullptr};
}
UploadError UploadError::journal(const Error& error) {
  const JournalError* je = journal_error_of(error);
  return UploadError{Kind::Journal, 0, je ? je->text() : error.to_string(), nullptr};
}
UploadError UploadError::deadline(UploadError last) {
  return UploadError{Kind::Deadline, 0, {}, std::make_shared<const UploadError>(std::move(last))};
}

std::string UploadError::display() const {
  switch (kind) {
    case Kind::Network:
      return "network error: " + text;
    case Kind::Server:
      return "server error " + std::to_string(status) + ": " + text;
    case Kind::Rejected:
      return "rejected " + std::to_string(status) + ": " + text;
    case Kind::Protocol:
      return "protocol error: " + text;
    case Kind::Journal:
      return text;
    case Kind::Deadline:
      return "gave up after deadline: " + (inner ? inner->display() : std::string());
  }
  return text;
}

std::string UploadError::user_text() const {
  if (kind == Kind::Server || kind == Kind::Rejected) {
    return http::ApiFailure::from_body(status, text).text();
  }
  return display();
}

const UploadError& UploadError::innermost() const {
  const UploadError* e = this;
  while (e->kind == Kind::Deadline && e->inner) e = e->inner.get();
  return *e;
}

std::optional<std::string> UploadError::api_code() const {
  const UploadError& e = innermost();
  if (e.kind != Kind::Rejected) return std::nullopt;
  return http::ApiFailure::from_body(e.status, e.text).code;
}

Error UploadError::to_error() const {
  return Error::with(*this, display());
}

UploadError upload_error_of(const Error& error) {
  if (const UploadError* e = error.find<UploadError>()) return *e;
  return UploadError::protocol(error.to_string());
}

// ---- request bodies

const json::Record<ObserverBeat>& ObserverBeat::json_record() {
  static const json::Field<ObserverBeat> fields[] = {
      json::field<&ObserverBeat::observer>("observer"),
      json::field<&ObserverBeat::status>("status"),
      json::field<&ObserverBeat::detail>("detail", Presence::Optional),
  };
  static const json::Record<ObserverBeat> record("ObserverBeat", fields);
  return record;
}

namespace {

const json::Record<HeartbeatRequest>& heartbeat_record() {
  using H = HeartbeatRequest;
  static const json::Field<H> fields[] = {
      json::field<&H::last_seq>("last_seq"),
      json::field<&H::chain_head>("chain_head"),
      json::field<&H::signature>("signature"),
      json::field<&H::observers>("observers"),
      json::field<&H::sent_at, json::TimestampCodec>("sent_at"),
  };
  static const json::Record<H> record("HeartbeatRequest", fields);
  return record;
}

const json::Record<PresignRequest>& presign_record() {
  static const json::Field<PresignRequest> fields[] = {
      json::field<&PresignRequest::bytes>("bytes"),
  };
  static const json::Record<PresignRequest> record("PresignRequest", fields);
  return record;
}

const json::Record<FinishRequest>& finish_record() {
  using F = FinishRequest;
  static const json::Field<F> fields[] = {
      json::field<&F::last_seq>("last_seq"),
      json::field<&F::chain_head>("chain_head"),
      json::field<&F::signature>("signature"),
      json::field<&F::reason>("reason"),
  };
  static const json::Record<F> record("FinishRequest", fields);
  return record;
}

}  // namespace

std::string HeartbeatRequest::to_json() const {
  return json::to_json(heartbeat_record(), *this);
}
std::string PresignRequest::to_json() const {
  return json::to_json(presign_record(), *this);
}
std::string FinishRequest::to_json() const {
  return json::to_json(finish_record(), *this);
}

// ---- answers

const json::Record<EnvelopeBatchResponse>& EnvelopeBatchResponse::json_record() {
  static const json::Field<EnvelopeBatchResponse> fields[] = {
      json::field<&EnvelopeBatchResponse::stored_through>("stored_through"),
  };
  static const json::Record<EnvelopeBatchResponse> record("EnvelopeBatchResponse", fields);
  return record;
}

const json::Record<HeartbeatResponse>& HeartbeatResponse::json_record() {
  using H = HeartbeatResponse;
  static const json::Field<H> fields[] = {
      json::field<&H::stored_through>("stored_through"),
      json::field<&H::remaining_secs>("remaining_secs", Presence::Optional),
      json::field<&H::stop>("stop", Presence::Optional),
  };
  static const json::Record<H> record("HeartbeatResponse", fields);
  return record;
}

const json::Record<BundlePresignResponse>& BundlePresignResponse::json_record() {
  using B = BundlePresignResponse;
  static const json::Field<B> fields[] = {
      json::field<&B::bundle_id>("bundle_id"),
      json::field<&B::method>("method"),
      json::field<&B::url>("url"),
      json::field<&B::headers>("headers"),
      json::field<&B::expires_at, json::TimestampCodec>("expires_at"),
  };
  static const json::Record<B> record("BundlePresignResponse", fields);
  return record;
}

const json::Record<BundleResponse>& BundleResponse::json_record() {
  using B = BundleResponse;
  static const json::Field<B> fields[] = {
      json::field<&B::bundle_id>("bundle_id"),
      json::field<&B::bytes>("bytes"),
  };
  static const json::Record<B> record("BundleResponse", fields);
  return record;
}

const json::Record<FinishResponse>& FinishResponse::json_record() {
  static const json::Field<FinishResponse> fields[] = {
      json::field<&FinishResponse::receipt>("receipt"),
  };
  static const json::Record<FinishResponse> record("FinishResponse", fields);
  return record;
}

Result<std::string> answer_body(Result<http::Response> sent) {
  if (!sent) return UploadError::network(sent.error().to_string()).to_error();
  http::Response& response = *sent;
  std::string body = utf8::lossy(response.body);
  const std::uint16_t status = response.status;
  if (response.success()) return body;
  if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)) {
    return UploadError::server(status, std::move(body)).to_error();
  }
  return UploadError::rejected(status, std::move(body)).to_error();
}

}  // namespace vq::pipeline::upload
