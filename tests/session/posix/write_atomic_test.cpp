// Replacing a file that a reader holds open: here the reader keeps the old content and the
// replacement goes ahead (on Windows it waits until the reader lets go).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/files.hpp"
#include "session/fixture.hpp"

namespace vq::session {
namespace {

namespace fs = std::filesystem;

class PosixWriteAtomicTest : public testing::TempHomeTest {};

TEST_F(PosixWriteAtomicTest, AReaderHoldingTheOldFileKeepsSeeingIt) {
  const fs::path target = paths::state_file(home_, "ses_1");
  ASSERT_TRUE(platform::write_atomic(target, "one"));
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(platform::write_atomic(target, "two, longer"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "one");
  EXPECT_EQ(slurp(target), "two, longer");
}

}  // namespace
}  // namespace vq::session
