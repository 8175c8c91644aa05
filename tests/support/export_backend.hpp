// The events listing of the fake backend: GET /v1/sessions/{id}/events, and the same under
// /public/v1 for organisation API keys, paged by `after_seq` and `limit` (500 at most), for the
// tokens it is given. Events are kept as the backend would send them, keys in the given order.
//
//   testkit::BackendDouble backend;
//   testkit::ExportBackend events(backend, {"tok_static", "vqk_key"});
//   events.set_events("ses_abc12", {ordered_json{{"seq", 1}, {"kind", "ai.prompt"}}});
//   events.fail_request(1, testkit::Answer::error(503, "", "down"));  // the second page
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/backend_double.hpp"

namespace vq::testkit {

class ExportBackend {
 public:
  static constexpr std::string_view kEvents = "GET /v1/sessions/{id}/events";
  static constexpr std::string_view kPublicEvents = "GET /public/v1/sessions/{id}/events";

  ExportBackend(BackendDouble& backend, std::vector<std::string> tokens);

  // The events of a session, in order; the listing answers those with "seq" above after_seq
  // (an event without a "seq" counts as 0).
  void set_events(const std::string& session, std::vector<nlohmann::ordered_json> events);
  // `count` events with seq 1..count.
  static std::vector<nlohmann::ordered_json> numbered(std::size_t count);
  // The n-th listing request (from 0, over both routes) gets `answer` instead.
  void fail_request(std::size_t n, Answer answer);

 private:
  HttpReply list(const RouteCall& call);

  BackendDouble& backend_;
  std::vector<std::string> tokens_;
  std::mutex mu_;
  std::map<std::string, std::vector<nlohmann::ordered_json>> events_;
  std::map<std::size_t, Answer> failures_;
  std::size_t served_ = 0;
};

}  // namespace vq::testkit
