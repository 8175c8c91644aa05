// The start command's argument record and the small helpers its steps share.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sync/clock.hpp"
#include "git/fetch_transport.hpp"
#include "schema/manifest/manifest.hpp"
#include "session/entries.hpp"

namespace vq::start {

// The parsed `start` command line, built by the front end's dispatcher (and by the session VM
// bootstrap, which alone sets `resume_id` and `vm`), with the clock the steps wait on.
struct StartArgs {
  std::string session;                       // SESSION; empty when not given
  std::optional<std::string> api;            // --api
  std::optional<std::filesystem::path> dir;  // --dir
  std::optional<std::string> resume_id;      // resume this session, SESSION unread
  bool yes = false;                          // --yes
  bool json = false;                         // --json
  bool vm = false;                           // a new workspace goes under the user's home
  bool verbose = false;                      // --verbose
  const wait::SteadyClock* clock = &wait::real_clock();
  // What holds the workspace's transfer (a clone, an archive's download): its bounds of
  // silence, rate and size.
  git::TransferBounds transfer;
};

// The last 20 lines of a log file joined with line feeds (carriage returns before a line feed
// dropped); empty when it cannot be read as text.
std::string log_tail(const std::filesystem::path& path);

// The observers the self-test exercises: the states' ids in record order, without the failed
// ones, and without `browser` unless the profile is `browser`.
std::vector<std::string> self_test_ids(const std::vector<session::ObserverState>& states,
                                       schema::Profile profile);

}  // namespace vq::start
