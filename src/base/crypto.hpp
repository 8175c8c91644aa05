// Hashing, signing, binary-to-text encodings and the random source, over OpenSSL libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vq::crypto {

using Bytes = std::vector<uint8_t>;
using Digest256 = std::array<uint8_t, 32>;
using Digest160 = std::array<uint8_t, 20>;

// ---- Hash tables ----

// Folds `value` into `seed`, for hashing a key of several parts.
constexpr std::size_t hash_mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// ---- Encodings ----

// Lowercase hexadecimal.
std::string hex_encode(std::span<const uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Reads hexadecimal in either letter case; nothing for odd length or a non-hex character.
std::optional<Bytes> hex_decode(std::string_view text);
// Why hex_decode would refuse `text`: "odd number of digits", or "invalid character 'g' at
// position 3" ("byte 10" for a character that does not print). A refused character is named,
// since it cannot be part of a secret that was hex.
Result<void> check_hex(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet, padding optional (but correct when given); nothing for any other character,
// an impossible length or non-zero unused bits.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), without padding.
std::string base64url_encode(std::span<const uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet, padding optional, same strictness as `base64_decode`.
std::optional<Bytes> base64url_decode(std::string_view text);

// ---- Hashes ----

Digest256 sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256. After finish() the object is ready for a new message.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  void update(std::span<const uint8_t> data);
  Digest256 finish();
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

Digest160 sha1(std::string_view data);

// Incremental SHA-1 (git object ids). After finish() the object is ready for a new message.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&& other) noexcept;
  Sha1& operator=(Sha1&& other) noexcept;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(std::string_view data);
  void update(std::span<const uint8_t> data);
  Digest160 finish();
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// ---- Ed25519 (RFC 8032) ----

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message);
bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                    const Ed25519Signature& signature);

// ---- Randomness ----

// Where random bytes come from, so tests can make them predictable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<void> fill(std::span<uint8_t> out) = 0;
};

// The system's cryptographic random source (OpenSSL's generator, seeded from the operating
// system's).
class OsRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<uint8_t> out) override;
};

// The process-wide OS source, for defaults.
RandomSource& os_random();

// A repeatable stream derived from a seed; for tests only, never for secrets.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : seed_(seed) {}
  Result<void> fill(std::span<uint8_t> out) override;

 private:
  uint64_t seed_;
  uint64_t counter_ = 0;
  Digest256 block_{};
  std::size_t used_ = 32;
};

Result<Bytes> random_bytes(std::size_t n, RandomSource& source);
Result<Bytes> random_bytes(std::size_t n);

// ---- Set-up ----

// Sets libcrypto up to leave its tables to the system when the process ends, rather than free
// them one by one at exit. Takes effect only before anything (libcurl included) has used it.
void init_without_exit_cleanup();

}  // namespace vq::crypto
