#include "pipeline/session_key.hpp"

#include <algorithm>
#include <thread>

#include "journal_fixture.hpp"
#include "schema/chain.hpp"
#include "support/modes.hpp"

namespace vq::pipeline {
namespace {

using testing::FaultyFiles;
using testing::Op;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key of that seed (RFC 8032, test 1).
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionKey, CreatesAKeyFileAndReadsItBack) {
  TempDir tmp;
  fs::path dir = tmp.path() / "sessions" / "ses_a";
  auto key = SessionKey::load_or_create(dir);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  std::string content = testing::read_file(dir / "key");
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(testkit::permission_bits(dir / "key").value_or(0600u), 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"key"});  // no temporary file left

  auto again = SessionKey::load_or_create(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(crypto::hex_encode(again->public_key()), crypto::hex_encode(key->public_key()));
  EXPECT_EQ(testing::read_file(dir / "key"), content);
}

TEST(SessionKey, ReadsTheFileLeniently) {
  struct Case {
    std::string content;
    std::string error;  // empty: loads as the test key
    std::string cause;
  };
  std::string upper = kSeedHex;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::vector<Case> cases = {
      {kSeedHex + "\n", "", ""},
      {upper + "\r\n", "", ""},
      {"  " + kSeedHex + "\t\n\n", "", ""},
      {kSeedHex.substr(0, 62), "session key must be 32 bytes, found 31", ""},
      {kSeedHex.substr(0, 63), "session key is not hex", "odd number of digits"},
      {"", "session key must be 32 bytes, found 0", ""},
      {"zz" + kSeedHex.substr(2), "session key is not hex", "invalid character 'z' at position 0"},
      {kSeedHex + "\xff\n", "", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    testing::write_file(tmp.path() / "key", c.content);
    auto key = SessionKey::load_or_create(tmp.path());
    if (c.error.empty() && c.cause.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().to_string();
      EXPECT_EQ(crypto::hex_encode(key->public_key()), kPublicHex);
      continue;
    }
    ASSERT_FALSE(key.ok());
    std::string error = c.error.empty() ? "reading " + (tmp.path() / "key").string() : c.error;
    EXPECT_EQ(key.error().message(), error);
    if (!c.cause.empty()) {
      EXPECT_EQ(key.error().root_message(), c.cause);
    }
    EXPECT_EQ(testing::read_file(tmp.path() / "key"), c.content);  // never replaced
  }
}

TEST(SessionKey, SignsCheckpoints) {
  TempDir tmp;
  testing::write_file(tmp.path() / "key", kSeedHex + "\n");
  auto key = SessionKey::load_or_create(tmp.path());
  ASSERT_TRUE(key.ok());
  std::string genesis(schema::chain::kGenesis);
  std::string sig = key->sign_checkpoint("ses_a", 0, genesis);
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key->sign_checkpoint("ses_a", 0, genesis), sig);
  EXPECT_NE(key->sign_checkpoint("ses_b", 0, genesis), sig);
  EXPECT_NE(key->sign_checkpoint("ses_a", 1, genesis), sig);
  EXPECT_NE(key->sign_checkpoint("ses_a", 0, std::string(64, '1')), sig);

  auto raw = crypto::hex_decode(sig);
  ASSERT_TRUE(raw && raw->size() == 64);
  crypto::Ed25519Signature s;
  std::copy(raw->begin(), raw->end(), s.begin());
  EXPECT_TRUE(crypto::ed25519_verify(key->public_key(),
                                     schema::chain::checkpoint_text("ses_a", 0, genesis), s));
}

TEST(SessionKey, Hex32) {
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(crypto::hex_encode(bytes),
            "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

struct FailingRandom : crypto::RandomSource {
  Result<void> fill(std::span<std::uint8_t>) override { return Error("getrandom: EIO"); }
};

// A crash or failure half-way through creating the key never leaves a key file behind: the
// next process creates a good one.
TEST(SessionKey, AFailedCreationLeavesNoKey) {
  struct Case {
    Op op;
    std::string error;
  };
  std::vector<Case> cases = {
      {Op::Write, "No space left on device (os error 28)"},
      {Op::Sync, "No space left on device (os error 28)"},
      {Op::Open, "creating {key}"},
      {Op::Link, "creating {key}"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string want =
        c.error == "creating {key}" ? "creating " + (tmp.path() / "key").string() : c.error;
    SCOPED_TRACE(want);
    FaultyFiles files;
    files.fail(c.op, ENOSPC, 2);
    auto key = SessionKey::load_or_create(tmp.path(), SessionKeyEnv{&files, nullptr});
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), want);
    EXPECT_TRUE(names_in(tmp.path()).empty());
    EXPECT_TRUE(SessionKey::load_or_create(tmp.path()).ok());
    EXPECT_EQ(fs::file_size(tmp.path() / "key"), 65u);
  }

  TempDir tmp;
  FailingRandom random;
  auto key = SessionKey::load_or_create(tmp.path(), SessionKeyEnv{nullptr, &random});
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "no system randomness: getrandom: EIO");
  EXPECT_FALSE(fs::exists(tmp.path() / "key"));
}

TEST(SessionKey, TheLoserOfARaceLoadsTheWinnersKey) {
  // Another process links its key in between this one's check and its link.
  TempDir tmp;
  FaultyFiles files;
  files.before = [&](Op op) {
    if (op == Op::Link && !fs::exists(tmp.path() / "key")) {
      testing::write_file(tmp.path() / "key", kSeedHex + "\n");
    }
  };
  auto key = SessionKey::load_or_create(tmp.path(), SessionKeyEnv{&files, nullptr});
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  EXPECT_EQ(crypto::hex_encode(key->public_key()), kPublicHex);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"key"});

  // And for real: many creators at once all end up with one key.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    std::vector<std::string> publics(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < publics.size(); ++i) {
      threads.emplace_back([&, i] {
        auto k = SessionKey::load_or_create(dir.path());
        publics[i] = k.ok() ? crypto::hex_encode(k->public_key()) : k.error().to_string();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& p : publics) EXPECT_EQ(p, publics[0]);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});
  }
}

}  // namespace
}  // namespace vq::pipeline
