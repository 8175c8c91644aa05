// The program's HTTP client: one thin wrapper over the transport library that every backend call,
// download and git push goes through, and the error value of a failed backend answer.
//
// A Client is made by `resolve::http_client` with the caller's total time-out. It sends the
// program's user agent and no other default header (no Accept, no Expect, no form content type),
// speaks only http and https (after redirects too; a URL without a scheme is taken as https),
// follows at most 10 redirects unless a request says otherwise, and takes proxies from the
// environment. Verbose tracing is never switched on, since it would print the Authorization
// header. Bodies can be in memory or streamed both ways, and a request can carry its own
// time-out.
//
// Callers that put a credential into a header decide themselves whether the URL may carry it
// (https, or http to the local machine).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/sync/clock.hpp"

namespace vq::session::http {

struct Header {
  std::string name;
  std::string value;
};

// Whether the text may stand in an HTTP header: no C0 or C1 control character, no DEL. A line
// break would end the header and begin another of the sender's choosing.
bool header_value_ok(std::string_view value);

// The largest answer body a request held in memory takes unless it says otherwise (16 MiB):
// far above any JSON answer of the backend, and a bound on what a wrong one can cost.
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{16} << 20;

// On the root of the error of a transfer stopped because its answer body announced or brought
// more than `limit` bytes: "the answer of {url} is larger than {limit}".
struct AnswerTooLarge {
  std::uint64_t limit = 0;
};

// A request body read in pieces: `read` fills up to `capacity` bytes at `into` and gives how many
// it wrote (0 only at the end); `length` bytes are sent in all.
struct BodySource {
  std::uint64_t length = 0;
  std::function<Result<std::size_t>(char* into, std::size_t capacity)> read;
};

// A body source over a whole file, opened now; "open {path}" when it cannot be opened.
Result<BodySource> file_body(const std::filesystem::path& path);

// Receives the answer body piece by piece; an error stops the transfer and becomes the result.
using BodySink = std::function<Result<void>(std::string_view piece)>;

struct Response;

// The slowest an answer may come: fewer than `bytes_per_second` times `window` bytes counted
// over any window of that length (from the first request byte on) ends the transfer.
struct RateFloor {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
  // How many bytes have come that count; unset, every byte of the answer body counts. A caller
  // whose answer carries chatter (a server's progress lines) counts only what it wants.
  std::function<std::uint64_t()> counted;
  const wait::SteadyClock* clock = &wait::real_clock();
};

// On the root of the error of a transfer its rate floor ended: "the answer of {url} came slower
// than {rate} over {window}".
struct TooSlow {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};

// "1 KiB/s over 60 s": how a rate floor is named in messages.
std::string rate_floor_text(std::uint64_t bytes_per_second, std::chrono::milliseconds window);

struct Request {
  Request() = default;
  explicit Request(std::string url_) : url(std::move(url_)) {}
  Request(std::string method_, std::string url_)
      : method(std::move(method_)), url(std::move(url_)) {}

  std::string method = "GET";  // any method; "HEAD" asks for no body
  std::string url;
  std::vector<Header> headers;       // sent in this order; an empty value sends "Name:" itself
  std::string body;                  // sent when `source` is absent (and not empty, or POST/PUT)
  std::optional<BodySource> source;  // a streamed body instead of `body`
  // This request's total time-out instead of the client's.
  std::optional<std::chrono::milliseconds> timeout;
  // A transfer that takes no connection, or receives nothing, for this long (whole seconds,
  // at least one) fails as a time-out, whatever the total time-out allows.
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool follow_redirects = true;
  // The most answer body bytes taken: a larger Content-Length stops the transfer at the first
  // body piece, and so does a body that grows past it. Unset, an answer held in memory (`send`
  // without a sink, `send_reading`) takes at most kMaxAnswerBytes; a sink or a download none.
  std::optional<std::uint64_t> max_body;
  // Called with the final answer's status and headers before its first body piece reaches a
  // sink; an error ends the transfer and becomes the result (a body too large to take).
  std::function<Result<void>(const Response& head)> on_head;
  // Asked as the transfer goes, at least about once a second even while nothing arrives: true
  // ends it at once, as abandoned by the caller, who no longer wants the answer.
  std::function<bool()> abandoned;
  // The slowest the answer may come, checked as often as `abandoned` is asked; a transfer below
  // it fails with TooSlow.
  std::optional<RateFloor> rate_floor;
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // of the final answer, in the order received
  std::string body;             // empty when the body went to a sink
  // Where a redirect that was not followed points, made absolute; none for other answers.
  std::optional<std::string> redirect_url;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// What went wrong below HTTP (no answer, or the answer was cut off); it sits on the root of the
// error of a failed `send`, so retry rules can tell a time-out from a refused connection.
struct TransportError {
  enum class Kind : std::uint8_t { kResolve, kConnect, kTimeout, kTls, kSend, kReceive, kOther };
  Kind kind = Kind::kOther;
};

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and reads the whole answer body into the response. Fails with the
  // transport's error when no complete answer arrives; any status is an answer. A header whose
  // name or value holds a control character is never sent: the request fails before it goes,
  // naming the header, not its value.
  Result<Response> send(const Request& request);
  // The same with the answer body handed to `sink` as it arrives (the response's body stays
  // empty). An error of the sink ends the transfer and is returned as it is.
  Result<Response> send(const Request& request, const BodySink& sink);
  // Streams the answer body into `file` (created or emptied, mode 0600) whatever the status;
  // "create {file}" and "write {file}" around file errors.
  Result<Response> download(const Request& request, const std::filesystem::path& file);

  // The whole answer in the response's body, like `send`; `answer_began` tells a failure
  // after the first body bytes (an answer cut off) from one before any answer came.
  Result<Response> send_reading(const Request& request, bool& answer_began);

  std::chrono::milliseconds timeout() const;

 private:
  friend Result<Client> build_client(std::chrono::milliseconds timeout,
                                     const std::optional<std::filesystem::path>& system_store);
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The operating system's certificate store: the directory of hashed certificates that the
// transport was built to read.
std::filesystem::path default_system_store();

// Builds one client over the public roots bundled with the transport, plus the certificate
// directory `system_store` when given. Fails when the transport cannot be set up or the store
// directory cannot be read.
Result<Client> build_client(std::chrono::milliseconds timeout,
                            const std::optional<std::filesystem::path>& system_store);

// The standard reason phrase of a status code ("Not Found"); empty for an unknown code.
std::string_view reason_phrase(std::uint16_t status);
// "{code} {phrase}", or "{code} <unknown status code>" when the code has no standard phrase.
std::string status_text(std::uint16_t status);

// A failed backend answer: the status and what its body says.
struct ApiFailure {
  std::uint16_t status = 0;
  std::optional<std::string> code;  // the error body's machine-readable code
  std::string message;              // the error body's message, or the start of the raw body

  // An error body gives code and message; any other body (not JSON, another shape, empty)
  // gives no code and its first 300 characters with surrounding white space removed.
  static ApiFailure from_body(std::uint16_t status, std::string_view body);
  // "{message} ({code}, HTTP {status})", or "{message} (HTTP {status})" without a code.
  std::string text() const;
  // An error whose message is `text()` and whose root carries this value.
  Error to_error() const;

  friend bool operator==(const ApiFailure&, const ApiFailure&) = default;
};

}  // namespace vq::session::http

namespace vq::session::resolve {

// The program's HTTP client with `timeout` as the total time-out of each request: the bundled
// public roots plus the operating system's store, or the bundled roots alone when that build
// fails; when both fail, the second failure under the context "http client". Every call builds
// its own client; nothing is shared between them.
Result<http::Client> http_client(std::chrono::nanoseconds timeout);
// The same with another directory as the operating system's store.
Result<http::Client> http_client(std::chrono::nanoseconds timeout,
                                 const std::filesystem::path& system_store);

}  // namespace vq::session::resolve
