#include "browser/devtools/cdp.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/json/json_reader.hpp"
#include "base/text/lines.hpp"
#include "platform/process.hpp"

namespace vq::browser {

std::string CdpError::text() const {
  return "CDP " + method + " failed (" + std::to_string(code) + "): " + message;
}

namespace cdp {

struct Pending {
  std::string method;
  ReplyHandler deliver;
};

// The table of waiting replies and the closed flags, behind one mutex.
struct Shared {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Pending> pending;
  // Set by the reader when the browser's side ended; never cleared.
  bool closed = false;
  // Set by the writer when a write failed: nothing more can reach the browser.
  bool writer_gone = false;
  // Messages read past for their length, until taken.
  std::atomic<std::uint64_t> past_messages{0}, past_bytes{0};
};

std::string closed_before_reply(std::string_view method) {
  return "CDP pipe closed before reply to " + std::string(method);
}

std::string encode_message(std::uint64_t id, std::string_view method, const json::Value& params,
                           const std::optional<std::string>& session_id) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.u64(id);
  w.key("method");
  w.string(method);
  w.key("params");
  w.value(params);
  if (session_id) {
    w.key("sessionId");
    w.string(*session_id);
  }
  w.end_object();
  out.push_back('\0');
  return out;
}

std::string too_large_reply(std::string_view method) {
  return "CDP reply to " + std::string(method) + " was longer than the " +
         std::to_string(kMaxMessageBytes >> 20) + " MiB a message may hold";
}

bool unread_event(std::string_view message) {
  constexpr std::string_view kMethod = R"({"method":")";
  if (!message.starts_with(kMethod)) return false;
  message.remove_prefix(kMethod.size());
  for (std::string_view event : kUnreadEvents) {
    if (message.starts_with(event) && message.substr(event.size()).starts_with('"')) return true;
  }
  return false;
}

std::optional<std::uint64_t> head_id(std::string_view head) {
  std::size_t i = 0;
  const auto blanks = [&] {
    while (i < head.size() &&
           (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r'))
      ++i;
  };
  const auto take = [&](std::string_view word) {
    blanks();
    if (head.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  blanks();
  std::uint64_t id = 0;
  const std::size_t first = i;
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(head[i] - '0');
    if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  // The number must end inside the head, or it may go on past it.
  if (i == first || i == head.size()) return std::nullopt;
  return id;
}

Incoming classify_message(std::string_view bytes) {
  Incoming in;
  auto parsed = json::parse(bytes, json::Input::Bytes);
  if (!parsed.ok() || !parsed->is_object()) return in;
  json::Value& msg = *parsed;
  auto id = msg.find("id");
  if (id != msg.end() && id->is_number_unsigned()) {
    in.kind = Incoming::Kind::Reply;
    in.id = id->get<std::uint64_t>();
    auto error = msg.find("error");
    if (error != msg.end()) {
      if (error->is_object()) {
        auto code = error->find("code");
        if (code != error->end()) {
          if (code->is_number_unsigned()) {
            auto u = code->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
              in.error_code = static_cast<std::int64_t>(u);
          } else if (code->is_number_integer()) {
            in.error_code = code->get<std::int64_t>();
          }
        }
        auto message = error->find("message");
        if (message != error->end() && message->is_string())
          in.error_message = message->get<std::string>();
      }
      return in;
    }
    auto result = msg.find("result");
    in.result = result != msg.end() ? std::move(*result) : json::Value();
    return in;
  }
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return in;
  in.kind = Incoming::Kind::Event;
  in.event.method = method->get<std::string>();
  auto params = msg.find("params");
  if (params != msg.end()) in.event.params = std::move(*params);
  auto session = msg.find("sessionId");
  if (session != msg.end() && session->is_string())
    in.event.session_id = session->get<std::string>();
  return in;
}

namespace {

// What the reader asks the pipe for at a time, and keeps of its room between messages.
constexpr std::size_t kReadPiece = std::size_t{64} << 10;
constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
// The bytes of a message read past that are kept to find its id.
constexpr std::size_t kHeadBytes = 64;

// Empties the table of waiting entries, handing them to the caller to fail.
std::unordered_map<std::uint64_t, Pending> take_pending_locked(Shared& shared) {
  std::unordered_map<std::uint64_t, Pending> out;
  out.swap(shared.pending);
  return out;
}

void writer_loop(sync::Receiver<std::string> outgoing, platform::File write,
                 std::shared_ptr<Shared> shared) {
  platform::name_this_thread("cdp-writer");
  platform::block_sigpipe_on_this_thread();
  auto& ops = platform::real_file_ops();
  while (auto message = outgoing.recv()) {
    if (platform::write_all(ops, write, *message).ok()) continue;
    // Nothing more reaches the browser: every call waiting now would wait for ever while the
    // browser lives, so each fails at once, and new commands are refused.
    std::unordered_map<std::uint64_t, Pending> failed;
    {
      std::lock_guard lock(shared->mu);
      shared->writer_gone = true;
      failed = take_pending_locked(*shared);
    }
    for (auto& [id, entry] : failed) entry.deliver(Error(std::string(kPipeClosed)));
    break;
  }
  // The queue's receiving side goes with this thread (and with it what is still queued).
}

void deliver(Shared& shared, sync::Sender<CdpEvent>& events, Incoming in) {
  if (in.kind == Incoming::Kind::Event) {
    events.send(std::move(in.event));
    return;
  }
  if (in.kind != Incoming::Kind::Reply) return;
  Pending entry;
  {
    std::lock_guard lock(shared.mu);
    auto it = shared.pending.find(in.id);
    if (it == shared.pending.end()) return;
    entry = std::move(it->second);
    shared.pending.erase(it);
  }
  if (in.result) {
    entry.deliver(std::move(*in.result));
  } else {
    CdpError error{entry.method, in.error_code, std::move(in.error_message)};
    std::string text = error.text();
    entry.deliver(Error::with(std::move(error), std::move(text)));
  }
}

// A message read past for its length: counted, and the call it answers fails.
void read_past(Shared& shared, std::string_view head, std::uint64_t length) {
  ++shared.past_messages;
  shared.past_bytes += length;
  const std::optional<std::uint64_t> id = head_id(head);
  if (!id) return;
  Pending entry;
  {
    std::lock_guard lock(shared.mu);
    auto it = shared.pending.find(*id);
    if (it == shared.pending.end()) return;
    entry = std::move(it->second);
    shared.pending.erase(it);
  }
  entry.deliver(Error(too_large_reply(entry.method)));
}

void reader_loop(platform::File read, std::shared_ptr<Shared> shared,
                 sync::Sender<CdpEvent> events) {
  platform::name_this_thread("cdp-reader");
  auto& ops = platform::real_file_ops();
  lines::LineReader messages(kMaxMessageBytes, 0, kReadPiece, '\0');
  // The first bytes of a message being read past, where a reply's id is.
  std::string head;
  messages.spill_to([&head](std::string_view bytes) {
    if (head.size() < kHeadBytes) head.append(bytes.substr(0, kHeadBytes - head.size()));
  });
  const lines::Read from_browser = [&](char* into, std::size_t size) {
    return ops.read(read, into, size);
  };
  for (;;) {
    auto message = messages.next(from_browser);
    if (!message.ok() || !*message) break;
    if ((*message)->too_long) {
      read_past(*shared, head, (*message)->length);
      head.clear();
    } else if ((*message)->terminated && !unread_event((*message)->text)) {
      deliver(*shared, events, classify_message((*message)->text));
    }
    // A long message's room goes with it.
    messages.release(kKeepBytes);
  }
  std::unordered_map<std::uint64_t, Pending> failed;
  {
    std::lock_guard lock(shared->mu);
    shared->closed = true;
    failed = take_pending_locked(*shared);
  }
  for (auto& [id, entry] : failed) entry.deliver(Error(closed_before_reply(entry.method)));
}

}  // namespace
}  // namespace cdp

std::pair<CdpClient, sync::Receiver<CdpEvent>> CdpClient::connect(platform::File read,
                                                                  platform::File write) {
  auto shared = std::make_shared<cdp::Shared>();
  auto [out_tx, out_rx] = sync::make_channel<std::string>();
  auto [event_tx, event_rx] = sync::make_channel<CdpEvent>();
  try {
    std::thread(cdp::writer_loop, std::move(out_rx), std::move(write), shared).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn cdp writer: %s\n", e.what());
    std::abort();
  }
  try {
    std::thread(cdp::reader_loop, std::move(read), shared, std::move(event_tx)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn cdp reader: %s\n", e.what());
    std::abort();
  }
  auto next = std::make_shared<std::atomic<std::uint64_t>>(1);
  return {CdpClient(std::move(out_tx), std::move(next), std::move(shared)), std::move(event_rx)};
}

Result<sync::Receiver<CdpReply>> CdpClient::send_command(
    std::string_view method, json::Value params, std::optional<std::string> session_id) const {
  auto [slot, reply] = sync::make_channel<CdpReply>();
  VQ_TRY(send_command(method, std::move(params), std::move(session_id),
                      [slot = std::move(slot)](CdpReply r) { slot.send(std::move(r)); }));
  return std::move(reply);
}

Result<void> CdpClient::send_command(std::string_view method, json::Value params,
                                     std::optional<std::string> session_id,
                                     ReplyHandler on_reply) const {
  const std::uint64_t id = next_id_->fetch_add(1);
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed || shared_->writer_gone) return Error(std::string(cdp::kPipeClosed));
    // In the table before the message can reach the browser, so no reply comes first.
    shared_->pending.emplace(id, cdp::Pending{std::string(method), std::move(on_reply)});
  }
  if (!outgoing_.send(cdp::encode_message(id, method, params, session_id))) {
    std::lock_guard lock(shared_->mu);
    shared_->pending.erase(id);
    return Error(std::string(cdp::kPipeClosed));
  }
  return ok();
}

cdp::ReadPast CdpClient::take_read_past() const {
  return {shared_->past_messages.exchange(0), shared_->past_bytes.exchange(0)};
}

CdpReply CdpClient::call(std::string_view method, json::Value params,
                         std::optional<std::string> session_id) const {
  auto reply = send_command(method, std::move(params), std::move(session_id));
  if (!reply.ok()) return std::move(reply).error();
  auto outcome = reply->recv();
  if (!outcome) return Error(std::string(cdp::kClientDropped));
  return std::move(*outcome);
}

}  // namespace vq::browser
