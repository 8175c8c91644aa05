#include "pipeline/session_key.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/process.hpp"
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

Result<crypto::Ed25519Seed> load_seed(platform::FileOps& files, const fs::path& path) {
  std::string content;
  auto read = [&]() -> Result<void> {
    VQ_ASSIGN(platform::File f, files.open(path, platform::OpenMode::kRead));
    VQ_ASSIGN(content, platform::read_rest(files, f, platform::kMaxValueFileBytes));
    if (!utf8::valid(content)) return Error("stream did not contain valid UTF-8");
    return ok();
  }();
  if (!read) {
    wipe(content);
    return std::move(read).error().context("reading " + path_lossy(path));
  }
  // Checked whole before anything is decoded, so a refused file leaves no part of a secret
  // behind in memory.
  const std::string_view hex = utf8::trim(content);
  if (auto checked = crypto::check_hex(hex); !checked) {
    wipe(content);
    return std::move(checked).error().context("session key is not hex");
  }
  crypto::Bytes bytes = crypto::hex_decode(hex).value_or(crypto::Bytes{});
  wipe(content);
  if (bytes.size() != 32) {
    std::size_t n = bytes.size();
    wipe(bytes.data(), bytes.size());
    return Error("session key must be 32 bytes, found " + std::to_string(n));
  }
  crypto::Ed25519Seed seed;
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  wipe(bytes.data(), bytes.size());
  return seed;
}

// A temporary name of its own per process and call.
fs::path temp_key_path(const fs::path& dir) {
  static std::atomic<unsigned> counter{0};
  return dir / path_from_text(("key." + std::to_string(platform::current_process_id()) + "." +
                               std::to_string(counter++) + ".tmp"));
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
    return std::move(created).error().context("creating " + path_lossy(path));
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
    return std::move(linked).error().context("creating " + path_lossy(path));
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

}  // namespace vq::pipeline
