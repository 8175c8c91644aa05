#include "org/loopback.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync/wait.hpp"
#include "base/text/utf8.hpp"

namespace vq::org {

namespace {

constexpr std::string_view kSignedInHeadline = "You're signed in";
constexpr std::string_view kSignedInMessage =
    "vantorque is signed in. You can close this tab and go back to your terminal.";
constexpr std::string_view kDeniedHeadline = "Login denied";
constexpr std::string_view kDeniedMessage =
    "Nothing was signed in. You can close this tab; run <code>vantorque login</code> again "
    "whenever you like.";

// Headline and message are fixed texts, never text from the request.
std::string page(std::string_view headline, std::string_view message) {
  std::string h(headline), m(message);
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         h +
         " · Vantorque</title>\n<style>\n"
         "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#faf9f5;"
         "color:#1f1e1d;font:16px/1.5 Inter,system-ui,sans-serif}\n"
         "main{max-width:28rem;padding:2rem;border-radius:16px;background:#fff;"
         "box-shadow:0 1px 2px rgba(0,0,0,.06),0 8px 24px rgba(0,0,0,.08)}\n"
         "h1{font-size:1.25rem;margin:0 0 .5rem}\n"
         ".mark{display:inline-block;width:.75rem;height:.75rem;border-radius:3px;"
         "margin-right:.5rem;background:#ffb38a}\n"
         "p{color:#5e5d59;margin:0}\ncode{font-family:ui-monospace,monospace}\n"
         "@media (prefers-color-scheme:dark){body{background:#1f1e1d;color:#faf9f5}"
         "main{background:#2a2927}p{color:#c2c0b6}}\n"
         "</style>\n</head>\n<body>\n<main>\n<h1><span class=\"mark\"></span>" +
         h + "</h1>\n<p>" + m + "</p>\n</main>\n</body>\n</html>\n";
}

std::string response(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\ncache-control: no-store\r\nconnection: close\r\n\r\n" +
         std::string(body);
}

// Words split at Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t here = pos;
    char32_t c = 0;
    utf8::next(line, pos, c);
    if (utf8::is_whitespace(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

struct Channel {
  std::mutex mutex;
  std::deque<LoopbackOutcome> outcomes;
};

}  // namespace

Result<Loopback> open_loopback() {
  VQ_ASSIGN(platform::TcpListener listener, platform::TcpListener::bind_loopback(0));
  auto port = listener.port();
  return Loopback{std::move(listener), port};
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

CallbackAnswer answer_request_line(std::string_view line) {
  const auto w = words(line);
  const std::string_view target = w.size() >= 2 ? w[1] : std::string_view("/");
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (path == "/callback") {
    auto code = query_param(query, "code");
    if (code && !code->empty()) {
      return {response("200 OK", page(kSignedInHeadline, kSignedInMessage)),
              LoopbackOutcome{LoopbackOutcome::Kind::Code, *code}};
    }
    if (query_param(query, "error")) {
      return {response("200 OK", page(kDeniedHeadline, kDeniedMessage)),
              LoopbackOutcome{LoopbackOutcome::Kind::Denied, {}}};
    }
  }
  return {response("404 Not Found", "not found"), std::nullopt};
}

std::optional<LoopbackOutcome> serve_loopback_callback(platform::TcpConnection connection) {
  if (!connection.set_read_timeout(std::chrono::seconds(5)).ok()) return std::nullopt;
  std::string line;
  char buffer[8192];
  while (line.find('\n') == std::string::npos) {
    auto n = connection.read(buffer, sizeof buffer);
    if (!n.ok()) return std::nullopt;  // a stall of 5 s, a reset: no answer
    if (*n == 0) break;
    line.append(buffer, *n);
  }
  if (const std::size_t lf = line.find('\n'); lf != std::string::npos) line.resize(lf + 1);
  if (!utf8::valid(line)) return std::nullopt;
  CallbackAnswer answer = answer_request_line(line);
  (void)connection.write_all(answer.response);
  return answer.outcome;
}

Result<LoopbackOutcome> wait_for_callback(platform::TcpListener& listener, wait::TimePoint deadline,
                                          const wait::SteadyClock& clock) {
  VQ_TRY(listener.set_nonblocking());
  auto channel = std::make_shared<Channel>();
  std::optional<Result<LoopbackOutcome>> outcome;
  wait::poll_until(clock, deadline, wait::Backoff::fixed(std::chrono::milliseconds(50)), [&] {
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->outcomes.empty()) {
        outcome.emplace(channel->outcomes.front());
        return true;
      }
    }
    auto accepted = listener.accept();
    if (!accepted.ok()) {
      outcome.emplace(std::move(accepted).error().context("loopback listener"));
      return true;
    }
    if (*accepted) {
      platform::TcpConnection connection = std::move(**accepted);
      (void)connection.set_blocking(true);
      // Never joined: a connection still being read when the wait ends finishes
      // within its read time-out and finds nobody waiting.
      std::thread([channel, connection = std::move(connection)]() mutable {
        if (auto outcome = serve_loopback_callback(std::move(connection))) {
          std::lock_guard lock(channel->mutex);
          channel->outcomes.push_back(std::move(*outcome));
        }
      }).detach();
    }
    return false;
  });
  if (outcome) return std::move(*outcome);
  return Error(std::string(kLoginExpired));
}

}  // namespace vq::org
