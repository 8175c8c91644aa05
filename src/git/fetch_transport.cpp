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
#include "schema/manifest/workspace_source.hpp"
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
  // The bytes of this answer that count toward the floor and the size: all of a list of
  // references, and of an upload's answer all but the server's progress lines.
  std::atomic<std::uint64_t> counted{0};
};

// Reads the pkt-line framing of an upload's answer as it comes, to tell the pack's bytes (and
// the acknowledgements before it) from the progress lines of side band 2. An answer without side
// bands is the pack itself after the acknowledgements: from the first bytes that are no length
// on, everything counts.
class PackBytes {
 public:
  // The bytes of `piece` that count.
  std::uint64_t feed(std::string_view piece) {
    std::uint64_t useful = 0;
    while (!piece.empty()) {
      if (raw_) return useful + piece.size();
      if (remaining_ == 0) {
        const std::size_t n = std::min(piece.size(), std::size_t{4} - length_have_);
        piece.copy(length_ + length_have_, n);
        length_have_ += n;
        piece.remove_prefix(n);
        if (length_have_ < 4) break;
        length_have_ = 0;
        std::size_t value = 0;
        for (char c : length_) {
          const int digit = c >= '0' && c <= '9'   ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
          if (digit < 0) {
            raw_ = true;
            break;
          }
          value = value * 16 + static_cast<std::size_t>(digit);
        }
        if (raw_) {
          useful += 4;
          continue;
        }
        if (value > 4) {
          remaining_ = value - 4;
          band_next_ = true;
        }
        continue;
      }
      if (band_next_) {
        progress_ = piece.front() == '\2';
        band_next_ = false;
      }
      const std::size_t n = std::min(piece.size(), remaining_);
      if (!progress_) useful += n;
      remaining_ -= n;
      piece.remove_prefix(n);
    }
    return useful;
  }

 private:
  bool raw_ = false;
  char length_[4] = {};
  std::size_t length_have_ = 0;
  std::size_t remaining_ = 0;
  bool band_next_ = false;
  bool progress_ = false;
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
  const FetchTransport& settings = *s.settings;
  const TransferBounds& bounds = settings.control.bounds;
  request.follow_redirects = false;
  request.idle_timeout = bounds.idle;
  session::http::RateFloor floor;
  floor.bytes_per_second = bounds.floor_bytes_per_second;
  floor.window = bounds.floor_window;
  floor.clock = bounds.clock;
  floor.counted = [&s] { return s.counted.load(); };
  request.rate_floor = std::move(floor);
  // Once the library is done with the answer (it has what it needs, or found it wrong), the
  // transfer ends at once, not when a server that holds the connection open goes quiet.
  bool caller_stopped = false;
  request.abandoned = [&s, &caller_stopped, &settings] {
    if (settings.control.stopped && settings.control.stopped()) {
      caller_stopped = true;
      return true;
    }
    std::lock_guard lock(s.mutex);
    return s.stopped;
  };
  bool checked = false;
  request.on_head = [&](const session::http::Response& head) {
    checked = true;
    return check_answer(s, head);
  };
  PackBytes pack;
  bool too_large = false;
  const session::http::BodySink sink = [&](std::string_view piece) -> Result<void> {
    const std::uint64_t useful = s.post ? pack.feed(piece) : piece.size();
    s.counted += useful;
    const std::uint64_t total = settings.meter->counted += useful;
    if (total > bounds.max_bytes) {
      too_large = true;
      return Error("too large");
    }
    if (useful > 0 && settings.control.on_bytes) settings.control.on_bytes(total);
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
    if (caller_stopped) return Error(std::string(kCloneStopped));
    const auto* transport = answer.error().find<session::http::TransportError>();
    if (transport && transport->kind == session::http::TransportError::Kind::kTimeout) {
      settings.meter->bound_hit = true;
      const auto secs = std::chrono::ceil<std::chrono::seconds>(bounds.idle).count();
      return Error("the Git server at " + s.remote + " sent nothing for " + std::to_string(secs) +
                   " s");
    }
    if (answer.error().find<session::http::TooSlow>() != nullptr) {
      settings.meter->bound_hit = true;
      return Error(
          "the Git server at " + s.remote + " sent less than " +
          session::http::rate_floor_text(bounds.floor_bytes_per_second, bounds.floor_window));
    }
    if (too_large) {
      settings.meter->bound_hit = true;
      return Error("the Git server at " + s.remote + " sent more than " +
                   size_text(bounds.max_bytes) + ", the most a clone takes");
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
    // A remote on this machine is read from the disk; the library's transports over a network
    // bound nothing, so no other is taken.
    if (auto refused = schema::git_remote_problem(url)) {
      git_error_set_str(GIT_ERROR_NET, refused->c_str());
      return -1;
    }
    return git_transport_new(out, owner, git_remote_url(owner));
  }
  // The library takes what it needs of the definition before it returns.
  git_smart_subtransport_definition definition{&make_subtransport, 1, payload};
  return git_transport_smart(out, owner, &definition);
}

// Asked while the library indexes what came, between reads: the caller's stop holds there too.
int on_indexing(const git_indexer_progress*, void* payload) {
  const auto& settings = *static_cast<const FetchTransport*>(payload);
  if (!settings.control.stopped || !settings.control.stopped()) return 0;
  git_error_set_str(GIT_ERROR_NET, std::string(kCloneStopped).c_str());
  return -1;
}

}  // namespace
}  // namespace fetch_transport_cpp

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t{1} << 30) && bytes % (std::uint64_t{1} << 30) == 0)
    return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

void use_fetch_transport(git_remote_callbacks& callbacks, const FetchTransport& transport) {
  callbacks.transport = &fetch_transport_cpp::make_transport;
  callbacks.transfer_progress = &fetch_transport_cpp::on_indexing;
  callbacks.payload = const_cast<FetchTransport*>(&transport);
}

}  // namespace vq::git
