// The organisation API of the fake backend: seeded assessments, jobs, candidates, sessions,
// scorecards, the review queue and members under "/public/v1/", behind a Bearer key, on a
// BackendDouble. Lists page with limit and cursor and filter by their query pairs; writes echo
// what they were sent; invites keep their idempotency keys and replay a repeated key.
//
//   testkit::BackendDouble backend;
//   testkit::OrgBackend org(backend);  // key: testkit::OrgBackend::kKey
//   org.refuse_email("bad@refused.example");
//   org.drop_first_try("POST /public/v1/invites/bulk", 2);  // the third bulk call is cut off
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/backend_double.hpp"

namespace vq::testkit {

class OrgBackend {
 public:
  static constexpr std::string_view kKey = "vqk_test_key_1";

  explicit OrgBackend(BackendDouble& backend, std::string key = std::string(kKey));
  OrgBackend(const OrgBackend&) = delete;
  OrgBackend& operator=(const OrgBackend&) = delete;

  // The seeded records of a collection ("assessments", "jobs", "candidates", "sessions",
  // "scorecards" by session id, "review", "members").
  nlohmann::json collection(std::string_view name) const;
  void set_collection(std::string_view name, nlohmann::json records);

  // A bulk or single invite of this address is refused inside an otherwise good answer.
  void refuse_email(std::string email);
  // The n-th call (from 0) of the route gets its status line and then a cut connection, after
  // the backend has acted on it.
  void drop_first_try(std::string route, std::size_t nth);
  // How many invites the backend has made (replays not counted).
  std::size_t invites_made() const;

 private:
  struct State;
  BackendDouble& backend_;
  std::shared_ptr<State> state_;
};

// The pairs of a query text, percent- and "+"-decoded, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

}  // namespace vq::testkit
