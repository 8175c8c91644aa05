#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vq::crypto {

namespace {

// libcrypto fails these calls only when it cannot allocate; there is no sensible way on.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto: %s failed\n", what);
  std::abort();
}

const unsigned char* as_uchar(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Fetched once: an implicit fetch on every digest costs a provider lookup.
const EVP_MD* md_sha256() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!m) fatal("EVP_MD_fetch(SHA2-256)");
    return m;
  }();
  return md;
}

const EVP_MD* md_sha1() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!m) fatal("EVP_MD_fetch(SHA1)");
    return m;
  }();
  return md;
}

template <std::size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    fatal("EVP_Digest");
  }
  return out;
}

EVP_MD_CTX* new_ctx(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) fatal("EVP_DigestInit_ex2");
  return ctx;
}

void ctx_update(void* ctx, std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data.data(), data.size()) != 1) {
    fatal("EVP_DigestUpdate");
  }
}

template <std::size_t N>
std::array<uint8_t, N> ctx_finish(void* ctx, const EVP_MD* md) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != N) fatal("EVP_DigestFinal_ex");
  if (EVP_DigestInit_ex2(c, md, nullptr) != 1) fatal("EVP_DigestInit_ex2");
  return out;
}

// ---- base64 ----

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t left = in.size() - i;
  if (left == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (left == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::optional<Bytes> b64_decode(std::string_view text, bool url) {
  // Padding is optional, but when present it must complete the last group exactly.
  if (!text.empty() && text.size() % 4 == 0) {
    if (text.ends_with("==")) {
      text.remove_suffix(2);
    } else if (text.ends_with("=")) {
      text.remove_suffix(1);
    }
  }
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The unused low bits of the last character must be zero, so each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

// ---- Encodings ----

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<void> check_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error("odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (nibble(text[i]) >= 0) continue;
    const auto c = static_cast<unsigned char>(text[i]);
    std::string message = "invalid character ";
    if (c >= 0x20 && c < 0x7f) {
      message.push_back('\'');
      message.push_back(static_cast<char>(c));
      message.push_back('\'');
    } else {
      message.append("byte ").append(std::to_string(c));
    }
    message.append(" at position ").append(std::to_string(i));
    return Error(std::move(message));
  }
  return ok();
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  return b64_encode(bytes, kStd, true);
}
std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::optional<Bytes> base64_decode(std::string_view text) {
  return b64_decode(text, false);
}

std::string base64url_encode(std::span<const uint8_t> bytes) {
  return b64_encode(bytes, kUrl, false);
}
std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::optional<Bytes> base64url_decode(std::string_view text) {
  return b64_decode(text, true);
}

// ---- Hashes ----

Digest256 sha256(std::string_view data) {
  return digest<32>(md_sha256(), data);
}
std::string sha256_hex(std::string_view data) {
  return hex_encode(sha256(data));
}

Sha256::Sha256() : ctx_(new_ctx(md_sha256())) {}
Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}
void Sha256::update(std::string_view data) {
  if (!ctx_) ctx_ = new_ctx(md_sha256());  // a moved-from object starts afresh
  ctx_update(ctx_, data);
}
void Sha256::update(std::span<const uint8_t> data) {
  update(as_chars(data));
}
Digest256 Sha256::finish() {
  if (!ctx_) ctx_ = new_ctx(md_sha256());
  return ctx_finish<32>(ctx_, md_sha256());
}
std::string Sha256::finish_hex() {
  return hex_encode(finish());
}

Digest160 sha1(std::string_view data) {
  return digest<20>(md_sha1(), data);
}
Sha1::Sha1() : ctx_(new_ctx(md_sha1())) {}
Sha1::~Sha1() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
Sha1::Sha1(Sha1&& other) noexcept : ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}
Sha1& Sha1::operator=(Sha1&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}
void Sha1::update(std::string_view data) {
  if (!ctx_) ctx_ = new_ctx(md_sha1());
  ctx_update(ctx_, data);
}
void Sha1::update(std::span<const uint8_t> data) {
  update(as_chars(data));
}
Digest160 Sha1::finish() {
  if (!ctx_) ctx_ = new_ctx(md_sha1());
  return ctx_finish<20>(ctx_, md_sha1());
}
std::string Sha1::finish_hex() {
  return hex_encode(finish());
}

// ---- Ed25519 ----

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

PkeyPtr private_key(const Ed25519Seed& seed) {
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!key) fatal("EVP_PKEY_new_raw_private_key_ex(ED25519)");
  return key;
}

}  // namespace

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  PkeyPtr key = private_key(seed);
  Ed25519PublicKey out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    fatal("EVP_PKEY_get_raw_public_key");
  }
  return out;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  PkeyPtr key = private_key(seed);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                    nullptr) != 1) {
    fatal("EVP_DigestSignInit_ex");
  }
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, as_uchar(message), message.size()) != 1 ||
      len != sig.size()) {
    fatal("EVP_DigestSign");
  }
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                    const Ed25519Signature& signature) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(),
                                             public_key.size()));
  if (!key) return false;  // not a point on the curve
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                      nullptr) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), as_uchar(message),
                          message.size()) == 1;
}

// ---- Randomness ----

// OpenSSL's generator draws on the system's source (getrandom, BCryptGenRandom) and reseeds
// from it, so the same code serves every system without a call into it here.
Result<void> OsRandom::fill(std::span<uint8_t> out) {
  constexpr std::size_t kChunk = 1 << 30;  // RAND_bytes takes an int
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(kChunk, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      char text[256] = {};
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return Error(std::string("read the system random source: ") + text);
    }
    done += n;
  }
  return ok();
}

RandomSource& os_random() {
  static OsRandom source;
  return source;
}

// Blocks of SHA-256(seed || counter), little-endian: deterministic and well spread.
Result<void> SeededRandom::fill(std::span<uint8_t> out) {
  for (uint8_t& b : out) {
    if (used_ == block_.size()) {
      char input[16];
      for (int i = 0; i < 8; ++i) {
        input[i] = static_cast<char>((seed_ >> (8 * i)) & 0xFF);
        input[8 + i] = static_cast<char>((counter_ >> (8 * i)) & 0xFF);
      }
      ++counter_;
      block_ = sha256(std::string_view(input, sizeof input));
      used_ = 0;
    }
    b = block_[used_++];
  }
  return ok();
}

Result<Bytes> random_bytes(std::size_t n, RandomSource& source) {
  Bytes out(n);
  VQ_TRY(source.fill(out));
  return out;
}

Result<Bytes> random_bytes(std::size_t n) {
  return random_bytes(n, os_random());
}

void init_without_exit_cleanup() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace vq::crypto
