#include "session/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "schema/wire/api.hpp"

namespace vq::session::http {
namespace {

constexpr long kMaxRedirects = 10;
constexpr std::size_t kFailureMessageChars = 300;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL first learns that nothing needs freeing at exit: a process that used libcurl
    // would otherwise spend its last half a million instructions freeing every table
    // OpenSSL set up. In the executable this also opens libcrypto on its own before libcurl,
    // so the loader finds libcrypto's thousands of calls into itself without first searching
    // the libraries libcurl brings along.
    crypto::init_without_exit_cleanup();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return utf8::equals_ascii_nocase(h.name, name); });
}

std::string user_agent() {
  return "vantorque/" + std::string(kVersion);
}

// A curl header list, freed with the value.
struct HeaderList {
  curl_slist* list = nullptr;
  bool ok = true;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      ok = false;
      return;
    }
    list = next;
  }
};

TransportError::Kind kind_of(CURLcode code) {
  using K = TransportError::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return K::kResolve;
    case CURLE_COULDNT_CONNECT:
      return K::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return K::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return K::kTls;
    case CURLE_SEND_ERROR:
      return K::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return K::kReceive;
    default:
      return K::kOther;
  }
}

}  // namespace

bool header_value_ok(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 controls in UTF-8: U+0080..U+009F are 0xC2 0x80..0x9F.
    if (c == 0xc2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (utf8::equals_ascii_nocase(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Result<BodySource> file_body(const std::filesystem::path& path) {
  platform::FileOps& ops = platform::real_file_ops();
  auto opened = ops.open(path, platform::OpenMode::kRead);
  if (!opened) return std::move(opened).error().context(ctx::open(path_lossy(path)));
  auto file = std::make_shared<platform::File>(std::move(opened).value());
  auto status = ops.status(*file);
  if (!status) return std::move(status).error().context(ctx::open(path_lossy(path)));
  BodySource source;
  source.length = status->size;
  source.read = [file, path](char* into, std::size_t capacity) -> Result<std::size_t> {
    return platform::real_file_ops()
        .read(*file, into, capacity)
        .context(ctx::read(path_lossy(path)));
  };
  return source;
}

struct Client::Impl {
  CURL* easy = nullptr;
  std::chrono::milliseconds timeout{0};
  bool system_store = true;
  std::string store_dir;  // the system store's directory when it is in use
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // State of the transfer in progress.
  const Request* request = nullptr;
  const BodySink* sink = nullptr;
  Response* response = nullptr;
  std::optional<Error> callback_error;
  std::uint64_t memory_offset = 0;
  bool head_seen = false;
  std::optional<std::uint64_t> body_limit;
  std::uint64_t body_bytes = 0;
  // The rate floor's current window: when it began and what had been counted then.
  wait::TimePoint window_start{};
  std::uint64_t window_counted = 0;
  std::uint64_t received = 0;  // answer body bytes so far

  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::size_t n = size * count;
    self->received += n;
    if (self->body_limit) {
      curl_off_t announced = -1;
      if (self->body_bytes == 0 &&
          curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
              CURLE_OK &&
          announced > 0 && static_cast<std::uint64_t>(announced) > *self->body_limit) {
        self->callback_error = too_large(self->request->url, *self->body_limit);
        return 0;
      }
      self->body_bytes += n;
      if (self->body_bytes > *self->body_limit) {
        self->callback_error = too_large(self->request->url, *self->body_limit);
        return 0;
      }
    }
    if (self->request->on_head && !self->head_seen) {
      self->head_seen = true;
      long status = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
      self->response->status = static_cast<std::uint16_t>(status);
      if (Result<void> r = self->request->on_head(*self->response); !r.ok()) {
        self->callback_error = std::move(r).error();
        return 0;
      }
    }
    if (self->sink != nullptr) {
      Result<void> r = (*self->sink)(std::string_view(data, n));
      if (!r.ok()) {
        self->callback_error = std::move(r).error();
        return 0;  // anything short of n aborts the transfer
      }
    } else {
      self->response->body.append(data, n);
    }
    return n;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(self_ptr);
    const Request& req = *self->request;
    if (req.abandoned && req.abandoned()) {
      self->callback_error = Error("the request was abandoned");
      return 1;
    }
    if (req.rate_floor && self->below_floor(*req.rate_floor)) {
      const RateFloor& floor = *req.rate_floor;
      self->callback_error =
          Error::with(TooSlow{floor.bytes_per_second, floor.window},
                      "the answer of " + ctx::url_for_message(req.url) + " came slower than " +
                          rate_floor_text(floor.bytes_per_second, floor.window));
      return 1;
    }
    return 0;
  }

  // Whether the window that just closed brought less than the floor; the windows follow one
  // another from the transfer's start, so a transfer below the floor ends within two of them.
  bool below_floor(const RateFloor& floor) {
    const wait::TimePoint now = floor.clock->now();
    if (now - window_start < floor.window) return false;
    const std::uint64_t counted = floor.counted ? floor.counted() : received;
    const auto ms = static_cast<std::uint64_t>(floor.window.count());
    const std::uint64_t needed = floor.bytes_per_second * ms / 1000;
    if (counted - window_counted < needed) return true;
    window_start = now;
    window_counted = counted;
    return false;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Every status line starts the headers of a new answer (a redirect, a 100 Continue).
    if (line.starts_with("HTTP/")) {
      self->response->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      self->response->headers.push_back(
          Header{std::string(line.substr(0, colon)), std::string(value)});
    }
    return n;
  }

  static size_t on_read(char* into, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::size_t capacity = size * count;
    const Request& req = *self->request;
    if (req.source) {
      Result<std::size_t> got = req.source->read(into, capacity);
      if (!got.ok()) {
        self->callback_error = std::move(got).error();
        return CURL_READFUNC_ABORT;
      }
      return *got;
    }
    const std::uint64_t left = req.body.size() - self->memory_offset;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
    std::memcpy(into, req.body.data() + self->memory_offset, n);
    self->memory_offset += n;
    return n;
  }

  // A body kept in memory can be sent again after a redirect that keeps the method.
  static int on_seek(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->request->source || origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > self->request->body.size())
      return CURL_SEEKFUNC_CANTSEEK;
    self->memory_offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static Error too_large(std::string_view url, std::uint64_t limit) {
    const std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                    : std::to_string(limit) + " bytes";
    return Error::with(AnswerTooLarge{limit},
                       "the answer of " + ctx::url_for_message(url) + " is larger than " + size);
  }

  // `in_memory`: the body is held whole, so it is bounded even when the request names no limit.
  Result<Response> perform(const Request& req, const BodySink* body_sink, bool in_memory) {
    // Reset keeps the connection cache, so one client reuses its connections.
    curl_easy_reset(easy);
    Response out;
    request = &req;
    sink = body_sink;
    response = &out;
    callback_error.reset();
    memory_offset = 0;
    head_seen = false;
    body_limit = req.max_body;
    if (!body_limit && in_memory) body_limit = kMaxAnswerBytes;
    body_bytes = 0;
    received = 0;
    if (req.rate_floor) {
      window_start = req.rate_floor->clock->now();
      window_counted = req.rate_floor->counted ? req.rate_floor->counted() : 0;
    }
    errbuf[0] = '\0';

    const std::uint64_t body_length = req.source ? req.source->length : req.body.size();
    const bool has_body =
        req.source || !req.body.empty() || req.method == "POST" || req.method == "PUT";

    // The value may be a credential: the message names the header only.
    for (const auto& h : req.headers) {
      if (!header_value_ok(h.name))
        return Error("a header name holds a control character, so the request is not sent");
      if (!header_value_ok(h.value))
        return Error("the " + h.name + " header holds a control character, so it is not sent");
    }
    HeaderList headers;
    for (const auto& h : req.headers)
      headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // The transport's own defaults are not sent: an empty value removes a header.
    if (!has_header(req.headers, "Accept")) headers.add("Accept:");
    if (!has_header(req.headers, "Expect")) headers.add("Expect:");
    if (has_body && !has_header(req.headers, "Content-Type")) headers.add("Content-Type:");
    if (!headers.ok) return Error("out of memory building the request headers");

    const long timeout_ms = static_cast<long>((req.timeout ? *req.timeout : timeout).count());
    const std::string agent = user_agent();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf.data());
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_DEFAULT_PROTOCOL, "https");
    set(CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    if (req.idle_timeout) {
      const long idle_s = std::max(
          1L,
          static_cast<long>(std::chrono::ceil<std::chrono::seconds>(*req.idle_timeout).count()));
      set(CURLOPT_CONNECTTIMEOUT, idle_s);
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, idle_s);
    }
    set(CURLOPT_HTTPHEADER, headers.list);
    if (system_store) {
      set(CURLOPT_CAPATH, store_dir.c_str());
    } else {
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // Where the system's roots are no folder (Windows) the transport asks the system for them;
    // this build bundles no roots of its own there.
    if (platform::kNativeCertificateStore)
      set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    set(CURLOPT_WRITEFUNCTION, &Impl::on_write);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_HEADERDATA, this);
    if (req.abandoned || req.rate_floor) {
      set(CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
      set(CURLOPT_XFERINFODATA, this);
      set(CURLOPT_NOPROGRESS, 0L);
    }
    if (req.method == "GET" && !has_body) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      if (req.method == "PUT") {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_length));
      } else {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length));
        if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
      set(CURLOPT_READFUNCTION, &Impl::on_read);
      set(CURLOPT_READDATA, this);
      set(CURLOPT_SEEKFUNCTION, &Impl::on_seek);
      set(CURLOPT_SEEKDATA, this);
    }
    if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));

    rc = curl_easy_perform(easy);
    request = nullptr;
    sink = nullptr;
    response = nullptr;
    if (callback_error) return std::move(*callback_error);
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
      return Error::with(TransportError{kind_of(rc)}, std::move(detail))
          .context("error sending request");
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<std::uint16_t>(status);
    if (!req.follow_redirects) {
      char* location = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
          location != nullptr)
        out.redirect_url = location;
    }
    return out;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Response> Client::send(const Request& request) {
  return impl_->perform(request, nullptr, true);
}

Result<Response> Client::send(const Request& request, const BodySink& sink) {
  return impl_->perform(request, &sink, false);
}

Result<Response> Client::send_reading(const Request& request, bool& answer_began) {
  answer_began = false;
  std::string body;
  const BodySink sink = [&](std::string_view piece) -> Result<void> {
    // An announced length (already held to the limit) is taken at once, so the body is never
    // copied as it grows: a large answer costs its size once.
    if (!answer_began) {
      curl_off_t announced = -1;
      if (curl_easy_getinfo(impl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
              CURLE_OK &&
          announced > 0)
        body.reserve(static_cast<std::size_t>(announced));
    }
    answer_began = true;
    body.append(piece);
    return ok();
  };
  auto sent = impl_->perform(request, &sink, true);
  if (sent.ok()) sent->body = std::move(body);
  return sent;
}

Result<Response> Client::download(const Request& request, const std::filesystem::path& file) {
  platform::FileOps& ops = platform::real_file_ops();
  auto created = ops.create(file, platform::CreateMode::kTruncate, platform::kPrivateFileMode);
  if (!created.ok()) return std::move(created).error().context(ctx::create(path_lossy(file)));
  platform::File out = std::move(created).value();
  BodySink sink = [&](std::string_view piece) -> Result<void> {
    return platform::write_all(ops, out, piece).context(ctx::write(path_lossy(file)));
  };
  VQ_ASSIGN(Response response, send(request, sink));
  auto closed = ops.close(out);
  if (!closed.ok()) return std::move(closed).error().context(ctx::write(path_lossy(file)));
  return response;
}

std::chrono::milliseconds Client::timeout() const {
  return impl_->timeout;
}

std::filesystem::path default_system_store() {
  global_init();
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->capath != nullptr) return path_from_text(info->capath);
  return "/etc/ssl/certs";
}

Result<Client> build_client(std::chrono::milliseconds timeout,
                            const std::optional<std::filesystem::path>& system_store) {
  global_init();
  auto impl = std::make_unique<Client::Impl>();
  impl->timeout = timeout;
  impl->system_store = system_store.has_value();
  if (system_store) {
    // The store is only read when a TLS connection is made; a store that cannot be listed now
    // would fail every https request later, so it fails the build instead.
    std::error_code ec;
    std::filesystem::directory_iterator listing(*system_store, ec);
    if (ec)
      return platform::io_error(ec).context("the system certificate store " +
                                            path_lossy(*system_store) + " cannot be read");
    impl->store_dir = path_bytes(*system_store);
  }
  impl->easy = curl_easy_init();
  if (impl->easy == nullptr) return Error("the HTTP transport could not be set up");
  return Client(std::move(impl));
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string rate_floor_text(std::uint64_t bytes_per_second, std::chrono::milliseconds window) {
  const std::string rate = bytes_per_second >= 1024 && bytes_per_second % 1024 == 0
                               ? std::to_string(bytes_per_second / 1024) + " KiB/s"
                               : std::to_string(bytes_per_second) + " bytes/s";
  return rate + " over " + std::to_string(std::chrono::ceil<std::chrono::seconds>(window).count()) +
         " s";
}

std::string status_text(std::uint16_t status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

ApiFailure ApiFailure::from_body(std::uint16_t status, std::string_view body) {
  ApiFailure failure;
  failure.status = status;
  if (auto parsed = schema::ApiError::from_json(body); parsed.ok()) {
    // Backend texts end up on the terminal: no control characters.
    failure.code = utf8::replace_controls(parsed->error);
    failure.message = utf8::replace_controls(parsed->message);
    return failure;
  }
  const std::string text = utf8::lossy(body);
  failure.message =
      utf8::replace_controls(utf8::first_scalars(utf8::trim(text), kFailureMessageChars));
  return failure;
}

std::string ApiFailure::text() const {
  std::string out = message + " (";
  if (code) out += *code + ", ";
  out += "HTTP " + std::to_string(status) + ")";
  return out;
}

Error ApiFailure::to_error() const {
  return Error::with(*this, text());
}

}  // namespace vq::session::http

namespace vq::session::resolve {

Result<http::Client> http_client(std::chrono::nanoseconds timeout) {
  // The system's own store is read by every client there: no folder to add.
  if (platform::kNativeCertificateStore) {
    auto built =
        http::build_client(std::chrono::ceil<std::chrono::milliseconds>(timeout), std::nullopt);
    if (!built.ok()) return std::move(built).error().context(std::string(ctx::kHttpClient));
    return built;
  }
  return http_client(timeout, http::default_system_store());
}

Result<http::Client> http_client(std::chrono::nanoseconds timeout,
                                 const std::filesystem::path& system_store) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  // The first failure is dropped: the bundled roots alone still make a working client.
  if (auto first = http::build_client(ms, system_store); first.ok()) return first;
  auto second = http::build_client(ms, std::nullopt);
  if (!second.ok()) return std::move(second).error().context(std::string(ctx::kHttpClient));
  return second;
}

}  // namespace vq::session::resolve
