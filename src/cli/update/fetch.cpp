#include "cli/update/fetch.hpp"

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "cli/ui/spinner.hpp"
#include "platform/files.hpp"
#include "session/http.hpp"

namespace vq::cli::update {

namespace {

// Redirects followed before the next one is refused: ten requests in all.
constexpr int kMaxRequests = 10;

// The path of a file:// URL ("/C:/..." loses its first "/").
std::string local_path(std::string_view url) {
  std::string path(url.substr(std::string_view("file://").size()));
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

Result<std::string> read_local(std::string_view url, const FetchOptions& options) {
  const std::string path = local_path(url);
  // What the messages name: a login written into the URL stays out of them.
  const std::string shown = local_path(ctx::url_for_message(url));
  auto bytes = platform::read_named_file(path_from_text(path), options.max_bytes);
  if (!bytes.ok()) return std::move(bytes).error().context(ctx::read(shown));
  return bytes;
}

}  // namespace

Result<std::string> fetch(std::string_view url, DownloadBar* progress,
                          const FetchOptions& options) {
  if (url.starts_with("file://")) return read_local(url, options);
  std::string body;
  VQ_TRY(fetch_into(url, progress, options, [&](std::string_view piece) -> Result<void> {
    body.append(piece);
    return ok();
  }));
  return body;
}

Result<void> fetch_into(std::string_view url, DownloadBar* progress, const FetchOptions& options,
                        const FetchSink& sink) {
  if (url.starts_with("file://")) {
    VQ_ASSIGN(const std::string bytes, read_local(url, options));
    return sink(bytes);
  }
  const std::string shown = ctx::url_for_message(url);
  const std::string get = "GET " + shown;
  if (!url.starts_with("https://"))
    return Error("refusing to download over a non-https URL: " + shown);

  auto client = options.system_store
                    ? session::resolve::http_client(options.timeout, *options.system_store)
                    : session::resolve::http_client(options.timeout);
  if (!client.ok()) return std::move(client).error().context(std::string(ctx::kHttpClient));

  std::string next(url);
  for (int requested = 1;; ++requested) {
    std::uint64_t received = 0;
    bool taking = false;
    session::http::Request request(next);
    request.follow_redirects = false;
    request.on_head = [&](const session::http::Response& head) -> Result<void> {
      taking = head.success();
      if (!taking) return ok();  // a redirect or an error: its body is dropped
      if (auto length = head.header("Content-Length")) {
        std::uint64_t total = 0;
        try {
          total = std::stoull(std::string(*length));
        } catch (...) {
          return ok();
        }
        if (total > options.max_bytes) return platform::too_large(options.max_bytes);
        if (progress != nullptr) progress->set_total(total);
      }
      return ok();
    };
    const session::http::BodySink take = [&](std::string_view piece) -> Result<void> {
      if (received + piece.size() > options.max_bytes)
        return platform::too_large(options.max_bytes);
      received += piece.size();
      if (!taking) return ok();
      if (progress != nullptr) progress->set_position(received);
      return sink(piece);
    };
    auto answer = client->send(request, take);
    if (!answer.ok()) {
      if (progress != nullptr) progress->finish();
      return std::move(answer).error().context(get);
    }
    if (answer->status >= 300 && answer->status <= 399 && answer->redirect_url) {
      const std::string& target = *answer->redirect_url;
      Error refused("");
      if (!target.starts_with("https://")) {
        refused = Error("redirect away from https");
      } else if (requested >= kMaxRequests) {
        refused = Error("too many redirects");
      } else {
        next = target;
        continue;
      }
      if (progress != nullptr) progress->finish();
      return std::move(refused).context(get);
    }
    if (progress != nullptr) progress->finish();
    if (!answer->success())
      return Error(get + ": HTTP " + session::http::status_text(answer->status));
    return ok();
  }
}

}  // namespace vq::cli::update
