// cleanup's own file steps go through the file seam: a step that fails there is said and
// counted, and nothing that was there is lost.
#include "cli/cmds/cleanup.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/files.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vq::cli::cmds::cleanup_test {
namespace {

namespace fs = std::filesystem;
using session::SessionPhase;

// Fails one kind of step for the file named `name` with the OS error `code`; a write gets half
// of its bytes written before it fails.
class FailingFiles : public testkit::ForwardingFileOps {
 public:
  enum class Step { kRename, kRemove, kWrite };
  FailingFiles(Step step, std::string name, int code)
      : step_(step), name_(std::move(name)), code_(code) {}

  Result<void> rename(const Path& from, const Path& to) override {
    if (step_ == Step::kRename && to.filename() == name_) return platform::io_error(code_);
    return ForwardingFileOps::rename(from, to);
  }
  Result<void> remove(const Path& path) override {
    if (step_ == Step::kRemove && path.filename() == name_) return platform::io_error(code_);
    return ForwardingFileOps::remove(path);
  }
  Result<File> create(const Path& path, platform::CreateMode how, unsigned mode) override {
    // The temporary sibling an atomic write of `name` makes.
    writing_ = step_ == Step::kWrite && path.filename().string().starts_with(name_ + ".");
    return ForwardingFileOps::create(path, how, mode);
  }
  Result<std::size_t> write(File& file, std::string_view bytes) override {
    if (!writing_) return ForwardingFileOps::write(file, bytes);
    if (!half_written_ && bytes.size() > 1) {
      half_written_ = true;
      return ForwardingFileOps::write(file, bytes.substr(0, bytes.size() / 2));
    }
    return platform::io_error(code_);
  }

 private:
  Step step_;
  std::string name_;
  int code_;
  bool writing_ = false, half_written_ = false;
};

class CleanupFaults : public ::testing::Test {
 protected:
  session::DataHome home() const { return {dir_.path() / "user", dir_.path() / "data"}; }
  fs::path session_dir(const std::string& id) const {
    return session::paths::session_dir(home(), id);
  }
  session::SessionRecord record(const std::string& id, SessionPhase phase) const {
    auto r = session::SessionRecord::create(id, schema::Manifest{}, dir_.path() / "vantorque");
    r.phase = phase;
    return r;
  }
  // What cleanup prints and returns.
  std::pair<std::string, Result<int>> run(platform::FileOps& files) {
    ::testing::internal::CaptureStdout();
    Result<int> code = cleanup(home(), CleanupOptions{}, files);
    return {::testing::internal::GetCapturedStdout(), std::move(code)};
  }

  testkit::TempDir dir_;
};

// A start cut short left its whole record under its temporary name: when it cannot be put in
// place, cleanup says so and fails instead of claiming there was nothing to do, and the next run
// restores it.
TEST_F(CleanupFaults, ARecordThatCannotBePutInPlaceIsSaidAndKept) {
  const std::string id = "ses_half1";
  fs::create_directories(session_dir(id));
  const fs::path temp = session_dir(id) / "state.json.tmp999999999-0";
  ASSERT_TRUE(record(id, SessionPhase::Claimed).save(temp).ok());
  FailingFiles refusing(FailingFiles::Step::kRename, "state.json", EACCES);
  auto [out, code] = run(refusing);
  ASSERT_TRUE(code.ok()) << code.error().to_string();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(out.rfind(id + ": could not restore the record that an interrupted start left: ", 0),
            0u)
      << out;
  EXPECT_EQ(out.find("Nothing to clean up"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(temp));

  auto [again, again_code] = run(platform::real_file_ops());
  EXPECT_EQ(again_code.value_or(-1), 0);
  EXPECT_NE(again.find(id + ": restored the record"), std::string::npos) << again;
  EXPECT_TRUE(session::SessionRecord::load(session_dir(id) / "state.json").ok());
}

// The disk fills while an aborted session is marked cleaned: the command fails with the error,
// and the record on disk is the whole old one.
TEST_F(CleanupFaults, AFullDiskWhileMarkingASessionCleanedLeavesItsRecordWhole) {
  const std::string id = "ses_full1";
  const fs::path state = session::paths::state_file(home(), id);
  ASSERT_TRUE(record(id, SessionPhase::Aborted).save(state).ok());
  FailingFiles full(FailingFiles::Step::kWrite, "state.json", ENOSPC);
  auto [out, code] = run(full);
  ASSERT_FALSE(code.ok());
  EXPECT_TRUE(platform::is_no_space(code.error())) << code.error().to_string();
  auto kept = session::SessionRecord::load(state);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_EQ(kept->phase, SessionPhase::Aborted);
  // Only the record is left in the session folder: no torn temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(session_dir(id)), fs::directory_iterator()), 1);
}

// A spool file of an ended session that cannot be removed is said, and the run fails.
TEST_F(CleanupFaults, ASpoolFileThatCannotGoIsSaid) {
  const std::string id = "ses_spooled1";
  ASSERT_TRUE(record(id, SessionPhase::Cleaned).save(session::paths::state_file(home(), id)).ok());
  const fs::path spool = session::paths::spool_file(home(), id);
  fs::create_directories(spool.parent_path());
  std::ofstream(spool) << "{}\n";
  FailingFiles refusing(FailingFiles::Step::kRemove, spool.filename().string(), EACCES);
  auto [out, code] = run(refusing);
  ASSERT_TRUE(code.ok()) << code.error().to_string();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(out.rfind("could not remove " + spool.string() + ": ", 0), 0u) << out;
  EXPECT_TRUE(fs::exists(spool));
}

}  // namespace
}  // namespace vq::cli::cmds::cleanup_test
