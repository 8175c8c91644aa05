#include "org/loopback.hpp"

#include <list>
#include <vector>

#include "base/sync/wait.hpp"
#include "base/text/lines.hpp"
#include "base/text/utf8.hpp"

namespace vq::org {

namespace loopback_cpp {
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

std::string page_answer(std::string_view headline, std::string_view message) {
  return response("200 OK", page(headline, message));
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

}  // namespace
}  // namespace loopback_cpp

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
  const auto w = loopback_cpp::words(line);
  const std::string_view target = w.size() >= 2 ? w[1] : std::string_view("/");
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (path == "/callback") {
    auto code = query_param(query, "code");
    if (code && !code->empty()) {
      return {loopback_cpp::page_answer(loopback_cpp::kSignedInHeadline,
                                        loopback_cpp::kSignedInMessage),
              LoopbackOutcome{LoopbackOutcome::Kind::Code, *code}};
    }
    if (query_param(query, "error")) {
      return {
          loopback_cpp::page_answer(loopback_cpp::kDeniedHeadline, loopback_cpp::kDeniedMessage),
          LoopbackOutcome{LoopbackOutcome::Kind::Denied, {}}};
    }
  }
  return {loopback_cpp::response("404 Not Found", "not found"), std::nullopt};
}

namespace loopback_cpp {
namespace {

// A connection whose request line is still coming.
struct Pending {
  platform::TcpConnection connection;
  wait::TimePoint until;  // closed without an answer when its line is not whole by then
  lines::LineReader line{kMaxRequestLine, 0, kMaxRequestLine};
};

// Reads what has arrived; once the request line is whole, past its cap or ended by the stream,
// writes the answer and gives the outcome. True when the connection is done with: answered, or
// closed without an answer (a reset, a line that is not UTF-8).
bool serve(Pending& p, std::optional<LoopbackOutcome>& outcome) {
  char buffer[kMaxRequestLine];
  for (;;) {
    auto n = p.connection.read_ready(buffer, sizeof buffer);
    if (!n.ok()) return true;
    if (!*n) return false;  // nothing more yet
    if (**n == 0) {
      p.line.end_input();
    } else {
      p.line.feed(std::string_view(buffer, **n));
    }
    const std::optional<lines::Line> line = p.line.take();
    const bool too_long = p.line.skipping() || (line && line->too_long);
    if (!line && !too_long && **n != 0) continue;
    const std::string_view text = line && !too_long ? line->raw : std::string_view();
    if (!utf8::valid(text)) return true;
    CallbackAnswer answer = answer_request_line(text);
    (void)p.connection.write_all(answer.response);
    outcome = std::move(answer.outcome);
    return true;
  }
}

}  // namespace
}  // namespace loopback_cpp

Result<LoopbackOutcome> wait_for_callback(platform::TcpListener& listener, wait::TimePoint deadline,
                                          const ConfirmOutcome& confirm,
                                          const wait::SteadyClock& clock) {
  VQ_TRY(listener.set_nonblocking());
  std::list<loopback_cpp::Pending> pending;
  std::optional<Result<LoopbackOutcome>> outcome;
  wait::poll_until(clock, deadline, wait::Backoff::fixed(std::chrono::milliseconds(50)), [&] {
    while (pending.size() < kMaxCallbackConnections) {
      auto accepted = listener.accept();
      if (!accepted.ok()) {
        outcome.emplace(std::move(accepted).error().context("loopback listener"));
        return true;
      }
      if (!*accepted) break;
      // A connection that cannot be read without blocking would hold the wait up.
      if (!(*accepted)->set_blocking(false).ok()) continue;
      pending.push_back({std::move(**accepted), clock.after(kCallbackRequestTime)});
    }
    for (auto it = pending.begin(); it != pending.end();) {
      std::optional<LoopbackOutcome> got;
      if (loopback_cpp::serve(*it, got) || clock.now() >= it->until) {
        it = pending.erase(it);
      } else {
        ++it;
      }
      if (got && confirm(*got)) {
        outcome.emplace(std::move(*got));
        return true;
      }
    }
    return false;
  });
  if (outcome) return std::move(*outcome);
  return Error(std::string(kLoginExpired));
}

}  // namespace vq::org
