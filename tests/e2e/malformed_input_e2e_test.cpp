// Malformed input from outside, through the built executable: each reader answers with a clear
// error (or goes on past what it cannot read) within a bound of time and memory, and an address
// is never shown with its login.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "recorders.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/http_server.hpp"
#include "support/session_record.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Ran;

// A run that may not end by itself: killed after `limit`.
struct Bounded {
  Ran ran;
  bool ended = false;
  long peak_kib = 0;  // the process's peak resident memory
};

Bounded run_bounded(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const fs::path& in,
                    std::chrono::seconds limit) {
  testkit::TempDir tmp;
  const fs::path out = tmp.path() / "out", err = tmp.path() / "err";
  std::vector<std::string> words = {fs::absolute(e2e::vantorque_binary()).string()};
  words.insert(words.end(), args.begin(), args.end());
  const pid_t pid = e2e::spawn(words, e2e::env_entries(env), {.in = in, .out = out, .err = err});
  Bounded b;
  if (pid <= 0) return b;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
    if (r == pid) {
      b.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  b.ran.code = b.ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  b.ran.out = e2e::slurp(out);
  b.ran.err = e2e::slurp(err);
  b.peak_kib = usage.ru_maxrss;
  return b;
}

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + std::string(body);
}

class MalformedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_);
    fs::create_directories(data_);
    env_ = {{"HOME", user_.string()},           {"PATH", "/usr/bin:/bin"},
            {"VANTORQUE_HOME", data_.string()}, {"VANTORQUE_KEYRING", "file"},
            {"VANTORQUE_NO_BROWSER", "1"},      {"NO_COLOR", "1"}};
  }
  // A start that should have been refused may have left a recorder running.
  void TearDown() override { e2e::kill_recorders(session::DataHome::with_root(data_)); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    return p;
  }
  Bounded run(const std::vector<std::string>& args, std::chrono::seconds limit = 60s,
              const fs::path& in = "/dev/null") {
    return run_bounded(args, env_, in, limit);
  }

  testkit::TempDir dir_;
  fs::path user_ = dir_.path() / "user";
  fs::path data_ = dir_.path() / "data";
  std::map<std::string, std::string> env_;
};

// ---- addresses with a login

TEST_F(MalformedInput, AnAddressIsShownWithoutItsLoginByEveryCommand) {
  for (const std::string api :
       {"https://tok:secret@127.0.0.1:9", "https://tok:se/cret@127.0.0.1:9"}) {
    std::map<std::string, std::string> with_api = env_;
    with_api["VANTORQUE_API"] = api;
    const struct {
      const char* name;
      std::vector<std::string> args;
      std::map<std::string, std::string> env;
    } cases[] = {
        {"whoami --json --api", {"whoami", "--json", "--api", api}, env_},
        {"sessions list --json", {"sessions", "list", "--json"}, with_api},
        {"export --api", {"export", "ses_abcde", "--format", "ndjson", "--api", api}, env_},
    };
    for (const auto& c : cases) {
      Bounded b = run_bounded(c.args, c.env, "/dev/null", 60s);
      ASSERT_TRUE(b.ended) << c.name;
      const std::string shown = b.ran.out + b.ran.err;
      EXPECT_NE(b.ran.code, 0) << c.name;
      EXPECT_NE(shown.find("not logged in to https://127.0.0.1:9"), std::string::npos)
          << c.name << ": " << shown;
      EXPECT_EQ(shown.find("cret"), std::string::npos) << c.name << ": " << shown;
      EXPECT_EQ(shown.find("tok:"), std::string::npos) << c.name << ": " << shown;
    }
  }
}

// ---- backend answers beyond their cap

// Answers every request with a 200 that announces 2 GiB and then sends what it can, until the
// client hangs up.
class HugeAnnouncer {
 public:
  HugeAnnouncer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HugeAnnouncer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2147483648\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      const std::string piece(64 * 1024, ' ');
      for (std::uint64_t sent = 0; sent < (std::uint64_t{2} << 30) && !stop_;
           sent += piece.size()) {
        if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MalformedInput, AnAnswerOverItsCapIsRefusedWithBoundedMemory) {
  HugeAnnouncer announcer;
  std::uint64_t streamed = 0;
  testkit::HttpServer streamer([&](const testkit::HttpExchange&) {
    testkit::HttpReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    // A body with no length, far longer than any answer of the login side.
    reply.stream = [&streamed](std::string& chunk) {
      chunk.assign(256 * 1024, ' ');
      streamed += chunk.size();
      return streamed < (std::uint64_t{1} << 30);
    };
    return reply;
  });
  for (const std::string& api : {announcer.url(), streamer.url()}) {
    Bounded b = run({"whoami", "--json", "--api", api, "--token", "vqk_given_key_0123"});
    ASSERT_TRUE(b.ended) << api;
    EXPECT_NE(b.ran.code, 0) << api;
    EXPECT_NE((b.ran.out + b.ran.err).find("is larger than 1 MiB"), std::string::npos)
        << api << ": " << b.ran.out << b.ran.err;
    EXPECT_LT(b.peak_kib, 200 * 1024) << api;
    RecordProperty(api == announcer.url() ? "announced_peak_kib" : "streamed_peak_kib",
                   static_cast<int>(b.peak_kib));
  }
}

// ---- workspace.dir and time_limit, judged alike by the validator and by start

std::string manifest_with(const std::string& dir_toml, const std::string& limit = "90m") {
  return "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"local\"\n"
         "time_limit = \"" +
         limit + "\"\n[workspace]\ndir = " + dir_toml + "\n[workspace.source.none]\n";
}

TEST_F(MalformedInput, AManifestTheValidatorRefusesIsRefusedByStart) {
  const char* dirs[] = {
      R"("x\u0000y")", R"("x\u0001y")", R"("x\u0085y")", R"("con")",   R"("aux.txt")", R"("NuL")",
      R"("COM1")",     R"("lpt9.log")", R"("prn ")",     R"("task.")", R"("task ")",   R"(" ")",
      R"(".")",        R"("./x")",      R"("a/../b")",   R"("a:b")",   R"("a|b")",     R"("a*b")",
      R"("C:\\x")",    R"("\\x")",      R"("a\\con")",
  };
  fs::create_directories(dir_.path() / "work");
  int n = 0;
  for (const char* dir : dirs) {
    const fs::path file = write("m" + std::to_string(n++) + ".toml", manifest_with(dir));
    Bounded validated = run({"dev", "manifest", "validate", file.string()});
    EXPECT_EQ(validated.ran.code, 1) << dir << validated.ran.out << validated.ran.err;
    EXPECT_NE(validated.ran.out.find(" must be a plain relative directory name"), std::string::npos)
        << dir << validated.ran.out;
    Bounded started =
        run({"start", file.string(), "--yes", "--dir", (dir_.path() / "work").string()});
    EXPECT_EQ(started.ran.code, 1) << dir << started.ran.out << started.ran.err;
    EXPECT_NE(started.ran.err.find(" must be a plain relative directory name"), std::string::npos)
        << dir << started.ran.err;
  }
  EXPECT_TRUE(fs::is_empty(dir_.path() / "work"));
  for (const char* good : {R"("task")", R"("a/b")", R"("a/./b")", R"("con-task")", R"("aux1")"}) {
    const fs::path file = write("good.toml", manifest_with(good));
    Bounded validated = run({"dev", "manifest", "validate", file.string()});
    EXPECT_EQ(validated.ran.code, 0) << good << validated.ran.out;
  }
}

TEST_F(MalformedInput, ATimeLimitOverThirtyDaysIsRefusedWhereItIsRead) {
  const fs::path huge = write("huge.toml", manifest_with(R"("task")", "18446744073709551615s"));
  Bounded validated = run({"dev", "manifest", "validate", huge.string()});
  EXPECT_EQ(validated.ran.code, 1);
  EXPECT_NE(
      validated.ran.out.find("time_limit: time limit 18446744073709551615s is longer than 30 days"),
      std::string::npos)
      << validated.ran.out;
  Bounded started = run({"start", huge.string(), "--yes", "--dir", dir_.path().string()});
  EXPECT_EQ(started.ran.code, 1);
  EXPECT_NE(started.ran.err.find("is longer than 30 days"), std::string::npos) << started.ran.err;

  const fs::path month = write("month.toml", manifest_with(R"("task")", "720h"));
  EXPECT_EQ(run({"dev", "manifest", "validate", month.string()}).ran.code, 0);
  const fs::path more = write("more.toml", manifest_with(R"("task")", "720h1s"));
  EXPECT_EQ(run({"dev", "manifest", "validate", more.string()}).ran.code, 1);
}

TEST_F(MalformedInput, AManifestFileIsReadWithinABound) {
  const fs::path zeros = dir_.path() / "zeros.toml";
  fs::create_symlink("/dev/zero", zeros);
  const fs::path huge = write("huge.toml", manifest_with(R"("task")"));
  fs::resize_file(huge, std::uint64_t{2} << 30);  // sparse: costs the disk nothing
  fs::create_directories(dir_.path() / "work");
  for (const fs::path& file : {zeros, huge}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"dev", "manifest", "validate", file.string()},
             {"start", file.string(), "--yes", "--dir", (dir_.path() / "work").string()}}) {
      SCOPED_TRACE(args[0] + " " + file.filename().string());
      Bounded b = run(args);
      ASSERT_TRUE(b.ended);
      EXPECT_EQ(b.ran.code, 1);
      EXPECT_NE((b.ran.out + b.ran.err)
                    .find("read " + file.string() + "\n  caused by: larger than 1 MiB"),
                std::string::npos)
          << b.ran.out << b.ran.err;
      EXPECT_LT(b.peak_kib, 64 * 1024);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_.path() / "work"));

  // A pipe the user made, as "<(...)" gives one, is still read.
  const fs::path piped = fifo(dir_.path() / "piped.toml");
  std::thread writer([&] { std::ofstream(piped, std::ios::binary) << manifest_with(R"("task")"); });
  Bounded validated = run({"dev", "manifest", "validate", piped.string()});
  writer.join();
  EXPECT_EQ(validated.ran.code, 0) << validated.ran.out << validated.ran.err;
}

// A read refused at its cap holds no more than the cap: a file:// archive past it is refused
// before a byte of it is held.
TEST_F(MalformedInput, AFileArchivePastItsCapIsRefusedWithinTheCapsMemory) {
  const fs::path archive = dir_.path() / "huge.tgz";
  std::ofstream(archive, std::ios::binary) << "x";
  fs::resize_file(archive, (std::uint64_t{512} << 20) + 1);  // sparse: costs the disk nothing
  const fs::path manifest = write("m.toml",
                                  "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = "
                                  "\"local\"\ntime_limit = \"30m\"\n[workspace]\ndir = \"task\"\n"
                                  "[workspace.source.archive]\nurl = \"file://" +
                                      archive.string() + "\"\n");
  fs::create_directories(dir_.path() / "work");
  Bounded b = run({"start", manifest.string(), "--yes", "--dir", (dir_.path() / "work").string()});
  ASSERT_TRUE(b.ended);
  EXPECT_EQ(b.ran.code, 1);
  EXPECT_NE(b.ran.err.find("larger than 512 MiB"), std::string::npos) << b.ran.out << b.ran.err;
  EXPECT_LT(b.peak_kib, 128 * 1024);
}

TEST_F(MalformedInput, AnInviteListIsReadWithinABound) {
  const fs::path zeros = dir_.path() / "zeros.csv";
  fs::create_symlink("/dev/zero", zeros);
  const std::vector<std::string> invite = {
      "invite", "--assessment", "asm_x", "--token", "vqk_abc1", "--api", "http://127.0.0.1:9"};
  struct Case {
    std::string csv, in, error;
  };
  for (const Case& c : {Case{zeros.string(), "/dev/null", "read " + zeros.string()},
                        Case{"-", "/dev/zero", "read stdin"}}) {
    std::vector<std::string> args = invite;
    args.insert(args.end(), {"--csv", c.csv});
    Bounded b = run(args, 60s, c.in);
    ASSERT_TRUE(b.ended) << c.csv;
    EXPECT_EQ(b.ran.code, 2) << c.csv;
    EXPECT_NE(b.ran.err.find(c.error + ": larger than 16 MiB"), std::string::npos) << b.ran.err;
    EXPECT_LT(b.peak_kib, 64 * 1024) << c.csv;
  }
}

// ---- native-messaging frames

TEST_F(MalformedInput, ABadNativeMessageIsSkippedAndTheNextAnswered) {
  const std::string status = frame(R"({"type":"status"})");
  const std::string reply = frame(R"({"active":false,"type":"status"})");
  const std::string bad[] = {
      frame(""),
      frame("{not json"),
      frame("{\"type\":\"st\xff\xfe\"}"),
      frame(std::string(1000, '[') + std::string(1000, ']')),
  };
  std::string input;
  for (const std::string& b : bad) input += b + status;
  const fs::path in = write("frames", input);
  Bounded b = run({"native-host"}, 60s, in);
  ASSERT_TRUE(b.ended);
  EXPECT_EQ(b.ran.code, 0) << b.ran.err;
  std::string replies;
  for (std::size_t i = 0; i < std::size(bad); ++i) replies += reply;
  EXPECT_EQ(b.ran.out, replies);
  const auto lines = e2e::lines_of(b.ran.err);
  ASSERT_EQ(lines.size(), std::size(bad)) << b.ran.err;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("vantorque native-host: message skipped: ")) << line;
  }
  // A stream cut inside a frame still ends the host, with an error.
  const fs::path cut = write("cut", status + std::string("\x10\x00\x00\x00{\"ty", 8));
  Bounded ended = run({"native-host"}, 60s, cut);
  EXPECT_EQ(ended.ran.code, 1);
  EXPECT_EQ(ended.ran.out, reply);
}

// ---- special files where the program reads its own

TEST_F(MalformedInput, AFifoWhereAFileShouldBeIsAnErrorNotAWait) {
  fifo(data_ / "current");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"inspect"}, {"doctor", "--offline"}}) {
    Bounded b = run(args);
    EXPECT_TRUE(b.ended) << args[0] << " waited on the FIFO";
    if (args[0] != "doctor") {
      EXPECT_NE(b.ran.code, 0) << args[0];
    }
  }

  const fs::path bundle = fifo(dir_.path() / "bundle.tar.gz");
  Bounded replayed = run({"replay", bundle.string()});
  ASSERT_TRUE(replayed.ended) << "replay waited on the FIFO";
  EXPECT_NE(replayed.ran.code, 0);
  EXPECT_NE(replayed.ran.err.find("a FIFO, not a regular file"), std::string::npos)
      << replayed.ran.err;

  fifo(user_ / ".vantorque" / "active-browser.json");
  const fs::path in = write("status", frame(R"({"type":"status"})"));
  Bounded host = run({"native-host"}, 60s, in);
  ASSERT_TRUE(host.ended) << "native-host waited on the pointer FIFO";
  EXPECT_EQ(host.ran.code, 0) << host.ran.err;
  EXPECT_EQ(host.ran.out, frame(R"({"active":false,"type":"status"})"));
}

// A session's own files that cannot be read: each is an error naming the file, read within a
// bound, and never taken for no session at all.
TEST_F(MalformedInput, ASessionRecordThatCannotBeReadIsNamedNotTakenForNoSession) {
  const std::string id = "ses_unread";
  const session::DataHome home = session::DataHome::with_root(data_);
  const fs::path state = session::paths::state_file(home, id);
  fs::create_directories(state.parent_path());
  ASSERT_TRUE(session::paths::set_current(home, id).ok());
  struct Case {
    std::string name, cause;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO", "a FIFO, not a regular file", [&] { fifo(state); }},
      // The program's own record is never read through a link, whatever it leads to.
      {"a link to /dev/zero", "Too many levels of symbolic links",
       [&] { fs::create_symlink("/dev/zero", state); }},
      {"2 GiB", "larger than 16 MiB",
       [&] {
         std::ofstream(state) << "{";
         fs::resize_file(state, std::uint64_t{2} << 30);
       }},
  };
  for (const Case& c : cases) {
    fs::remove(state);
    c.make();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"status", "--session", id}, {"submit"}, {"abort", "--yes"}}) {
      SCOPED_TRACE(c.name + ": " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
      Bounded b = run(args);
      ASSERT_TRUE(b.ended);
      EXPECT_EQ(b.ran.code, 1) << b.ran.out << b.ran.err;
      EXPECT_NE(b.ran.err.find("the session record " + state.string() + " cannot be read"),
                std::string::npos)
          << b.ran.err;
      EXPECT_NE(b.ran.err.find("caused by: " + c.cause), std::string::npos) << b.ran.err;
      EXPECT_EQ(b.ran.err.find("no active session"), std::string::npos) << b.ran.err;
      EXPECT_LT(b.peak_kib, 64 * 1024);
    }
  }

  // A status file grown huge leaves the recorder's figures out, and says so.
  fs::remove(state);
  session::SessionRecord record =
      session::SessionRecord::create(id, schema::Manifest{}, e2e::vantorque_binary());
  ASSERT_TRUE(testkit::walk_phases(record, session::SessionPhase::Recording));
  ASSERT_TRUE(record.save(state).ok());
  const fs::path status = state.parent_path() / "status.json";
  std::ofstream(status) << "{";
  fs::resize_file(status, std::uint64_t{2} << 30);
  Bounded shown = run({"status", "--json"});
  ASSERT_TRUE(shown.ended);
  EXPECT_EQ(shown.ran.code, 0) << shown.ran.err;
  EXPECT_NE(shown.ran.out.find("\"phase\": \"recording\""), std::string::npos) << shown.ran.out;
  EXPECT_NE(shown.ran.err.find("warning: read " + status.string() + ": larger than 16 MiB"),
            std::string::npos)
      << shown.ran.err;
  EXPECT_LT(shown.peak_kib, 64 * 1024);
}

// ---- the hook's standard input

class HookInput : public MalformedInput {
 protected:
  std::string spooled() { return e2e::slurp(data_ / "spool" / "ses_abcde.ndjson"); }
  std::vector<std::string> hook_args() {
    return {"hook", "claude-code", "--session", "ses_abcde", "--home", data_.string()};
  }
};

TEST_F(HookInput, AnInputLeftOpenWithoutABytePassesTheIdleBound) {
  const fs::path pipe = fifo(dir_.path() / "stdin");
  // Held open for writing and never written: the hook sees neither a byte nor an end.
  const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  Bounded b = run(hook_args(), 100s, pipe);
  ::close(writer);
  EXPECT_TRUE(b.ended) << "the hook waited past its idle bound";
  EXPECT_EQ(b.ran.code, 0);
  EXPECT_EQ(b.ran.out + b.ran.err, "");
  EXPECT_EQ(spooled(), "");
}

TEST_F(HookInput, ASlowSteadyWriterIsNotCutOff) {
  const fs::path pipe = fifo(dir_.path() / "stdin");
  const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Longer in all than the idle bound, never silent for long.
  std::thread feed([writer] {
    const std::string pieces[] = {
        "{\"hook_event_name\":", "\"Stop\",", "\"a\":", "\"", "b", "c", "d", "\"}"};
    for (const std::string& piece : pieces) {
      std::this_thread::sleep_for(2s);
      (void)::write(writer, piece.data(), piece.size());
    }
    ::close(writer);
  });
  Bounded b = run(hook_args(), 100s, pipe);
  feed.join();
  ASSERT_TRUE(b.ended);
  EXPECT_EQ(b.ran.code, 0);
  EXPECT_NE(spooled().find(R"("payload":{"a":"bcd","hook_event_name":"Stop"})"), std::string::npos)
      << spooled();
}

}  // namespace
}  // namespace vq
