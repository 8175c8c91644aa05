// Files of the program's own, and the AI tools' settings, that cannot be read as they should: one
// grown huge is refused past its cap within a fixed memory bound and named, and a FIFO, folder or
// link in a file's place is named with what to do; where the program can go on without that file
// (a lock file, a file of set-aside lines) it moves it aside, goes on and says so in the
// recording.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "local_home.hpp"
#include "session/paths.hpp"
#include "support/fake_agent.hpp"

namespace vq {
namespace unreadable_files_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Ran;

// Far below what holding a 2 GiB file takes, far above what the commands need.
constexpr double kBoundMiB = 200;
constexpr std::uint64_t kTwoGiB = std::uint64_t{2} << 30;

// A workspace folder used as it is, with Claude Code's hooks armed in it.
const std::string kManifest =
    "schema = 1\nsession = \"unreadable\"\nvertical = \"coding\"\nprofile = \"local\"\n"
    "time_limit = \"90m\"\nbrief = \"Count words.\"\n"
    "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
    "[[observer]]\nid = \"claude-code\"\n";

struct Measured {
  Ran ran;
  double peak_mib = 0;
};

// Makes `path` 2 GiB long without writing it (what it held stays at its start), so the test
// costs no disk.
void grow_sparse(const fs::path& path) {
  if (!fs::exists(path)) std::ofstream(path) << "";
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kTwoGiB)), 0) << path;
}

// The program's output with its line wrapping undone: every run of white space one blank.
std::string flat(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const bool blank = ch == ' ' || ch == '\n' || ch == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : ch);
  }
  return out;
}

// The gunzipped bytes of a bundle: its tar, whose entries' text can be searched.
std::string unpacked(const fs::path& bundle) {
  std::string out;
  if (FILE* p = ::popen(("gzip -dc '" + bundle.string() + "'").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class UnreadableFilesE2e : public e2e::LocalHomeE2e {
 protected:
  void SetUp() override {
    LocalHomeE2e::SetUp();
    bin_ = testkit::install_fake_agents(dir_.path() / "bin");
    env_["PATH"] = bin_.string() + ":/usr/bin:/bin";
    manifest_ = dir_.path() / "m.toml";
    std::ofstream(manifest_) << kManifest;
  }

  // A started session's id; the recorder runs.
  std::string start() {
    Ran first = run({"start", manifest_.string(), "--yes", "--dir", work_.string()});
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    return current();
  }
  fs::path session_dir(const std::string& id) const {
    return session::paths::session_dir(home(), id);
  }

  // Runs the program and measures the peak resident memory of its process.
  Measured measured(const std::vector<std::string>& args) {
    testkit::TempDir tmp;
    const fs::path in = tmp.path() / "in", out = tmp.path() / "out", err = tmp.path() / "err";
    std::ofstream(in) << "";
    std::vector<std::string> words = {fs::absolute(e2e::vantorque_binary()).string()};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = e2e::spawn(words, e2e::env_entries(env_), {.in = in, .out = out, .err = err});
    Measured m;
    if (pid <= 0) return m;
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    m.ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m.ran.out = e2e::slurp(out);
    m.ran.err = e2e::slurp(err);
    m.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return m;
  }

  fs::path bin_;
  fs::path manifest_;
};

// A file of the data home grown to 2 GiB is refused past its cap and named, in bounded memory.
TEST_F(UnreadableFilesE2e, AHugeFileOfTheDataHomeIsANamedErrorInBoundedMemory) {
  struct Case {
    std::string file;  // in the data home
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"config.toml", {"whoami"}, "larger than 1 MiB"},
      {"config.toml", {"doctor", "--offline"}, "larger than 1 MiB"},
      {"current", {"status"}, "larger than 64 KiB"},
  };
  fs::create_directories(data_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.args[0]);
    const fs::path file = data_ / c.file;
    grow_sparse(file);
    Measured m = measured(c.args);
    fs::remove(file);
    const std::string said = flat(m.ran.out + m.ran.err);
    EXPECT_NE(m.ran.code, 0) << said;
    EXPECT_NE(said.find((data_ / c.file).string()), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_LT(m.peak_mib, kBoundMiB);
  }
}

// install.json grown huge is named by `status`, within the bound.
TEST_F(UnreadableFilesE2e, AHugeInstallFileIsNamedByStatus) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  const fs::path file = session_dir(id) / "install.json";
  const auto size = fs::file_size(file);
  grow_sparse(file);
  Measured m = measured({"status"});
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
  const std::string said = flat(m.ran.out + m.ran.err);
  EXPECT_EQ(m.ran.code, 0) << said;
  EXPECT_NE(said.find(file.string() + ": larger than 64 MiB"), std::string::npos) << said;
  EXPECT_LT(m.peak_mib, kBoundMiB);
}

// A huge daemon.pid (the recorder answers) and a huge settings file of the AI tool (the finish
// runs in `submit` itself) leave `submit` bounded: the session is submitted, and what could not
// be undone is named.
TEST_F(UnreadableFilesE2e, AHugeFileAtTheFinishLeavesSubmitBoundedAndFinishing) {
  struct Case {
    std::string name;
    bool in_workspace;  // else in the session folder
    std::string file;
    bool recorder_runs;  // else the finish runs in `submit`
    std::string says;    // in the answer, when anything
  };
  const std::vector<Case> cases = {
      {"daemon.pid", false, "daemon.pid", true, ""},
      {"the settings file", true, ".claude/settings.local.json", false, "larger than 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    if (!c.recorder_runs) e2e::kill_recorders(home());
    const fs::path file = c.in_workspace ? work_ / "task" / c.file : session_dir(id) / c.file;
    ASSERT_TRUE(fs::exists(file)) << file;
    grow_sparse(file);
    Measured m = measured({"submit"});
    fs::remove(file);
    const std::string said = flat(m.ran.out + m.ran.err);
    EXPECT_EQ(m.ran.code, 0) << said;
    EXPECT_NE(said.find(" submitted."), std::string::npos) << said;
    if (!c.says.empty()) {
      EXPECT_NE(said.find(file.string()), std::string::npos) << said;
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    EXPECT_LT(m.peak_mib, kBoundMiB);
    e2e::kill_recorders(home());
  }
}

enum class Plant { kFifo, kFolder, kLink };

void plant(const fs::path& path, Plant what, const fs::path& outside) {
  std::error_code ec;
  fs::remove(path, ec);
  switch (what) {
    case Plant::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Plant::kFolder:
      fs::create_directories(path);
      break;
    case Plant::kLink:
      fs::create_symlink(outside, path);
      break;
  }
}

// A FIFO, folder or link at `current` is named with what to do, never "no active session".
TEST_F(UnreadableFilesE2e, AnUnreadableCurrentPointerIsNamed) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  const fs::path pointer = data_ / "current";
  const fs::path outside = dir_.path() / "outside-current";
  std::ofstream(outside) << id;
  for (Plant what : {Plant::kFifo, Plant::kFolder, Plant::kLink}) {
    plant(pointer, what, outside);
    for (const char* command : {"status", "start"}) {
      SCOPED_TRACE(std::string(command) + " " + std::to_string(static_cast<int>(what)));
      Ran r = e2e::run_program(
          {"/usr/bin/timeout", "60", fs::absolute(e2e::vantorque_binary()).string(), command},
          env_);
      const std::string said = flat(r.out + r.err);
      EXPECT_NE(r.code, 0) << said;
      EXPECT_EQ(said.find("no active session"), std::string::npos) << said;
      EXPECT_NE(said.find(pointer.string()), std::string::npos) << said;
      EXPECT_NE(said.find("move it aside"), std::string::npos) << said;
    }
  }
}

// A FIFO, folder or link where the finish keeps a file it can go on without is moved aside: the
// submit finishes, its answer and the recording say so, and what stood there is kept.
TEST_F(UnreadableFilesE2e, ASpecialFileTheFinishCanDoWithoutIsMovedAsideAndSaid) {
  struct Case {
    std::string file;  // in the session folder
    Plant what;
    bool recorder_runs;  // else the finish runs in `submit`, which opens the journal
    bool in_answer;      // the answer says it too (the journal's open says it only in the log)
  };
  const std::vector<Case> cases = {
      {"journal.damaged", Plant::kFifo, true, true},
      {"intake.damaged", Plant::kFolder, true, true},
      {"finish.lock", Plant::kLink, true, true},
      {"finish.lock", Plant::kFolder, false, true},
      {"journal.damaged.pending", Plant::kFolder, false, false},
      {"journal.damaged.pending", Plant::kFifo, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(static_cast<int>(c.what)));
    const std::string id = start();
    ASSERT_FALSE(id.empty());
    const fs::path sdir = session_dir(id);
    if (!c.recorder_runs) e2e::kill_recorders(home());
    const fs::path outside = dir_.path() / ("outside-" + c.file);
    std::ofstream(outside) << "outside\n";
    plant(sdir / c.file, c.what, outside);
    Ran r = e2e::run_program(
        {"/usr/bin/timeout", "120", fs::absolute(e2e::vantorque_binary()).string(), "submit"},
        env_);
    const std::string said = flat(r.out + r.err);
    EXPECT_EQ(r.code, 0) << said;
    const std::string moved = c.file + " was ";
    if (c.in_answer) {
      EXPECT_NE(said.find(moved), std::string::npos) << said;
      EXPECT_NE(said.find("moved aside to " + (sdir / c.file).string() + ".aside-1"),
                std::string::npos)
          << said;
    }
    EXPECT_NE(unpacked(sdir / "bundle.tar.gz").find(moved), std::string::npos)
        << "the recording says nothing of it";
    EXPECT_TRUE(fs::exists(fs::symlink_status(sdir / (c.file + ".aside-1"))));
    EXPECT_EQ(e2e::slurp(outside), "outside\n");
    e2e::kill_recorders(home());
  }
}

}  // namespace
}  // namespace unreadable_files_e2e_test
}  // namespace vq
