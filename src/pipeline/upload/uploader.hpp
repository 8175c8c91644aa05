// What every upload call of a session shares: the settings, the Uploader (HTTP client, the
// session's own journal reader and how far the backend is known to hold the journal), the
// jittered retry delay, the signed journal head, the bundle's time-out and the backlog.
//
// One Uploader talks to the backend per session at a time: the recorder's uploader task owns it
// while the session records and hands it to the finish, so the acknowledged position, a batch
// limit that a 413 shrank and the reader's place carry over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/sync/wait.hpp"
#include "pipeline/durable_head.hpp"
#include "pipeline/journal_reader.hpp"
#include "pipeline/session_key.hpp"
#include "session/http.hpp"

namespace vq::pipeline::upload {

using Duration = std::chrono::nanoseconds;

struct UploadConfig {
  std::string api;  // without trailing "/", as the session record keeps it
  std::string session;
  std::string token;  // the session credential; sent only in the Authorization header
  Duration backoff_initial = std::chrono::milliseconds(500);
  Duration backoff_max = std::chrono::seconds(60);
  Duration request_timeout = std::chrono::seconds(60);
  std::uint64_t batch_records = 500;
  std::uint64_t batch_bytes = 4 * 1024 * 1024;

  // The defaults above for an API base as the session record keeps it.
  static UploadConfig make(std::string api, std::string_view session, std::string token);
};

// The retry delay of upload calls: doubling from the configured initial delay up to its
// maximum, with up to 25 % jitter.
inline wait::Backoff retry_backoff(const UploadConfig& config,
                                   crypto::RandomSource* random = nullptr) {
  return wait::Backoff::jittered(config.backoff_initial, config.backoff_max, random);
}

// The signed journal head sent with heartbeats and the finish.
struct Checkpoint {
  std::string chain_head;  // 64 "0" when last_seq is 0
  std::uint64_t last_seq = 0;
  std::string signature;  // 128 lowercase hex
};

struct Uploader {
  UploadConfig config;
  JournalReader reader;
  session::http::Client client;
  std::shared_ptr<DurableHead> head;
  std::uint64_t stored_through = 0;                      // highest seq the backend is known to hold
  std::uint64_t batch_limit = 500;                       // at least 1; only ever halved
  const wait::SteadyClock* clock = &wait::real_clock();  // what the retries wait on

  // Builds the HTTP client (request_timeout, the program's user agent) and opens the reader on
  // `journal`; the backend is taken to hold everything up to the journal's base. The session
  // token goes only over https or plain http to this machine: any other API base is refused
  // before anything is sent. Errors are Network (client, refused base) or Journal.
  static Result<Uploader> make(UploadConfig config, const std::filesystem::path& journal,
                               std::shared_ptr<DurableHead> head);
};

// The durable head signed with the session key.
Checkpoint signed_checkpoint(const Uploader& uploader, const SessionKey& key);
// The record `seq` with hash `hash` signed as the head (64 "0" stands for seq 0).
Checkpoint signed_checkpoint_at(const Uploader& uploader, const SessionKey& key, std::uint64_t seq,
                                std::string hash);
// One second per whole 256 KiB of `bytes`, never below `floor`.
Duration bundle_timeout(std::uint64_t bytes, Duration floor);
// Durable records the backend does not hold yet; 0 when it holds as much or more.
std::uint64_t backlog(const Uploader& uploader);

}  // namespace vq::pipeline::upload
