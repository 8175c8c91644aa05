#include "pipeline/upload/bundle_upload.hpp"

#include <algorithm>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "pipeline/journal_error.hpp"
#include "platform/files.hpp"
#include "session/api.hpp"
#include "session/loopback.hpp"

namespace vq::pipeline::upload {

namespace fs = std::filesystem;
namespace http = session::http;

namespace {

constexpr std::size_t kChunk = 4096;

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_method_token(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), is_tchar);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Removes the presigned URL's grant from a text that may quote it (a transport message, an
// object store's error body): the URL as a whole, its query and each long query value.
std::string without_grant(std::string text, std::string_view url) {
  replace_all(text, url, ctx::url_for_message(url));
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return text;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  replace_all(text, query, "[query removed]");
  constexpr std::size_t kLongValue = 16;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, amp - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.size() - eq - 1 >= kLongValue) {
      replace_all(text, pair.substr(eq + 1), "[removed]");
    }
    start = amp + 1;
  }
  return text;
}

UploadError without_grant(UploadError e, std::string_view url) {
  e.text = without_grant(std::move(e.text), url);
  return e;
}

bool is_server_status(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// The presigned transfer's outcome: success, or Network / Server / Rejected with the grant
// taken out of every text.
Result<void> presigned_transfer(Uploader& uploader, const BundlePresignResponse& presign,
                                const fs::path& bundle, std::uint64_t size) {
  http::Request request(presign.method, presign.url);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      bundle_timeout(size, uploader.config.request_timeout));
  VQ_ASSIGN(request.source, open_bundle_body(bundle));
  // std::map keeps the names in order; the backend's headers are the only ones sent.
  for (const auto& [name, value] : presign.headers) request.headers.push_back({name, value});
  auto sent = uploader.client.send(request);
  if (!sent) {
    return without_grant(UploadError::network(sent.error().to_string()), presign.url).to_error();
  }
  if (sent->success()) return ok();
  std::string body = without_grant(utf8::lossy(sent->body), presign.url);
  if (is_server_status(sent->status)) return UploadError::server(sent->status, body).to_error();
  return UploadError::rejected(sent->status, body).to_error();
}

Result<BundleResponse> direct_upload(Uploader& uploader, const fs::path& bundle,
                                     std::uint64_t size) {
  http::Request request("POST", session_url(uploader.config, "bundle"));
  request.headers.push_back(bearer(uploader.config));
  request.headers.push_back({"Content-Type", "application/gzip"});
  // The body source's length is the Content-Length the transport sends.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      bundle_timeout(size, uploader.config.request_timeout));
  VQ_ASSIGN(request.source, open_bundle_body(bundle));
  request.source->length = size;
  return read_bundle_complete(uploader.client.send(request));
}

bool is_rejected(const Error& error) {
  return upload_error_of(error).kind == UploadError::Kind::Rejected;
}

}  // namespace

Result<http::BodySource> open_bundle_body(const fs::path& bundle) {
  auto opened = http::file_body(bundle);
  if (!opened) return UploadError::journal(journal_io(std::move(opened).error())).to_error();
  http::BodySource source = std::move(*opened);
  // Reads of at most one chunk keep what is held of the file small.
  source.read = [inner = std::move(source.read)](char* into, std::size_t capacity) {
    return inner(into, std::min(capacity, kChunk));
  };
  return source;
}

Result<BundleResponse> read_bundle_complete(Result<http::Response> sent) {
  return read_answer<BundleResponse>(std::move(sent));
}

Result<BundleResponse> upload_bundle(Uploader& uploader, const fs::path& bundle) {
  std::error_code ec;
  const std::uintmax_t file_size = fs::file_size(bundle, ec);
  if (ec) {
    return UploadError::journal(
               journal_io(platform::io_error(ec.value()).context(ctx::read(path_lossy(bundle)))))
        .to_error();
  }
  const std::uint64_t size = file_size;

  http::Request presign_request("POST", session_url(uploader.config, "bundle/presign"));
  presign_request.headers.push_back(bearer(uploader.config));
  presign_request.headers.push_back({"Content-Type", "application/json"});
  presign_request.body = PresignRequest{size}.to_json();
  auto presign = read_answer<BundlePresignResponse>(uploader.client.send(presign_request));
  if (!presign) {
    const UploadError e = upload_error_of(presign.error());
    const bool not_offered = (e.kind == UploadError::Kind::Server && e.status == 501) ||
                             (e.kind == UploadError::Kind::Rejected && e.status == 404);
    if (!not_offered) return presign.error();
    return direct_upload(uploader, bundle, size);
  }

  if (!is_method_token(presign->method)) {
    return UploadError::protocol("presign method " + presign->method).to_error();
  }
  // The bundle is the whole recording: it goes in the clear only to this machine. A presigned
  // place that is neither is passed over for the direct upload.
  if (!session::sink_api_allowed(presign->url)) return direct_upload(uploader, bundle, size);

  auto transferred = presigned_transfer(uploader, *presign, bundle, size);
  if (!transferred) {
    const UploadError e = upload_error_of(transferred.error());
    // A store that wants no streamed body, or cannot take this method, can still be bypassed.
    const bool bypass = e.kind == UploadError::Kind::Rejected ||
                        (e.kind == UploadError::Kind::Server && e.status == 501);
    if (!bypass) return transferred.error();
    return direct_upload(uploader, bundle, size);
  }

  http::Request complete(
      "POST", session_url(uploader.config,
                          "bundle/" + session::resolve::percent_encode_segment(presign->bundle_id) +
                              "/complete"));
  complete.headers.push_back(bearer(uploader.config));
  auto completed = read_bundle_complete(uploader.client.send(complete));
  if (!completed && is_rejected(completed.error())) return direct_upload(uploader, bundle, size);
  return completed;
}

}  // namespace vq::pipeline::upload
