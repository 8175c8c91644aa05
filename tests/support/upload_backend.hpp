// The backend's upload API for one session, as a test double: it checks every batch the way a
// backend would (seq continuing, prev and hash per the link hash), verifies the checkpoint
// signature of every heartbeat and of the finish with the session's public key, keeps the
// bundle bytes, and can be told to fail per route.
//
//   testkit::UploadBackend upload("ses_abc", "tok", key.public_key());
//   testkit::HttpServer server([&](const testkit::HttpExchange& in) {
//     return upload.handle(in).value_or(testkit::HttpReply{404, {}, "no route"});
//   });
//   upload.set_base_url(server.url());
//   upload.fail(testkit::UploadBackend::Route::Envelopes, testkit::Fault::status(503));
//   ... run the upload ...
//   EXPECT_EQ(upload.lines(), journal_lines);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace vq::testkit {

// One scripted failure of a route, used once.
struct Fault {
  int status = 503;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Act on the request (store the batch) and then cut the connection instead of answering.
  bool store_then_drop = false;
  // Act on the request normally, only answer after `delay`.
  bool slow_success = false;

  static Fault status_only(int status, std::string body = "try again later");
  // The backend's error body {"error": code, "message": message}.
  static Fault error(int status, std::string_view code, std::string_view message);
  static Fault drop_after_store();
  static Fault slow(std::chrono::milliseconds delay);
};

// One heartbeat or finish checkpoint as received.
struct ReceivedCheckpoint {
  std::uint64_t last_seq = 0;
  std::string chain_head;
  bool verified = false;  // the signature matched the session's public key
  bool finish = false;
};

class BackendDouble;

class UploadBackend {
 public:
  enum class Route { Envelopes, Heartbeat, Presign, Presigned, Complete, Bundle, Finish };

  UploadBackend(std::string session, std::string credential,
                std::array<std::uint8_t, 32> public_key);
  UploadBackend(const UploadBackend&) = delete;
  UploadBackend& operator=(const UploadBackend&) = delete;

  // The base the presigned URL is made from ("http://127.0.0.1:{port}").
  void set_base_url(std::string base);
  void set_public_key(std::array<std::uint8_t, 32> public_key);
  // The token and the public key (hex) a claim gave the session; empty or malformed ones keep
  // what was set. `install` calls it before each request with the double's record of the session.
  void adopt_claim(const std::string& credential, const std::string& public_key_hex);

  // The answer to a request of this double's routes; none for any other request.
  std::optional<HttpReply> handle(const HttpExchange& in);
  // Serves the upload routes (and the presigned store) from a backend double, whose base URL
  // becomes the presigned URL's base. The double must outlive neither this nor its requests.
  void install(BackendDouble& backend);

  // ---- behaviour
  void fail(Route route, Fault fault);
  void fail(Route route, std::vector<Fault> faults);
  // Drops the failures of `route` not used yet.
  void heal(Route route);
  // Whether presign is offered (otherwise 404) and what the presigned transfer refuses.
  void set_presign(bool offered, std::string method = "PUT");
  // Batch answers name at most the batch's last seq, even when more was held already.
  void set_answer_within_batch(bool on);
  // Forgets every record after `seq`, as a backend that lost data would.
  void forget_after(std::uint64_t seq);
  // The next heartbeat answers carry this stop text.
  void set_stop(std::optional<std::string> stop);
  void set_receipt(std::string receipt);

  // ---- what it holds
  std::vector<std::string> lines() const;  // the stored record lines, in seq order
  std::uint64_t stored_through() const;
  std::vector<ReceivedCheckpoint> checkpoints() const;
  std::optional<std::string> bundle() const;       // the bytes stored by either bundle road
  std::vector<std::uint64_t> batch_sizes() const;  // records per envelopes request received
  bool finished() const;
  std::size_t count(Route route) const;  // requests received per route

 private:
  HttpReply route_reply(Route route, const HttpExchange& in);
  HttpReply envelopes(const HttpExchange& in);
  HttpReply heartbeat(const HttpExchange& in);
  HttpReply finish(const HttpExchange& in);
  // Reads and verifies the checkpoint of a heartbeat or finish body, keeping it; the refusal
  // to answer when the body does not read or the signature does not verify.
  std::optional<HttpReply> take_checkpoint(const HttpExchange& in, bool finish,
                                           ReceivedCheckpoint& cp);
  bool verify(std::uint64_t seq, const std::string& head, const std::string& signature) const;

  mutable std::mutex mu_;
  std::string session_;
  std::string credential_;
  std::array<std::uint8_t, 32> public_key_;
  std::string base_;
  std::vector<std::string> lines_;
  std::string head_;  // hash of the last stored record
  std::vector<ReceivedCheckpoint> checkpoints_;
  std::optional<std::string> bundle_;
  std::optional<std::string> presigned_bytes_;
  std::vector<std::uint64_t> batch_sizes_;
  std::map<Route, std::deque<Fault>> faults_;
  std::map<Route, std::size_t> counts_;
  bool presign_offered_ = true;
  std::string presign_method_ = "PUT";
  bool answer_within_batch_ = false;
  std::optional<std::string> stop_;
  std::string receipt_ = "rcpt_test_1";
  bool finished_ = false;
  int bundle_counter_ = 0;
};

}  // namespace vq::testkit
