// A loopback HTTP server for tests: listens on 127.0.0.1 at a free port, answers every request
// through one handler on its own threads and records what it was sent.
//
//   testkit::HttpServer server([](const testkit::HttpExchange& in) {
//     return testkit::HttpReply{200, {{"Content-Type", "text/plain"}}, "hello"};
//   });
//   client.send({.url = server.url("/hello")});
//   EXPECT_EQ(server.requests().at(0).header("User-Agent"), "vantorque/0.22.0");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::testkit {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct HttpExchange {
  std::string method;
  std::string path;     // without the query, percent-escapes kept
  std::string query;    // the raw text after "?", empty when there is none
  HeaderPairs headers;  // as sent (names in the client's spelling)
  std::string body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  HeaderPairs headers;
  std::string body;
  // Sends the status line and headers, then closes the connection before the body: the client
  // sees an answer cut off (the request may well have been acted on).
  bool drop_connection = false;
  // When set, the body is sent chunked as this function makes it, in place of `body`: each call
  // fills `chunk` with the next piece and returns false once there is none (an endless stream
  // never does; it ends when the client goes).
  std::function<bool(std::string& chunk)> stream = nullptr;
};

// A certificate made for one test: a self-signed certificate for 127.0.0.1 and its key, and
// a directory of hashed certificates (a client's trust store) that holds only it.
struct TestCertificate {
  std::string cert_file;
  std::string key_file;
  std::string trust_dir;
};
// Made under `dir` (which must exist); a failure fails the running test.
TestCertificate make_test_certificate(const std::string& dir);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;

  // Starts listening at once; a failure to listen fails the running test.
  explicit HttpServer(Handler handler);
  // The same over TLS with the given certificate; url() then begins "https://".
  HttpServer(Handler handler, const TestCertificate& tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" (https with TLS) followed by `path`.
  std::string url(std::string_view path = "") const;
  // Every request so far, in the order they arrived.
  std::vector<HttpExchange> requests() const;
  void clear_requests();

 private:
  void start(Handler handler);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::testkit
