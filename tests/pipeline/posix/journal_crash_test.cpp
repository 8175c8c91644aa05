// A writer of the journal killed at random moments, as a crash would end it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "pipeline/journal_fixture.hpp"
#include "pipeline/journal.hpp"

namespace vq::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// A child appends in a loop and reports every durable seq on a pipe; it is killed at random
// moments. Every reopen must verify and keep at least what the child reported durable.
TEST(JournalCrash, KilledWriterNeverLosesDurableRecords) {
  TempDir tmp;
  fs::path dir = tmp.path() / "ses";
  std::mt19937 rng(12345);
  std::uint64_t reported = 0;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // On a busy machine a child may be killed before its first flush in every round of the
  // three seconds; go on until one has reported a durable record, so the check means something.
  auto last_chance = std::chrono::steady_clock::now() + 120s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline || rounds < 5 ||
         (reported == 0 && std::chrono::steady_clock::now() < last_chance)) {
    ++rounds;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto j = Journal::open(dir, JournalSync{8, 5ms});
      if (!j.ok()) ::_exit(3);
      std::mt19937 crng(static_cast<unsigned>(::getpid()));
      std::uint64_t last = j->durable()->seq();
      // Tell the parent the journal is open, so the kill lands among the appends.
      if (::write(fds[1], &last, sizeof last) != sizeof last) ::_exit(5);
      for (int i = 0;; ++i) {
        std::size_t pad = crng() % 32 == 0 ? 64 * 1024 + crng() % (64 * 1024) : crng() % 1024;
        auto a = j->append(testing::envelope(i, pad));
        if (!a.ok()) ::_exit(4);
        std::uint64_t d = j->durable()->seq();
        if (d != last) {
          last = d;
          if (::write(fds[1], &d, sizeof d) != sizeof d) ::_exit(5);
        }
      }
    }
    ::close(fds[1]);
    // Most rounds wait for the open; some kill the child wherever it is, open included.
    std::uint64_t d = 0;
    if (rng() % 4 != 0) {
      ASSERT_EQ(::read(fds[0], &d, sizeof d), static_cast<ssize_t>(sizeof d));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << WEXITSTATUS(status);
    while (::read(fds[0], &d, sizeof d) == sizeof d) reported = std::max(reported, d);
    ::close(fds[0]);

    auto j = Journal::open(dir, JournalSync{});
    ASSERT_TRUE(j.ok()) << "round " << rounds << ": " << j.error().to_string();
    EXPECT_GE(j->head().first, reported) << "round " << rounds;
    auto records = testing::records_from(*j, 0);
    ASSERT_TRUE(records.ok()) << records.error().to_string();
    ASSERT_EQ(records->size(), j->head().first);
  }
  EXPECT_GT(reported, 0u);
}

}  // namespace
}  // namespace vq::pipeline
