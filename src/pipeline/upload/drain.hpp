// Moving the journal to the backend: one batch of durable records, the drain that repeats
// batches until the backend holds every durable record, the signed heartbeat, and the two calls
// only the finish makes (the opening heartbeat and the finish call).
//
// Only the drain and the finish call retry on their own; a batch or a heartbeat reports one
// UploadError and its caller decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pipeline/session_key.hpp"
#include "pipeline/upload/api.hpp"
#include "pipeline/upload/uploader.hpp"

namespace vq::pipeline::upload {

// Posts the next durable records after `stored_through` (at most the batch limit, about 4 MiB)
// as NDJSON, byte for byte as journalled, and takes over what the backend says it holds.
// Returns how far `stored_through` moved up (0: nothing was due, no request made).
Result<std::uint64_t> send_batch(Uploader& uploader);

// Batches until the backend holds every durable record, with back-off on Network, Server and
// Protocol failures; with a budget it gives up (Deadline) rather than sleep past it. Returns
// `stored_through` at the end.
Result<std::uint64_t> flush_envelopes(Uploader& uploader, std::optional<Duration> budget,
                                      crypto::RandomSource* random = nullptr);

// One signed heartbeat with the observers' health. The backend's `stored_through` is taken
// over (up or down) unless it is beyond the local durable head; the answer is returned whole.
Result<HeartbeatResponse> send_heartbeat(Uploader& uploader, const SessionKey& key,
                                         std::vector<ObserverBeat> observers);

// The finish's first heartbeat: as send_heartbeat, but a backend that holds more than the
// local durable head is Rejected (status 200) "server has seq {} but the local journal ends at
// {}".
Result<HeartbeatResponse> opening_heartbeat(Uploader& uploader, const SessionKey& key,
                                            std::vector<ObserverBeat> observers);

// Where the journal cannot go on from what the backend holds: the record right after
// `stored_through` is not in the local journal (a repair set it aside), while later ones are, so
// no batch can ever follow on the backend's copy, and none may be put under a seq it may hold.
struct Hole {
  std::uint64_t held = 0;        // the backend's last record
  std::string held_hash;         // its hash, the head the backend holds
  std::uint64_t resumes_at = 0;  // the first record the journal has after it
  bool recorded = false;         // the journal's own record of a repair follows it
};

// The hole right after `stored_through` within the durable journal, or none. It reads the
// journal through the uploader's reader, which the next batch moves back where it needs.
Result<std::optional<Hole>> hole_after_stored(Uploader& uploader);

// Drains within `budget`, then posts the finish with a checkpoint signed at each try, retrying
// transient failures with back-off inside the same window. With `held`, nothing is drained and
// the checkpoint is the record the backend holds last (the head of its copy of a journal that
// cannot go on from it).
Result<FinishResponse> finish_session(Uploader& uploader, const SessionKey& key,
                                      std::string_view reason, Duration budget,
                                      crypto::RandomSource* random = nullptr,
                                      const Hole* held = nullptr);

}  // namespace vq::pipeline::upload
