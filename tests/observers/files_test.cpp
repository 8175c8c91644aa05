#include "observers/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "observers/fs_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace files_test {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::tree;

class ObserverFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  testkit::TempDir tmp_{"vq-obs-files"};
  fs::path dir_ = tmp_.path();
};

TEST_F(ObserverFilesTest, WriteAtomicReplacesAndLeavesNoTemporaryFile) {
  for (const char* name : {"install.json", ".mcp.json", "exclude"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(platform::write_atomic(dir_ / name, "one", util::kSharedFileWrite));
    ASSERT_TRUE(platform::write_atomic(dir_ / name, "two", util::kSharedFileWrite));
    EXPECT_EQ(slurp(dir_ / name), "two");
  }
  EXPECT_EQ(tree(dir_).size(), 3u);
}

TEST_F(ObserverFilesTest, WriteAtomicIntoAMissingDirectoryFailsAndCreatesNothing) {
  const fs::path target = dir_ / "missing" / "hooks.json";
  auto r = platform::write_atomic(target, "{}", util::kSharedFileWrite);
  ASSERT_FALSE(r);
  const std::string message = r.error().message();
  EXPECT_TRUE(message.starts_with("write " + target.string() + ".vqtmp")) << message;
  EXPECT_TRUE(tree(dir_).empty());
}

TEST_F(ObserverFilesTest, WriteAtomicDoesNotFollowAPlantedTemporaryLink) {
  // A cloned workspace may hold a link at the fixed temporary name an atomic write might use.
  const fs::path victim = dir_ / "victim";
  put(victim, "keep");
  fs::create_symlink(victim, dir_ / "settings.json.vqtmp");
  ASSERT_TRUE(platform::write_atomic(dir_ / "settings.json", "new", util::kSharedFileWrite));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(dir_ / "settings.json"), "new");
}

TEST_F(ObserverFilesTest, ReadTextIfExists) {
  put(dir_ / "empty", "");
  put(dir_ / "text", "\xEF\xBB\xBFline\r\n");
  put(dir_ / "bad", "ok\xff");

  auto missing = util::read_text_if_exists(dir_ / "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto empty = util::read_text_if_exists(dir_ / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value(), "");
  auto text = util::read_text_if_exists(dir_ / "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value(), "\xEF\xBB\xBFline\r\n");

  auto bad = util::read_text_if_exists(dir_ / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), (dir_ / "bad").string() + " is not UTF-8");
  auto directory = util::read_text_if_exists(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir_.string());
}

}  // namespace
}  // namespace files_test
}  // namespace vq::observers
