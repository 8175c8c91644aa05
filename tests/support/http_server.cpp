#include "support/http_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vq::testkit {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Entries the server library adds to a request's headers itself.
bool is_pseudo_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

std::optional<std::string> HttpExchange::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

TestCertificate make_test_certificate(const std::string& dir) {
  TestCertificate out{dir + "/cert.pem", dir + "/key.pem", dir + "/trust"};
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  bool made = key != nullptr && cert != nullptr;
  if (made) {
    // A self-signed authority for 127.0.0.1 and localhost, valid from an hour ago for two days.
    X509_set_version(cert, 2);
    std::uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(serial >> 1));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
          std::pair{NID_subject_key_identifier, "hash"},
          std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      made = made && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    made = made && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  // The trust directory holds the certificate under its subject hash, as OpenSSL looks it up.
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "/%08lx.0", made ? X509_subject_name_hash(cert) : 0ul);
  std::error_code ec;
  std::filesystem::create_directories(out.trust_dir, ec);
  auto write_pem = [&](const std::string& file, bool private_key) {
    BIO* bio = BIO_new_file(file.c_str(), "wb");
    const bool written =
        bio != nullptr &&
        (private_key ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_X509(bio, cert)) == 1;
    BIO_free(bio);
    return written;
  };
  made = made && write_pem(out.key_file, true) && write_pem(out.cert_file, false) &&
         write_pem(out.trust_dir + hashed, false);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!made) ADD_FAILURE() << "no test certificate could be made in " << dir;
  return out;
}

struct HttpServer::Impl {
  Handler handler;
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  bool tls = false;

  explicit Impl(std::unique_ptr<httplib::Server> s) : owned(std::move(s)), server(*owned) {}
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<HttpExchange> seen;

  void serve(const httplib::Request& req, httplib::Response& res) {
    HttpExchange in;
    in.method = req.method;
    const std::string& target = req.target;
    const auto q = target.find('?');
    in.path = target.substr(0, q);
    if (q != std::string::npos) in.query = target.substr(q + 1);
    for (const auto& [k, v] : req.headers)
      if (!is_pseudo_header(k)) in.headers.emplace_back(k, v);
    in.body = req.body;
    {
      std::lock_guard lock(mu);
      seen.push_back(in);
    }
    HttpReply out = handler(in);
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (out.drop_connection) {
      // A provider that fails ends the connection after the headers.
      res.set_content_provider(std::max<std::size_t>(out.body.size(), 1),
                               "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (out.stream) {
      std::string type = "application/octet-stream";
      for (const auto& [k, v] : out.headers)
        if (iequals(k, "Content-Type")) type = v;
      res.set_chunked_content_provider(
          type, [next = std::move(out.stream)](std::size_t, httplib::DataSink& sink) {
            std::string chunk;
            if (!next(chunk)) {
              sink.done();
              return true;
            }
            return sink.write(chunk.data(), chunk.size());
          });
      return;
    }
    res.body = std::move(out.body);
  }
};

HttpServer::HttpServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::make_unique<httplib::Server>())) {
  start(std::move(handler));
}

HttpServer::HttpServer(Handler handler, const TestCertificate& tls)
    : impl_(std::make_unique<Impl>(
          std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str()))) {
  impl_->tls = true;
  if (!impl_->server.is_valid()) {
    ADD_FAILURE() << "the test HTTPS server could not load " << tls.cert_file;
    return;
  }
  start(std::move(handler));
}

void HttpServer::start(Handler handler) {
  impl_->handler = std::move(handler);
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  const std::string any = ".*";
  impl_->server.Get(any, serve);
  impl_->server.Post(any, serve);
  impl_->server.Put(any, serve);
  impl_->server.Patch(any, serve);
  impl_->server.Delete(any, serve);
  impl_->server.Options(any, serve);
  // A client that keeps its connection open must not hold the server's shutdown for long.
  impl_->server.set_keep_alive_timeout(1);
  // Answers go out at once rather than waiting on the client's delayed acknowledgement.
  impl_->server.set_tcp_nodelay(true);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    ADD_FAILURE() << "the test HTTP server could not listen on 127.0.0.1";
    return;
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  // A stop before the loop runs would be lost, and the destructor would wait for ever.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
  if (!impl_->server.is_running() && !impl_->thread.joinable()) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpServer::port() const {
  return static_cast<std::uint16_t>(impl_->port);
}

std::string HttpServer::url(std::string_view path) const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port) +
         std::string(path);
}

std::vector<HttpExchange> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
}

}  // namespace vq::testkit
