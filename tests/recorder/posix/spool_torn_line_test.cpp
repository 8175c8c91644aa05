#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include "recorder/fixture.hpp"
#include "recorder/intake/spool.hpp"
#include "session/delivery.hpp"

namespace vq::recorder {
namespace {

namespace fs = std::filesystem;

class SpoolTornLine : public testing::SessionFixture {};

// A hook's spool write cut short for want of room (a file-size limit stands in for a full
// disk: the write stops partway, the next one fails) is counted once: by the mark of its loss,
// not again as a line the drain cannot read.
TEST_F(SpoolTornLine, ALineCutShortOnAFullDiskIsCountedOnce) {
  session::SessionRecord r = make_record();
  r.observers.clear();
  save(r);
  const fs::path spool = session::paths::spool_file(home, id);
  ASSERT_TRUE(session::spool_line(home, id, hook(1).to_json()));
  const auto before = fs::file_size(spool);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(before + 40), static_cast<rlim_t>(before + 40)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    schema::Envelope big = hook(2);
    big.payload["text"] = std::string(4096, 'x');
    ::_exit(session::spool_line(home, id, big.to_json()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // not spooled
  ASSERT_TRUE(session::spool_line(home, id, hook(3).to_json()));

  {
    RecorderState state = open();
    drain_spool(state);
  }
  std::vector<int> numbers;
  for (const auto& e : journal()) {
    if (e.source == "shell") numbers.push_back(e.payload["n"].get<int>());
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 3}));
  const std::vector<std::string> disk = losses("disk");
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_NE(disk[0].find("at least 1 line(s)"), std::string::npos) << disk[0];
  EXPECT_EQ(losses("spool"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vq::recorder
