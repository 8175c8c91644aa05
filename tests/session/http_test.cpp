// The HTTP client factory against a loopback server, and the backend failure value.
#include "session/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/modes.hpp"
#include "support/temp_dir.hpp"

namespace vq::session::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::HttpExchange;
using testkit::HttpReply;
using testkit::HttpServer;

Client make_client(std::chrono::nanoseconds timeout = 30s) {
  auto client = resolve::http_client(timeout);
  EXPECT_TRUE(client.ok()) << client.error().to_string();
  return std::move(client).value();
}

HttpReply ok_reply(std::string body = "ok") {
  return HttpReply{200, {{"Content-Type", "text/plain"}}, std::move(body)};
}

TEST(ApiFailure, FromBodyAndText) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> code;
    std::string message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {409, R"({"error":"conflict","message":"already claimed"})", "conflict", "already claimed",
       "already claimed (conflict, HTTP 409)"},
      {500, "  Internal error \n", std::nullopt, "Internal error", "Internal error (HTTP 500)"},
      // An object of another shape is text like any other body.
      {400, R"({"detail":"nope"})", std::nullopt, R"({"detail":"nope"})",
       R"({"detail":"nope"} (HTTP 400))"},
      {502, "", std::nullopt, "", " (HTTP 502)"},
  };
  for (const auto& c : cases) {
    ApiFailure f = ApiFailure::from_body(c.status, c.body);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.code, c.code) << c.body;
    EXPECT_EQ(f.message, c.message) << c.body;
    EXPECT_EQ(f.text(), c.text);
    Error e = f.to_error();
    EXPECT_EQ(e.message(), c.text);
    ASSERT_NE(e.find<ApiFailure>(), nullptr);
    EXPECT_EQ(*e.find<ApiFailure>(), f);
  }
  // The cut counts characters, not bytes.
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\u00e9";
  EXPECT_EQ(ApiFailure::from_body(500, accents).message.size(), 600u);
}

TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, SendsOnlyItsOwnHeadersAndTheCallers) {
  HttpServer server([](const HttpExchange&) { return ok_reply("hello"); });
  Client client = make_client();

  auto got = client.send(Request(server.url("/a?x=1")));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->header("content-type"), "text/plain");

  Request post("POST", server.url("/b"));
  post.body = "k=v";
  ASSERT_TRUE(client.send(post).ok());
  Request typed("POST", server.url("/c"));
  typed.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  typed.body = "{}";
  ASSERT_TRUE(client.send(typed).ok());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].query, "x=1");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("User-Agent"), "vantorque/0.22.0");
    EXPECT_FALSE(r.header("Accept").has_value()) << r.path;
    EXPECT_FALSE(r.header("Expect").has_value()) << r.path;
  }
  EXPECT_EQ(seen[1].body, "k=v");
  EXPECT_FALSE(seen[1].header("Content-Type").has_value());
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer t");
}

// A line break in a header value would end it and begin a header of whoever chose the value
// (a backend's credential, a presign answer's headers): no such request leaves, and the error
// names the header, never its value.
TEST(HttpClient, AHeaderWithAControlCharacterIsNeverSent) {
  HttpServer server([](const HttpExchange&) { return ok_reply("hello"); });
  Client client = make_client();
  struct Case {
    Header header;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"Authorization", "Bearer tok\nX-Injected: 1"},
       "the Authorization header holds a control character, so it is not sent"},
      {{"Authorization", "Bearer tok\r\nX-Injected: 1"},
       "the Authorization header holds a control character, so it is not sent"},
      {{"x-amz-meta", std::string("a\0b", 3)},
       "the x-amz-meta header holds a control character, so it is not sent"},
      {{"X-Injected: 1\r\nX-Name", "v"},
       "a header name holds a control character, so the request is not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Request request("POST", server.url("/h"));
    request.headers = {c.header};
    request.body = "{}";
    auto sent = client.send(request);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(header_value_ok("Dev box (vantorque 0.22.0, linux-x86_64) \xc3\xa9"));
}

TEST(HttpClient, StreamsBodiesBothWays) {
  testkit::TempDir dir;
  const fs::path upload = dir.path() / "up.bin";
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(upload, std::ios::binary) << big;

  HttpServer server(
      [](const HttpExchange& in) { return ok_reply(in.body.empty() ? "payload" : in.body); });
  Client client = make_client();

  auto source = file_body(upload);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source->length, big.size());
  Request put("PUT", server.url("/put"));
  put.source = std::move(*source);
  const fs::path down = dir.path() / "down.bin";
  auto got = client.download(put, down);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(server.requests().at(0).body, big);
  EXPECT_FALSE(server.requests().at(0).header("Expect").has_value());
  std::ifstream in(down, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), big);
  EXPECT_EQ(testkit::permission_bits(down).value_or(0600), 0600u);

  // A sink that gives up ends the transfer with its own error.
  BodySink refuse = [](std::string_view) -> Result<void> { return Error("disk full"); };
  auto cut = client.send(Request(server.url("/x")), refuse);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string(), "disk full");

  EXPECT_EQ(file_body(dir.path() / "missing").error().message(),
            "open " + (dir.path() / "missing").string());
}

// An answer held in memory stops at its limit, whether its length announces more or its body
// brings more; a body within the limit, or one going to a sink, is taken whole.
TEST(HttpClient, AnswersStopAtTheirLimit) {
  HttpServer server([](const HttpExchange& in) {
    if (in.path == "/endless") {
      HttpReply reply = ok_reply();
      reply.stream = [](std::string& chunk) {
        chunk.assign(64 * 1024, 'x');
        return true;
      };
      return reply;
    }
    return ok_reply(std::string(in.path == "/big" ? 3 * 1024 * 1024 : 1024, 'x'));
  });
  Client client = make_client();
  const struct {
    const char* path;
    std::optional<std::uint64_t> limit;
    bool taken;
  } cases[] = {
      {"/small", 1024, true},
      {"/small", 1023, false},
      {"/big", std::nullopt, true},
      {"/big", std::uint64_t{1} << 20, false},
      {"/endless", std::uint64_t{1} << 20, false},
      {"/endless", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Request request(server.url(c.path));
    request.max_body = c.limit;
    auto got = client.send(request);
    ASSERT_EQ(got.ok(), c.taken) << c.path << (got.ok() ? "" : got.error().to_string());
    if (c.taken) continue;
    ASSERT_NE(got.error().find<AnswerTooLarge>(), nullptr) << c.path;
    EXPECT_EQ(got.error().find<AnswerTooLarge>()->limit, c.limit.value_or(kMaxAnswerBytes));
    EXPECT_TRUE(got.error().to_string().starts_with("the answer of " + server.url(c.path) +
                                                    " is larger than "))
        << got.error().to_string();
  }
  bool began = false;
  Request limited(server.url("/big"));
  limited.max_body = 1000;
  EXPECT_FALSE(client.send_reading(limited, began).ok());

  std::uint64_t received = 0;
  BodySink count = [&](std::string_view piece) -> Result<void> {
    received += piece.size();
    return ok();
  };
  ASSERT_TRUE(client.send(Request(server.url("/big")), count).ok());
  EXPECT_EQ(received, 3u * 1024 * 1024);
}

TEST(HttpClient, RedirectRule) {
  HttpServer server([&](const HttpExchange& in) {
    if (in.path == "/loop") return HttpReply{302, {{"Location", "/loop"}}, ""};
    if (in.path == "/ftp") return HttpReply{302, {{"Location", "ftp://127.0.0.1/x"}}, ""};
    if (in.path.starts_with("/hop/")) {
      int n = std::stoi(in.path.substr(5));
      if (n > 0) return HttpReply{302, {{"Location", "/hop/" + std::to_string(n - 1)}}, ""};
      return ok_reply("arrived");
    }
    return ok_reply();
  });
  Client client = make_client();

  auto ten = client.send(Request(server.url("/hop/10")));
  ASSERT_TRUE(ten.ok()) << ten.error().to_string();
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_FALSE(client.send(Request(server.url("/hop/11"))).ok());

  Request no_follow(server.url("/loop"));
  no_follow.follow_redirects = false;
  auto kept = client.send(no_follow);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/loop");

  // Only http and https, after a redirect too, and a URL without a scheme is https.
  server.clear_requests();
  EXPECT_FALSE(client.send(Request(server.url("/ftp"))).ok());
  EXPECT_FALSE(client.send(Request("ftp://127.0.0.1:1/x")).ok());
  Request bare(server.url("/bare").substr(std::string("http://").size()));
  bare.timeout = 5s;
  EXPECT_FALSE(client.send(bare).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/ftp");
}

TEST(HttpClient, TransportFailuresAndTimeOuts) {
  HttpServer server([](const HttpExchange&) {
    std::this_thread::sleep_for(1500ms);
    return ok_reply();
  });
  Client client = make_client(30s);
  Request slow_request(server.url("/slow"));
  slow_request.timeout = 200ms;
  auto slow = client.send(slow_request);
  ASSERT_FALSE(slow.ok());
  ASSERT_NE(slow.error().find<TransportError>(), nullptr);
  EXPECT_EQ(slow.error().find<TransportError>()->kind, TransportError::Kind::kTimeout);
  EXPECT_EQ(slow.error().message(), "error sending request");

  Client quick = make_client(200ms);
  auto by_client = quick.send(Request(server.url("/slow")));
  ASSERT_FALSE(by_client.ok());
  EXPECT_EQ(by_client.error().find<TransportError>()->kind, TransportError::Kind::kTimeout);

  // A port nobody listens on: the server's own port after it has gone.
  std::string gone;
  {
    HttpServer brief([](const HttpExchange&) { return ok_reply(); });
    gone = brief.url("/x");
  }
  auto refused = client.send(Request(gone));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().find<TransportError>()->kind, TransportError::Kind::kConnect);
  EXPECT_EQ(refused.error().message(), "error sending request");
  EXPECT_NE(refused.error().root_message().find("127.0.0.1"), std::string::npos);
}

TEST(HttpClient, ProxyFromTheEnvironment) {
  HttpServer proxy([](const HttpExchange&) { return ok_reply("via proxy"); });
  auto got = [&] {
    testkit::ScopedEnv via("http_proxy", proxy.url());
    testkit::ScopedEnv no_lower("no_proxy", std::nullopt);
    testkit::ScopedEnv no_upper("NO_PROXY", std::nullopt);
    Client client = make_client();
    return client.send(Request("http://backend.invalid/v1/ping"));
  }();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("Host"), "backend.invalid");
}

// Over TLS to a loopback server whose certificate only the test's own store holds: trusted
// through that store, refused without it.
TEST(HttpClientFactory, TrustsALoopbackCertificateOnlyThroughTheStoreThatHoldsIt) {
  testkit::TempDir dir;
  const testkit::TestCertificate cert = testkit::make_test_certificate(dir.path().string());
  HttpServer server([](const HttpExchange&) { return ok_reply("secure"); }, cert);
  auto trusting = resolve::http_client(10s, fs::path(cert.trust_dir));
  ASSERT_TRUE(trusting.ok()) << trusting.error().to_string();
  auto answer = trusting->send(Request(server.url("/")));
  ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  EXPECT_EQ(answer->body, "secure");

  fs::create_directories(dir.path() / "empty-store");
  auto refused = resolve::http_client(10s, dir.path() / "empty-store");
  ASSERT_TRUE(refused.ok()) << refused.error().to_string();
  EXPECT_FALSE(refused->send(Request(server.url("/"))).ok());
}

TEST(HttpClientFactory, AnUnusableSystemStoreFallsBackToTheBundledRoots) {
  testkit::TempDir dir;
  HttpServer server([](const HttpExchange&) { return ok_reply(); });
  auto direct = build_client(1s, dir.path() / "no-store");
  ASSERT_FALSE(direct.ok());
  auto client = resolve::http_client(5s, dir.path() / "no-store");
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  EXPECT_EQ(client->timeout(), 5s);
  EXPECT_TRUE(client->send(Request(server.url("/"))).ok());
}

}  // namespace
}  // namespace vq::session::http
