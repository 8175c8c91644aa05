// The backend's upload API as the recording speaks it: where each call goes, the request bodies,
// the answers and how an answer's status is classed, and UploadError, the one error value of
// every upload operation.
//
// Calls go to "{api}/v1/sessions/{session}/{path}" with the session token as a Bearer header;
// the presigned bundle upload goes to the URL the backend names and carries no token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json_record.hpp"
#include "base/time.hpp"
#include "schema/events/enums.hpp"
#include "session/http.hpp"

namespace vq::pipeline::upload {

struct UploadConfig;

// "{api}/v1/sessions/{session}/{path}"; the session id (which has the session-id form, so
// nothing changes) goes in as one path segment.
std::string session_url(const UploadConfig& config, std::string_view path);
// The Authorization header of the session's calls.
session::http::Header bearer(const UploadConfig& config);

// The error of every upload operation. Network, Server and Protocol may pass and are retried by
// the callers; Rejected, Journal and Deadline are final.
struct UploadError {
  enum class Kind : std::uint8_t { Network, Server, Rejected, Protocol, Journal, Deadline };

  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Server and Rejected
  // Network and Protocol: the description; Server and Rejected: the whole answer body;
  // Journal: the journal error's own text.
  std::string text;
  std::shared_ptr<const UploadError> inner;  // Deadline: the last transient error

  static UploadError network(std::string text);
  static UploadError server(std::uint16_t status, std::string body);
  static UploadError rejected(std::uint16_t status, std::string body);
  static UploadError protocol(std::string text);
  // The journal error's text from a journal (or file) failure.
  static UploadError journal(const Error& error);
  static UploadError deadline(UploadError last);

  bool transient() const {
    return kind == Kind::Network || kind == Kind::Server || kind == Kind::Protocol;
  }
  // The display form: "network error: {}", "server error {}: {}", "rejected {}: {}",
  // "protocol error: {}", the journal text, "gave up after deadline: {}".
  std::string display() const;
  // What people see: the backend's failure text for Server and Rejected ("{message} (HTTP
  // {status})", with the code when the body is the backend's error record), else the display.
  std::string user_text() const;
  // The backend's code of a Rejected answer, looking through Deadline wrappers; none otherwise.
  std::optional<std::string> api_code() const;
  // The error beneath every Deadline wrapper.
  const UploadError& innermost() const;

  // A vq::Error whose message is the display form and whose root carries this value.
  Error to_error() const;
};

// The UploadError an error of an upload operation carries; a foreign error reads as Protocol
// with its text.
UploadError upload_error_of(const Error& error);

// ---- request bodies, written as compact JSON, every key always present

struct ObserverBeat {
  std::string observer;
  schema::HealthStatus status = schema::HealthStatus::Ok;
  std::optional<std::string> detail;

  static const json::Record<ObserverBeat>& json_record();
  friend bool operator==(const ObserverBeat&, const ObserverBeat&) = default;
};

struct HeartbeatRequest {
  std::uint64_t last_seq = 0;
  std::string chain_head;
  std::string signature;
  std::vector<ObserverBeat> observers;
  time::Instant sent_at;

  std::string to_json() const;
};

struct PresignRequest {
  std::uint64_t bytes = 0;
  std::string to_json() const;
};

struct FinishRequest {
  std::uint64_t last_seq = 0;
  std::string chain_head;
  std::string signature;
  std::string reason;

  std::string to_json() const;
};

// ---- answers, read strictly from a 2xx body

struct EnvelopeBatchResponse {
  std::uint64_t stored_through = 0;
  static const json::Record<EnvelopeBatchResponse>& json_record();
};

struct HeartbeatResponse {
  std::uint64_t stored_through = 0;
  std::optional<std::uint64_t> remaining_secs;
  std::optional<std::string> stop;
  static const json::Record<HeartbeatResponse>& json_record();
  friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;
};

struct BundlePresignResponse {
  std::string bundle_id;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  time::Instant expires_at;
  static const json::Record<BundlePresignResponse>& json_record();
};

struct BundleResponse {
  std::string bundle_id;
  std::uint64_t bytes = 0;
  static const json::Record<BundleResponse>& json_record();
  friend bool operator==(const BundleResponse&, const BundleResponse&) = default;
};

struct FinishResponse {
  std::string receipt;
  static const json::Record<FinishResponse>& json_record();
};

// Classes a request's outcome: no answer is Network; 2xx gives the body (made valid UTF-8);
// 408, 425, 429 and 5xx are Server; every other status is Rejected.
Result<std::string> answer_body(Result<session::http::Response> sent);

// A 2xx body read as the call's answer record; a body that does not read is Protocol
// "bad response body: {}".
template <json::HasRecord T>
Result<T> read_answer(Result<session::http::Response> sent) {
  VQ_ASSIGN(std::string body, answer_body(std::move(sent)));
  auto read = json::read_json<T>(body);
  if (!read)
    return UploadError::protocol("bad response body: " + read.error().message()).to_error();
  return std::move(*read);
}

}  // namespace vq::pipeline::upload
