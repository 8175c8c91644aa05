// The session's Ed25519 signing key. Its 32-byte seed lives in the file `key` in the session
// directory (64 lowercase hex digits and a line feed, readable by the owner only), so every
// process of the session signs journal checkpoints with the same key; the backend learns the
// public half at claim time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "platform/files.hpp"

namespace vq::pipeline {

// What tests replace; defaults are the machine's.
struct SessionKeyEnv {
  platform::FileOps* files = nullptr;
  crypto::RandomSource* random = nullptr;
};

class SessionKey {
 public:
  static constexpr const char* kFileName = "key";

  // Loads `dir`/key, or creates it when nothing is there. A new key is written to a private
  // temporary file, flushed and then linked into place without replacing anything, so a crash
  // never leaves a partial key and, of two processes creating it at once, the second loads the
  // first one's key.
  static Result<SessionKey> load_or_create(const std::filesystem::path& dir,
                                           SessionKeyEnv env = {});

  // The signature of the checkpoint text of (session, seq, chain head): 128 lowercase hex.
  std::string sign_checkpoint(std::string_view session, std::uint64_t seq,
                              std::string_view chain_head) const;

  const crypto::Ed25519PublicKey& public_key() const { return public_; }

  SessionKey(SessionKey&& other) noexcept;
  SessionKey& operator=(SessionKey&& other) noexcept;
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  // Overwrites the seed.
  ~SessionKey();

 private:
  explicit SessionKey(const crypto::Ed25519Seed& seed);

  crypto::Ed25519Seed seed_{};
  crypto::Ed25519PublicKey public_{};
};

}  // namespace vq::pipeline
