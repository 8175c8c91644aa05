#include "git/fetch_transport.hpp"

#include <git2.h>
#include <git2/sys/transport.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/text/utf8.hpp"
#include "git/credentials.hpp"
#include "session/http.hpp"

namespace vq::git {
namespace fetch_transport_cpp {
namespace {

// The most answer bytes held for the library before the transfer waits for it to read them.
constexpr std::size_t kMaxQueued = std::size_t{1} << 20;
// The largest list of references taken: the library holds every one it is sent, at about four
// times its size on the wire, so a server that never ends the list would take all the memory.
// Some 450,000 references of usual names fit.
constexpr std::uint64_t kMaxAdvertisement = std::uint64_t{32} << 20;

// One request of the fetch, sent when the library first reads its answer, and that answer,
// handed over piece by piece as it arrives: the transfer runs on a thread of its own, which the
// stream's end joins.
struct Stream {
  git_smart_subtransport_stream base{};  // first, so the library's pointer is ours
  const FetchTransport* settings = nullptr;
  std::string remote;  // for messages
  std::string url;
  bool post = false;
  std::string body;  // what the library wrote, the POST's body

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t taken = 0;  // of the first piece
  std::size_t queued = 0;
  bool finished = false;
  bool stopped = false;  // the library is done with the answer
  std::optional<Error> failure;
  std::thread transfer;
};

struct Subtransport {
  git_smart_subtransport base{};  // first, so the library's pointer is ours
  const FetchTransport* settings = nullptr;
};

// The failure of an answer that is not the one asked for; ok for a smart Git server's answer.
Result<void> check_answer(const Stream& s, const session::http::Response& head) {
  const std::uint16_t status = head.status;
  if (status == 401 || status == 403) return Error(std::string(kTokenRefused));
  const std::string http = "HTTP " + session::http::status_text(status);
  if (status >= 300 && status <= 399)
    return Error(s.remote + ": " + http + "; redirects are not followed");
  if (status != 200) return Error(s.remote + ": " + http);
  const std::string_view want = s.post ? "application/x-git-upload-pack-result"
                                       : "application/x-git-upload-pack-advertisement";
  std::string_view type = head.header("Content-Type").value_or("");
  type = utf8::trim(type.substr(0, type.find(';')));
  if (!utf8::equals_ascii_nocase(type, want)) {
    return Error(s.remote + " did not answer as a Git server (content type " +
                 (type.empty() ? std::string("none") : std::string(type)) + ")");
  }
  return ok();
}

Result<void> send_request(Stream& s) {
  // No bound on the whole transfer, only on silence: a large workspace takes as long as it takes.
  VQ_ASSIGN(session::http::Client client,
            session::resolve::http_client(std::chrono::milliseconds(0)));
  session::http::Request request(s.post ? "POST" : "GET", s.url);
  if (s.settings->authorization)
    request.headers.push_back({"Authorization", *s.settings->authorization});
  if (s.post) {
    request.headers.push_back({"Content-Type", "application/x-git-upload-pack-request"});
    request.headers.push_back({"Accept", "application/x-git-upload-pack-result"});
    request.body = std::move(s.body);
  } else {
    request.headers.push_back({"Accept", "application/x-git-upload-pack-advertisement"});
    request.max_body = kMaxAdvertisement;
  }
  request.follow_redirects = false;
  request.idle_timeout = s.settings->idle;
  // Once the library is done with the answer (it has what it needs, or found it wrong), the
  // transfer ends at once, not when a server that holds the connection open goes quiet.
  request.abandoned = [&s] {
    std::lock_guard lock(s.mutex);
    return s.stopped;
  };
  bool checked = false;
  request.on_head = [&](const session::http::Response& head) {
    checked = true;
    return check_answer(s, head);
  };
  const session::http::BodySink sink = [&](std::string_view piece) -> Result<void> {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.stopped || s.queued < kMaxQueued; });
    if (s.stopped) return Error("the fetch stopped reading");
    s.pieces.emplace_back(piece);
    s.queued += piece.size();
    s.changed.notify_all();
    return ok();
  };
  auto answer = client.send(request, sink);
  if (!answer.ok()) {
    const auto* transport = answer.error().find<session::http::TransportError>();
    if (transport && transport->kind == session::http::TransportError::Kind::kTimeout) {
      const auto secs = std::chrono::ceil<std::chrono::seconds>(s.settings->idle).count();
      return Error("the Git server at " + s.remote + " sent nothing for " + std::to_string(secs) +
                   " s");
    }
    if (answer.error().find<session::http::AnswerTooLarge>() != nullptr) {
      return Error("the Git server at " + s.remote + " sent a list of references larger than " +
                   std::to_string(kMaxAdvertisement >> 20) + " MiB");
    }
    return std::move(answer).error();
  }
  if (!checked) VQ_TRY(check_answer(s, *answer));
  return ok();
}

void run_transfer(Stream& s) {
  Result<void> done = send_request(s);
  std::lock_guard lock(s.mutex);
  s.finished = true;
  if (!done.ok()) s.failure = std::move(done).error();
  s.changed.notify_all();
}

int stream_read(git_smart_subtransport_stream* stream, char* buffer, size_t size,
                size_t* bytes_read) {
  auto& s = *reinterpret_cast<Stream*>(stream);
  *bytes_read = 0;
  if (!s.transfer.joinable()) s.transfer = std::thread(run_transfer, std::ref(s));
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return !s.pieces.empty() || s.finished; });
  if (!s.pieces.empty()) {
    const std::string& first = s.pieces.front();
    const std::size_t n = std::min(size, first.size() - s.taken);
    first.copy(buffer, n, s.taken);
    s.taken += n;
    s.queued -= n;
    if (s.taken == first.size()) {
      s.pieces.pop_front();
      s.taken = 0;
    }
    *bytes_read = n;
    s.changed.notify_all();
    return 0;
  }
  if (s.failure) {
    git_error_set_str(GIT_ERROR_NET, s.failure->to_string().c_str());
    return -1;
  }
  return 0;  // the end of the answer
}

int stream_write(git_smart_subtransport_stream* stream, const char* buffer, size_t len) {
  auto& s = *reinterpret_cast<Stream*>(stream);
  if (!s.post || s.transfer.joinable()) {
    git_error_set_str(GIT_ERROR_NET, "nothing more can be sent in this request");
    return -1;
  }
  s.body.append(buffer, len);
  return 0;
}

void stream_free(git_smart_subtransport_stream* stream) {
  auto* s = reinterpret_cast<Stream*>(stream);
  {
    std::lock_guard lock(s->mutex);
    s->stopped = true;
    s->changed.notify_all();
  }
  if (s->transfer.joinable()) s->transfer.join();
  delete s;
}

int subtransport_action(git_smart_subtransport_stream** out, git_smart_subtransport* transport,
                        const char* url, git_smart_service_t service) {
  const auto& sub = *reinterpret_cast<Subtransport*>(transport);
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  auto s = std::make_unique<Stream>();
  if (service == GIT_SERVICE_UPLOADPACK_LS) {
    s->url = base + "/info/refs?service=git-upload-pack";
  } else if (service == GIT_SERVICE_UPLOADPACK) {
    s->url = base + "/git-upload-pack";
    s->post = true;
  } else {
    git_error_set_str(GIT_ERROR_NET, "this transport only fetches");
    return -1;
  }
  s->settings = sub.settings;
  s->remote = redacted_remote(base);
  s->base.subtransport = transport;
  s->base.read = &stream_read;
  s->base.write = &stream_write;
  s->base.free = &stream_free;
  *out = &s.release()->base;
  return 0;
}

int subtransport_close(git_smart_subtransport*) {
  return 0;
}

void subtransport_free(git_smart_subtransport* transport) {
  delete reinterpret_cast<Subtransport*>(transport);
}

int make_subtransport(git_smart_subtransport** out, git_transport*, void* param) {
  auto* sub = new Subtransport;
  sub->base.action = &subtransport_action;
  sub->base.close = &subtransport_close;
  sub->base.free = &subtransport_free;
  sub->settings = static_cast<const FetchTransport*>(param);
  *out = &sub->base;
  return 0;
}

int make_transport(git_transport** out, git_remote* owner, void* payload) {
  const std::string_view url = git_remote_url(owner);
  if (!utf8::starts_with_ascii_nocase(url, "http://") &&
      !utf8::starts_with_ascii_nocase(url, "https://")) {
    return git_transport_new(out, owner, git_remote_url(owner));
  }
  // The library takes what it needs of the definition before it returns.
  git_smart_subtransport_definition definition{&make_subtransport, 1, payload};
  return git_transport_smart(out, owner, &definition);
}

}  // namespace
}  // namespace fetch_transport_cpp

void use_fetch_transport(git_remote_callbacks& callbacks, const FetchTransport& transport) {
  callbacks.transport = &fetch_transport_cpp::make_transport;
  callbacks.payload = const_cast<FetchTransport*>(&transport);
}

}  // namespace vq::git
