#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq::crypto {
namespace {

template <std::size_t N>
std::array<uint8_t, N> from_hex(std::string_view hex) {
  auto bytes = hex_decode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  std::array<uint8_t, N> out{};
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Crypto, Sha256IncrementalMatchesOneShot) {
  const std::string msg(1'000'003, 'a');
  Sha256 h;
  for (std::size_t i = 0; i < msg.size(); i += 4099)
    h.update(std::string_view(msg).substr(i, 4099));
  EXPECT_EQ(h.finish(), sha256(msg));
  // One million "a": the FIPS 180 long-message vector.
  h.update(std::string_view(msg).substr(0, 1'000'000));
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish() leaves the hasher ready for the next message.
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
}

TEST(Crypto, Sha1KnownVectors) {
  EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  Sha1 h;
  h.update("blob 0");
  h.update(std::string_view("\0", 1));
  // git's id of the empty blob.
  EXPECT_EQ(h.finish_hex(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST(Crypto, Ed25519Rfc8032Vector1) {
  const auto seed =
      from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto want_pub =
      from_hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto want_sig = from_hex<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(ed25519_public_key(seed), want_pub);
  EXPECT_EQ(ed25519_sign(seed, ""), want_sig);
  EXPECT_TRUE(ed25519_verify(want_pub, "", want_sig));
}

TEST(Crypto, Ed25519RejectsTampering) {
  const auto seed =
      from_hex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const auto pub = ed25519_public_key(seed);
  EXPECT_EQ(hex_encode(pub), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto sig = ed25519_sign(seed, "\x72");
  EXPECT_TRUE(ed25519_verify(pub, "\x72", sig));
  EXPECT_FALSE(ed25519_verify(pub, "\x73", sig));
  auto bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, "\x72", bad));
  auto other = pub;
  other[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(other, "\x72", sig));
}

TEST(Crypto, Hex) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode(std::string_view("AZ")), "415a");
  EXPECT_EQ(hex_decode("000fa0ff"), bytes);
  EXPECT_EQ(hex_decode("000FA0FF"), bytes);
  EXPECT_EQ(hex_decode("000Fa0fF"), bytes);
  EXPECT_EQ(hex_decode(""), std::vector<uint8_t>{});
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("0g").has_value());
  EXPECT_FALSE(hex_decode(" 0").has_value());
}

TEST(Crypto, Base64Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const std::string plain = c.plain;
    EXPECT_EQ(base64_encode(plain), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    // URL-safe form: no padding, and it reads back with or without it.
    std::string unpadded = c.encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64url_encode(plain), unpadded);
    EXPECT_TRUE(base64url_decode(unpadded).has_value());
    EXPECT_TRUE(base64url_decode(c.encoded).has_value());
    EXPECT_TRUE(base64_decode(unpadded).has_value());
  }
}

TEST(Crypto, Base64AlphabetsAndStrictness) {
  const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), bytes);
  EXPECT_EQ(base64url_decode("-_-_"), bytes);
  EXPECT_FALSE(base64_decode("-_-_").has_value());
  EXPECT_FALSE(base64url_decode("+/+/").has_value());
  for (const char* bad :
       {"Z", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Crypto, RandomSources) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0).ok());

  SeededRandom s1(7), s2(7), s3(8);
  auto x = random_bytes(100, s1);
  auto y = random_bytes(100, s2);
  auto z = random_bytes(100, s3);
  ASSERT_TRUE(x.ok() && y.ok() && z.ok());
  EXPECT_EQ(*x, *y);
  EXPECT_NE(*x, *z);
  EXPECT_NE(*random_bytes(100, s1), *x);  // the stream moves on
}

}  // namespace
}  // namespace vq::crypto
