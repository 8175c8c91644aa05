// The session pipe as a Unix socket: where it lives, who may reach it, and peers that are not
// the transport's own server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "ipc/transport.hpp"
#include "ipc/transport_support.hpp"
#include "platform/files.hpp"
#include "support/modes.hpp"
#include "support/temp_dir.hpp"

namespace vq::ipc {
namespace transport_socket_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;
using testkit::TempDir;

// A listening socket that is never served by an accept loop of ours.
int raw_listener(const Endpoint& endpoint, int backlog) {
  fs::create_directories(fs::path(endpoint.path).parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

TEST(Transport, TheSocketAndItsFolderArePrivate) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_one");
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(ep.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EndpointPath, SocketInTheRunFolderMadeAbsolute) {
  EXPECT_EQ(endpoint_path("/h/run", "ses_a.b").path, "/h/run/vantorque-ses_ab.sock");
  EXPECT_EQ(endpoint_path("/h/run", "...").path, "/h/run/vantorque-.sock");
  Endpoint rel = endpoint_path("rel/run", "ses_x");
  EXPECT_TRUE(fs::path(rel.path).is_absolute());
  EXPECT_EQ(rel.path, (fs::current_path() / "rel/run/vantorque-ses_x.sock").string());
  // Ids that agree in their first 24 kept characters share an endpoint.
  EXPECT_EQ(endpoint_path("/h/run", "ses_0123456789abcdefghijXX"),
            endpoint_path("/h/run", "ses_0123456789abcdefghijYY"));
}

TEST(EndpointPath, TooLongForASocketUsesAShortHashedStandIn) {
  const fs::path long_dir = "/h/" + std::string(120, 'd') + "/run";
  Endpoint a = endpoint_path(long_dir, "ses_a", "/fallback");
  EXPECT_LE(a.path.size(), kMaxSocketPath);
  EXPECT_EQ(fs::path(a.path).parent_path(), "/fallback");
  EXPECT_EQ(a, endpoint_path(long_dir, "ses_a", "/fallback"));
  EXPECT_NE(a, endpoint_path(long_dir, "ses_b", "/fallback"));
  EXPECT_NE(a, endpoint_path("/h/" + std::string(121, 'd') + "/run", "ses_a", "/fallback"));
  // Without a server's note nobody serves the session: the long path, which no client reaches.
  EXPECT_EQ(endpoint_path(long_dir, "ses_a").path, (long_dir / "vantorque-ses_a.sock").string());
}

// The stand-in's folder a server chooses, and that every other process then finds through the
// note: the runtime folder when it is the user's alone, else a folder made fresh; a noted
// folder is kept while it stays private, and given up once it is not.
TEST(EndpointPath, AServerChoosesAPrivateFolderAndNotesIt) {
  TempDir tmp;
  const fs::path runtime = testkit::folder_with(tmp.path() / "runtime", fs::perms::owner_all);
  const fs::path open_runtime = testkit::folder_with(tmp.path() / "open-runtime", fs::perms::all);
  auto env_with = [](std::optional<fs::path> dir) -> platform::EnvLookup {
    return [dir](const char* name) -> std::optional<std::string> {
      if (dir && std::string_view(name) == "XDG_RUNTIME_DIR") return dir->string();
      return std::nullopt;
    };
  };
  struct Case {
    std::string name;
    std::optional<fs::path> runtime;
    std::optional<fs::path> folder;  // none: a fresh one in the temporary folder
  };
  const Case cases[] = {
      {"no runtime folder", std::nullopt, std::nullopt},
      {"a private runtime folder", runtime, runtime / "vantorque"},
      {"a runtime folder others may write to", open_runtime, std::nullopt},
      {"a relative runtime folder", fs::path("run"), std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = tmp.path() / std::string(110, 'l') / std::to_string(n++);
    auto served = serving_endpoint(run, "ses_x", env_with(c.runtime));
    ASSERT_TRUE(served) << served.error().to_string();
    const fs::path folder = fs::path(served->path).parent_path();
    EXPECT_LE(served->path.size(), kMaxSocketPath);
    if (c.folder) {
      EXPECT_EQ(folder, *c.folder);
    } else {
      EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
      EXPECT_TRUE(folder.filename().string().starts_with("vantorque-")) << folder;
      EXPECT_NE(folder.filename(), "vantorque-" + std::to_string(::geteuid()));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Every client finds it; a second server keeps it.
    EXPECT_EQ(endpoint_path(run, "ses_x"), *served);
    EXPECT_EQ(serving_endpoint(run, "ses_x", env_with(c.runtime)).value_or(Endpoint{}), *served);
    // Opened to others since, it is left for a fresh one.
    ::chmod(folder.c_str(), 0777);
    auto again = serving_endpoint(run, "ses_x", env_with(std::nullopt));
    ASSERT_TRUE(again);
    EXPECT_NE(fs::path(again->path).parent_path(), folder);
    EXPECT_EQ(endpoint_path(run, "ses_x"), *again);
    if (!c.folder) fs::remove_all(folder);
    fs::remove_all(fs::path(again->path).parent_path());
  }
}

// A note changed to name a folder that is not the user's alone is never followed by a client:
// whoever else controls that folder could have put a socket of their own there.
TEST(EndpointPath, AClientIgnoresANotedFolderThatIsNotTheUsersAlone) {
  TempDir tmp;
  const fs::path run = tmp.path() / std::string(110, 'l');
  fs::create_directories(run);
  const std::string unreachable = (run / "vantorque-ses_x.sock").string();
  struct Case {
    std::string name;
    unsigned mode;
    bool theirs;
    bool followed;
  };
  const Case cases[] = {
      {"a private folder of ours", 0700, false, true},
      {"a folder of ours others may write to", 0777, false, false},
      {"a folder of ours others may read", 0755, false, false},
      {"another user's folder", 0700, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.theirs && ::geteuid() != 0) continue;
    const fs::path folder = tmp.path() / ("f" + std::to_string(n++));
    fs::create_directories(folder);
    ::chmod(folder.c_str(), c.mode);
    if (c.theirs) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    std::ofstream(fallback_note(run, "ses_x")) << folder.string();
    const std::string found = endpoint_path(run, "ses_x").path;
    EXPECT_EQ(found, c.followed ? endpoint_path(run, "ses_x", folder).path : unreachable);
  }
}

// A note grown huge is read no further than its cap: a client takes it for no note, a server
// notes a folder afresh, and the clean-up names it; the memory stays far below its size.
TEST(EndpointPath, AHugeNoteIsNeverHeldWhole) {
  // The process's peak so far: what this test adds to it is what counts.
  struct rusage before {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  TempDir tmp;
  const fs::path run = tmp.path() / std::string(110, 'l');
  fs::create_directories(run);
  const fs::path folder = tmp.path() / "private";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path note = fallback_note(run, "ses_x");
  std::ofstream(note) << folder.string();
  ASSERT_EQ(::truncate(note.c_str(), off_t{2} << 30), 0);  // sparse: no disk taken

  EXPECT_EQ(endpoint_path(run, "ses_x").path, (run / "vantorque-ses_x.sock").string());
  auto removed = remove_fallback_folder(run, "ses_x");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().to_string().find(note.string()), std::string::npos);
  EXPECT_NE(removed.error().to_string().find("larger than 64 KiB"), std::string::npos);
  auto served = serving_endpoint(
      run, "ses_x", [](const char*) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_LT(fs::file_size(note), 4096u);
  fs::remove_all(fs::path(served->path).parent_path());

  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  EXPECT_LT((usage.ru_maxrss - before.ru_maxrss) / 1024, 200) << "MiB added to the peak";
}

TEST(Transport, StaleSocketIsReplacedOnlyUnderTheLock) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_stale");
  ::close(raw_listener(ep, 1));  // a server that died without cleaning up
  ASSERT_TRUE(fs::exists(ep.path));

  // No one behind the socket: clients fail at once and do not wait for the deadline.
  auto start = Clock::now();
  Result<void> sent = send_line(ep, "x", 60s);
  EXPECT_EQ(error_code_of(sent), ECONNREFUSED);
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_FALSE(is_listening(ep));

  {
    // Someone else holds the lock: the socket is theirs to manage, not ours.
    auto held = platform::FileLock::try_acquire(lock_path(ep));
    ASSERT_TRUE(held && *held);
    auto refused = serve(ep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(platform::io_error_code(refused.error()), EADDRINUSE);
    EXPECT_TRUE(fs::exists(ep.path));
  }
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  ASSERT_TRUE(send_line(ep, "fresh", 250ms));
  EXPECT_EQ(next_line(*server), "fresh");
}

TEST(Transport, LongPathFallbackServesAndIsPrivate) {
  TempDir tmp;
  const fs::path long_run = tmp.path() / std::string(100, 'l') / "run";
  Endpoint ep = endpoint_path(long_run, "ses_long", tmp.path() / "short");
  ASSERT_LE(ep.path.size(), kMaxSocketPath);
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  ASSERT_TRUE(send_line(ep, "via the stand-in", 250ms));
  EXPECT_EQ(next_line(*server), "via the stand-in");
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(ep.path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Transport, FallbackFolderOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / std::string(110, 'l'), "ses_x", tmp.path() / "theirs");
  fs::path dir = fs::path(ep.path).parent_path();
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto server = serve(ep);
  ASSERT_FALSE(server);
  EXPECT_EQ(platform::io_error_code(server.error()), EACCES);
  // It says whose it is, and no advice about write rights comes with it.
  const std::string text = server.error().to_string();
  EXPECT_NE(text.find(dir.string() + " belongs to user nobody, not to you"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Permission denied"), std::string::npos) << text;
}

TEST(Transport, BusyEndpointIsRetriedUntilTheDeadline) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_busy");
  int listener = raw_listener(ep, 0);
  // Fill the backlog: the first connection is queued and never accepted.
  auto filler = send_line(ep, "queued", 250ms);
  ASSERT_TRUE(filler) << filler.error().to_string();
  EXPECT_TRUE(is_listening(ep));
  auto start = Clock::now();
  Result<void> sent = send_line(ep, "x", 250ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(error_code_of(sent), EAGAIN);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2500ms);
  ::close(listener);
}

TEST(Transport, AReaderThatNeverReadsCannotHoldTheSenderPastTheDeadline) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_hung");
  int listener = raw_listener(ep, 8);
  std::thread acceptor([&] { ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  const std::string big(8 << 20, 'z');  // far more than the socket buffers hold
  auto start = Clock::now();
  Result<void> sent = send_line(ep, big, 250ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(error_code_of(sent), ETIMEDOUT);
  EXPECT_LT(took, 2500ms);
  acceptor.join();
  ::close(listener);
}

// What a peer that never reads lets a sender queue on one connection, in bytes.
std::size_t queue_capacity(const Endpoint& endpoint, int listener) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string big(8 << 20, 'c');
  std::size_t total = 0;
  for (ssize_t n; (n = ::send(fd, big.data(), big.size(), MSG_NOSIGNAL)) > 0;) total += n;
  ::close(fd);
  ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  return total;
}

TEST(Transport, ASendCutByTheDeadlineNeverLeavesTheWholeMessage) {
  // A sender that gives up spools its line; were the server left holding the whole message but
  // its line feed, it would deliver that piece at the close and the line would arrive twice.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_cut");
  int listener = raw_listener(ep, 8);
  const std::size_t cap = queue_capacity(ep, listener);
  ASSERT_GT(cap, 4u);
  // Around the size where everything but the line feed fits into what the peer queues.
  for (std::size_t size = cap - 3; size <= cap + 2; ++size) {
    const std::string message(size, 'm');
    Result<void> sent = send_line(ep, message, 50ms);
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(conn);
    if (sent) {
      EXPECT_EQ(got, message + "\n") << size;
    } else {
      EXPECT_EQ(error_code_of(sent), ETIMEDOUT) << size;
      EXPECT_LT(got.size(), message.size()) << "size " << size << ": the peer got it all";
    }
  }
  ::close(listener);
}

// Runs `body` in a child process as the user "nobody"; returns its exit status.
template <class F>
int as_nobody(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(Transport, PeersOfAnotherUserAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_peer");
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  // Open the way on purpose, so only the peer check stands between them.
  ASSERT_EQ(::chmod((tmp.path() / "run").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(ep.path.c_str(), 0777), 0);
  // This process has checked a peer before its child drops its rights: the child checks
  // against the user it has become.
  ASSERT_TRUE(send_line(ep, "before", 250ms));
  EXPECT_EQ(next_line(*server), "before");
  EXPECT_EQ(as_nobody([&] { return send_line(ep, "from nobody", 250ms) ? 0 : 1; }), 1)
      << "the client sees a server of another user and refuses to send";
  // Written past our client's check, the line still reaches no one.
  EXPECT_EQ(as_nobody([&] {
              int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
              sockaddr_un addr{};
              addr.sun_family = AF_UNIX;
              std::strncpy(addr.sun_path, ep.path.c_str(), sizeof addr.sun_path - 1);
              if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
              ::send(fd, "raw from nobody\n", 16, MSG_NOSIGNAL);
              ::close(fd);
              return 0;
            }),
            0);
  ASSERT_TRUE(send_line(ep, "from us", 250ms));
  EXPECT_EQ(next_line(*server), "from us") << "nothing of the other user was delivered";

  // The other way: a socket served by another user is refused by our client.
  Endpoint theirs = endpoint_path(tmp.path() / "theirs", "ses_peer");
  fs::create_directories(tmp.path() / "theirs");
  ASSERT_EQ(::chmod((tmp.path() / "theirs").c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    int l = raw_listener(theirs, 8);
    ::write(ready[1], "r", 1);
    ::sleep(5);
    ::close(l);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Result<void> sent = send_line(theirs, "secret", 250ms);
  EXPECT_EQ(error_code_of(sent), EACCES);
  EXPECT_FALSE(is_listening(theirs));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// An answer given after the server let go of its connection goes nowhere: not to the sender,
// and not to whatever descriptor has the connection's number by then.
TEST(Transport, AnAnswerAfterTheStopReachesNoOtherDescriptor) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_after");
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  std::optional<Line> line;
  std::thread sender([&] { EXPECT_FALSE(deliver_line(ep, "late", 10000ms)); });
  line = server->lines().take();
  ASSERT_TRUE(line.has_value());
  server->stop();
  sender.join();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // likely given the number the connection had
  server->lines().answer(*line, true);
  ::close(pipe_fds[1]);
  char byte;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0) << "the answer went into another descriptor";
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace transport_socket_test
}  // namespace vq::ipc
