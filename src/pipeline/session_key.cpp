#include "pipeline/session_key.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/utf8.hpp"
#include "schema/chain.hpp"

namespace vq::pipeline {
namespace fs = std::filesystem;

namespace {

void wipe(void* data, std::size_t size) {
  OPENSSL_cleanse(data, size);
}
void wipe(std::string& s) {
  if (!s.empty()) wipe(s.data(), s.size());
  s.clear();
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex of either case into `out`; a failure says what is wrong (odd length, a bad character).
Result<void> decode_hex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return Error("odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (hex_digit(c) >= 0) continue;
    // Not a digit, so not part of the secret: naming it helps whoever repairs the file.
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
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(hex_digit(static_cast<unsigned char>(text[2 * i])) << 4 |
                               hex_digit(static_cast<unsigned char>(text[2 * i + 1])));
  }
  return ok();
}

Result<crypto::Ed25519Seed> load_seed(platform::FileOps& files, const fs::path& path) {
  std::string content;
  auto read = [&]() -> Result<void> {
    VQ_ASSIGN(platform::File f, files.open(path, platform::OpenMode::kRead));
    VQ_ASSIGN(content, platform::read_rest(files, f));
    if (!utf8::valid(content)) return Error("stream did not contain valid UTF-8");
    return ok();
  }();
  if (!read) {
    wipe(content);
    return std::move(read).error().context("reading " + path.string());
  }
  std::string bytes;
  auto decoded = decode_hex(utf8::trim(content), bytes);
  wipe(content);
  if (!decoded) return std::move(decoded).error().context("session key is not hex");
  if (bytes.size() != 32) {
    std::size_t n = bytes.size();
    wipe(bytes);
    return Error("session key must be 32 bytes, found " + std::to_string(n));
  }
  crypto::Ed25519Seed seed;
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  wipe(bytes);
  return seed;
}

// A temporary name of its own per process and call.
fs::path temp_key_path(const fs::path& dir) {
  static std::atomic<unsigned> counter{0};
  return dir / ("key." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
}

}  // namespace

SessionKey::SessionKey(const crypto::Ed25519Seed& seed)
    : seed_(seed), public_(crypto::ed25519_public_key(seed)) {}

SessionKey::SessionKey(SessionKey&& other) noexcept : seed_(other.seed_), public_(other.public_) {
  wipe(other.seed_.data(), other.seed_.size());
}

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    public_ = other.public_;
    wipe(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

SessionKey::~SessionKey() {
  wipe(seed_.data(), seed_.size());
}

Result<SessionKey> SessionKey::load_or_create(const fs::path& dir, SessionKeyEnv env) {
  platform::FileOps& files = env.files ? *env.files : platform::real_file_ops();
  crypto::RandomSource& random = env.random ? *env.random : crypto::os_random();
  const fs::path path = dir / kFileName;

  // A path that cannot be examined is treated as absent; creating then reports the trouble.
  auto present = files.exists(path);
  if (present && *present) {
    VQ_ASSIGN(crypto::Ed25519Seed seed, load_seed(files, path));
    SessionKey key(seed);
    wipe(seed.data(), seed.size());
    return key;
  }

  VQ_TRY(files.create_directories(dir, platform::kPrivateDirMode));
  crypto::Ed25519Seed seed{};
  if (auto filled = random.fill(seed); !filled) {
    return Error("no system randomness: " + filled.error().to_string());
  }
  SessionKey key(seed);
  std::string text = crypto::hex_encode(std::span<const std::uint8_t>(seed.data(), seed.size()));
  wipe(seed.data(), seed.size());
  text.push_back('\n');

  fs::path tmp = temp_key_path(dir);
  auto created = files.create(tmp, platform::CreateMode::kExclusive, platform::kPrivateFileMode);
  if (!created && platform::io_error_code(created.error()) == EEXIST) {
    // Left behind by a process of the same id that stopped half-way.
    (void)files.remove(tmp);
    created = files.create(tmp, platform::CreateMode::kExclusive, platform::kPrivateFileMode);
  }
  if (!created) {
    wipe(text);
    return std::move(created).error().context("creating " + path.string());
  }
  platform::File file = std::move(*created);
  auto written = [&]() -> Result<void> {
    VQ_TRY(platform::write_all(files, file, text));
    return files.sync(file);
  }();
  wipe(text);
  file = platform::File();
  if (!written) {
    (void)files.remove(tmp);
    return std::move(written).error();
  }

  auto linked = files.link(tmp, path);
  (void)files.remove(tmp);
  if (!linked) {
    // Another process made the key first: its file is complete, since it was linked only after
    // its flush, and it is the session's key.
    if (platform::io_error_code(linked.error()) == EEXIST) {
      VQ_ASSIGN(crypto::Ed25519Seed theirs, load_seed(files, path));
      SessionKey winner(theirs);
      wipe(theirs.data(), theirs.size());
      return winner;
    }
    return std::move(linked).error().context("creating " + path.string());
  }
  VQ_TRY(files.sync_directory(dir));
  return key;
}

std::string SessionKey::sign_checkpoint(std::string_view session, std::uint64_t seq,
                                        std::string_view chain_head) const {
  std::string text = schema::chain::checkpoint_text(session, seq, chain_head);
  crypto::Ed25519Signature sig = crypto::ed25519_sign(seed_, text);
  return crypto::hex_encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

namespace journal {

std::string hex32(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace journal
}  // namespace vq::pipeline
