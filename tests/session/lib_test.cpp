#include "session/lib.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/crypto.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "session/fixture.hpp"
#include "support/modes.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;

TEST(RandomHex, LengthAndAlphabet) {
  EXPECT_EQ(lib::random_hex(0), "");
  for (std::size_t n : {4u, 6u, 8u, 12u, 32u}) {
    std::string hex = lib::random_hex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  EXPECT_NE(lib::random_hex(16), lib::random_hex(16));

  crypto::SeededRandom a(7), b(7);
  EXPECT_EQ(lib::random_hex(6, a), lib::random_hex(6, b));
}

class BrokenRandom final : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<uint8_t>) override { return Error("no entropy device"); }
};

TEST(RandomHexDeathTest, AFailingSourceStopsTheProcess) {
  BrokenRandom broken;
  EXPECT_DEATH(lib::random_hex(4, broken), "OS randomness: no entropy device");
}

TEST(VersionAtLeast, ComparesTheFirstThreeNumbers) {
  struct Case {
    const char* version;
    const char* minimum;
    bool at_least;
  };
  const Case cases[] = {
      {"0.22.0", "0.22.0", true},     {"0.22.0", "0.21.9", true},
      {"0.22.0", "v0.22", true},      {"vv0.22.0", "0.22.0", true},
      {"0.22.0", "0.23", false},      {"0.22.0", "1.0.0", false},
      {"1.10.0", "1.9.0", true},      {"1.2.3-beta", "1.2.3", true},
      {"1.2-rc1", "1.2.1", false},    {"nodigits", "0.0.1", false},
      {"V1.0.0", "0.0.1", false},     {"1.2.3.9", "1.2.3.10", true},
      {"1.2.3+build", "1.2.3", true}, {"18446744073709551616.0.0", "0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lib::version_at_least(c.version, c.minimum), c.at_least)
        << c.version << " vs " << c.minimum;
  }
}

TEST(Platform, IsOsDashArch) {
  const std::string p = lib::platform();
  EXPECT_EQ(p.find('-'), p.rfind('-'));
  EXPECT_NE(p.find('-'), std::string::npos);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(p.substr(0, p.find('-')), "linux");
#endif
}

// The platform text is made of the names the platform layer gives this build.
TEST(Platform, TextIsTheSystemAndTheProcessorJoined) {
  EXPECT_EQ(lib::platform(),
            std::string(platform::kOsName) + "-" + std::string(platform::kArchName));
}

class WriteAtomicTest : public testing::TempHomeTest {};

TEST_F(WriteAtomicTest, CreatesMissingFoldersAndReplacesWhole) {
  const fs::path target = paths::state_file(home_, "ses_1");
  ASSERT_FALSE(fs::exists(paths::sessions_dir(home_)));
  ASSERT_TRUE(platform::write_atomic(target, "one"));
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(testkit::permission_bits(paths::sessions_dir(home_)).value_or(0700), 0700u);
  EXPECT_EQ(testkit::permission_bits(target).value_or(0600), 0600u);

  ASSERT_TRUE(platform::write_atomic(target, "two, longer"));
  EXPECT_EQ(slurp(target), "two, longer");
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(target.parent_path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{target});
}

}  // namespace
}  // namespace vq::session
