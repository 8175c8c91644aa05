#include "ipc/transport.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace vq::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testkit::TempDir;

int error_code_of(const Result<void>& r) {
  return r ? 0 : platform::io_error_code(r.error());
}

// A server whose consumer answers each line itself, as the recorder's does.
Limits answering() {
  Limits limits;
  limits.consumer_answers = true;
  return limits;
}

// Waits for the next line, failing the test rather than hanging.
std::string next_line(Server& server) {
  auto line = server.lines().recv_for(5s);
  EXPECT_TRUE(line.has_value()) << "no line within 5 s";
  return line.value_or("");
}

// A raw client that writes `bytes` (in pieces of `chunk`) on one connection and closes.
void raw_send(const Endpoint& endpoint, const std::string& bytes, std::size_t chunk = 1 << 20) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, endpoint.path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    std::size_t n = std::min(chunk, bytes.size() - off);
    ASSERT_EQ(::send(fd, bytes.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    if (chunk < bytes.size()) std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
}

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

// The lines that each sender wrote, in the order they arrived, keyed by the sender's number; a
// line reads "{sender}:{index}:{padding}".
std::map<int, std::vector<int>> arrival_by_sender(const std::vector<std::string>& lines) {
  std::map<int, std::vector<int>> out;
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    out[std::stoi(line.substr(0, colon))].push_back(std::stoi(line.substr(colon + 1)));
  }
  return out;
}

TEST(PipeName, KeepsLettersDigitsDashAndUnderscoreUpTo24) {
  struct Case {
    std::string id, name;
  } cases[] = {
      {"ses_abc-DEF_123", "ses_abc-DEF_123"},
      {"a.b/c d", "abcd"},
      {"ses_0123456789abcdefghijklmnop", "ses_0123456789abcdefghij"},
      {"../..", ""},
      {"s\xc3\xa9s_x", "ss_x"},
  };
  for (const Case& c : cases) EXPECT_EQ(pipe_name(c.id), c.name) << c.id;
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
  EXPECT_EQ(fs::path(endpoint_path(long_dir, "ses_a").path).parent_path(),
            "/tmp/vantorque-" + std::to_string(::geteuid()));
}

TEST(Transport, LinesArriveByteForByteAndTheSocketIsPrivate) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_one");
  EXPECT_FALSE(is_listening(ep));
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_TRUE(is_listening(ep));

  const std::string line = R"({"v":1,"source":"x","payload":{"t":"caf\u00e9 ü \"q\""}})";
  ASSERT_TRUE(send_line(ep, line, 250ms));
  EXPECT_EQ(next_line(*server), line);

  struct stat st {};
  ASSERT_EQ(::stat(ep.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A probe is an empty connection: nothing is delivered.
  EXPECT_FALSE(server->lines().recv_for(50ms).has_value());
}

TEST(Transport, FirstServerWinsUntilItStops) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_one");
  auto first = serve(ep);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = serve(ep);
  ASSERT_FALSE(second);
  EXPECT_EQ(platform::io_error_code(second.error()), EADDRINUSE);
  // The loser did not disturb the winner.
  ASSERT_TRUE(send_line(ep, "still here", 250ms));
  EXPECT_EQ(next_line(*first), "still here");

  first->stop();
  EXPECT_FALSE(fs::exists(ep.path)) << "a stopped server removes its socket";
  EXPECT_FALSE(is_listening(ep));
  auto third = serve(ep);
  ASSERT_TRUE(third) << third.error().to_string();
  ASSERT_TRUE(send_line(ep, "again", 250ms));
  EXPECT_EQ(next_line(*third), "again");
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

TEST(Transport, NoServerFailsAtOnce) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_none");
  auto start = Clock::now();
  EXPECT_EQ(error_code_of(send_line(ep, "x", 60s)), ENOENT);
  EXPECT_LT(Clock::now() - start, 20s);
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
}

TEST(Transport, FramingOfOneConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"crlf and empty lines", "a\r\n\r\nb", {"a", "b"}},
      {"last line without a line feed", "one\ntwo", {"one", "two"}},
      {"carriage return kept when not before a line feed", "x\ry\n", {"x\ry"}},
      {"invalid utf-8 ends the connection", "x\n\xff\xfe\ny\n", {"x"}},
      {"nothing at all", "", {}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Endpoint ep = endpoint_path(tmp.path() / "run", "ses_frame");
    auto server = serve(ep);
    ASSERT_TRUE(server) << server.error().to_string();
    raw_send(ep, c.bytes);
    server->stop();  // reads the closed connection to its end first
    std::vector<std::string> got;
    while (auto line = server->lines().try_recv()) got.push_back(*line);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(Transport, LongLinesArriveWholeAndInOrderPerConnection) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_order");
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back(std::to_string(i) +
                       std::string(20000 + i * 3001, static_cast<char>('a' + i)));
    bytes += expected.back() + "\n";
  }
  raw_send(ep, bytes, 3000);  // pieces that straddle the reader's buffer and the line ends
  for (const std::string& want : expected) EXPECT_EQ(next_line(*server), want);
}

TEST(Transport, ManyConnectionsAtOnceLoseNothing) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_many");
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!send_line(ep, std::to_string(t) + ":" + std::to_string(i), 2000ms)) ++failures;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> got;
  for (int i = 0; i < kThreads * kEach; ++i) got.insert(next_line(*server));
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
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

TEST(Transport, DroppedReceiverEndsTheServerAtTheNextConnection) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_drop");
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  server->lines().close();
  (void)send_line(ep, "into the void", 250ms);
  // The accept loop notices and stops accepting; later clients fail instead of queueing.
  auto deadline = Clock::now() + 5s;
  while (is_listening(ep) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(is_listening(ep));
  EXPECT_FALSE(send_line(ep, "x", 250ms));
}

TEST(Transport, ALineOverTheLimitIsRefusedBeforeAnythingIsSent) {
  // The server would end a connection whose line grows past the limit, after the sender had
  // been told it was sent; so the sender refuses it and the caller spools it instead.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_huge");
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_EQ(error_code_of(send_line(ep, std::string(kMaxLine, 'h'), 250ms)), EMSGSIZE);
  ASSERT_TRUE(send_line(ep, std::string(kMaxLine - 1, 'h'), 20s));
  EXPECT_EQ(next_line(*server).size(), kMaxLine - 1);
  EXPECT_FALSE(server->lines().recv_for(50ms).has_value());
}

TEST(Transport, StoppingKeepsWhatWasWrittenAndRefusesWhatComesAfter) {
  // A sender that was told its line was written must find it delivered; one whose write comes
  // after the stop must be told it failed, so it spools the line.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_grace");
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ep.path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, "whole\nhalf", 10, MSG_NOSIGNAL), 10);
  server->stop();
  EXPECT_LT(::send(fd, " and the rest\n", 14, MSG_NOSIGNAL), 0);
  EXPECT_EQ(errno, EPIPE);
  ::close(fd);
  EXPECT_EQ(server->lines().try_recv(), std::optional<std::string>("whole"));
  EXPECT_FALSE(server->lines().try_recv().has_value()) << "the torn piece is not a line";
  EXPECT_FALSE(send_line(ep, "late", 250ms)) << "a sender after the stop spools";
}

TEST(Transport, StopWithAFullBacklogLosesNoLineThatWasSent) {
  // The consumer takes nothing, so the queue fills, the server stops accepting and thousands of
  // connections wait in the backlog; then the server stops. Every line whose send succeeded
  // arrives exactly once, and no line whose send failed arrives at all.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_backlog");
  auto server = serve(ep, Limits{.max_connections = 16, .queue_lines = 32, .queue_bytes = 1 << 20});
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kSenders = 16, kEach = 300;
  const std::string pad(20 << 10, 'q');  // 20 KiB lines
  std::vector<std::vector<bool>> sent(kSenders, std::vector<bool>(kEach, false));
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        sent[s][i] = static_cast<bool>(
            send_line(ep, std::to_string(s) + ":" + std::to_string(i) + ":" + pad, 250ms));
        if (!sent[s][i]) ++refused;
      }
    });
  }
  // Stop while the senders are still at it, once the backlog is full (sends time out).
  while (refused.load() < kSenders) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  server->stop();
  const auto took = Clock::now() - start;
  for (auto& t : senders) t.join();

  std::vector<std::string> got;
  while (auto line = server->lines().try_recv()) got.push_back(*line);
  std::size_t told_delivered = 0;
  for (const auto& per : sent) told_delivered += std::count(per.begin(), per.end(), true);
  EXPECT_GT(told_delivered, 500u) << "the backlog was meant to hold thousands";
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size()) << "a line arrived twice";
  for (const auto& [sender, order] : arrival_by_sender(got)) {
    std::vector<int> expected;
    for (int i = 0; i < kEach; ++i) {
      if (sent[sender][i]) expected.push_back(i);
    }
    EXPECT_EQ(order, expected) << "sender " << sender;
  }
  EXPECT_EQ(got.size(), told_delivered);
  EXPECT_LT(took, 30s);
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

TEST(Transport, LinesOfOneSenderArriveInTheOrderItSentThem) {
  // One connection per line, as the hook and the delivery step send them: a sender's next
  // connection is opened only after its previous line was written and closed.
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_order2");
  auto server = serve(ep);
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kSenders = 8, kEach = 300;
  const std::string pad(3000, 'p');  // longer than one read, so readers take turns mid-line
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        if (!send_line(ep, std::to_string(s) + ":" + std::to_string(i) + ":" + pad, 5000ms)) {
          ++failures;
        }
      }
    });
  }
  std::vector<std::string> got;
  for (int i = 0; i < kSenders * kEach; ++i) got.push_back(next_line(*server));
  for (auto& t : senders) t.join();
  ASSERT_EQ(failures.load(), 0);
  for (const auto& [sender, order] : arrival_by_sender(got)) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEach)) << "sender " << sender;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(order[i], i) << "sender " << sender;
  }
}

// The acknowledged road: the consumer answers each line once it has it where a restart reads
// it; only "+" by the deadline is a delivery.
TEST(Transport, DeliverSucceedsOnlyOnTheConsumersTakenAnswer) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_ack");
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  std::thread consumer([&] {
    for (bool taken : {true, false}) {
      auto line = server->lines().take();
      ASSERT_TRUE(line.has_value());
      server->lines().answer(*line, taken);
    }
    // The third line is never answered.
    EXPECT_TRUE(server->lines().take().has_value());
  });
  EXPECT_TRUE(deliver_line(ep, "kept", 5000ms));
  Result<void> refused = deliver_line(ep, "refused", 5000ms);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("the recorder could not keep the line"),
            std::string::npos)
      << refused.error().to_string();
  const auto t0 = Clock::now();
  Result<void> unanswered = deliver_line(ep, "unanswered", 300ms);
  ASSERT_FALSE(unanswered);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_NE(unanswered.error().to_string().find("no answer from the recorder in time"),
            std::string::npos)
      << unanswered.error().to_string();
  consumer.join();
}

// Lines on one held connection are answered one by one in their order; a refusal spends the
// connection.
TEST(Transport, AHeldConnectionGetsOneAnswerPerLineInOrder) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_held");
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  std::vector<std::string> got;
  std::thread consumer([&] {
    for (int i = 0; i < 4; ++i) {
      auto line = server->lines().take();
      ASSERT_TRUE(line.has_value());
      got.push_back(line->text);
      server->lines().answer(*line, line->text != "line-3");
    }
  });
  auto conn = Connection::open(ep, 5000ms);
  ASSERT_TRUE(conn) << conn.error().to_string();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(conn->deliver("line-" + std::to_string(i), 5000ms));
  EXPECT_FALSE(conn->deliver("line-3", 5000ms));
  EXPECT_FALSE(conn->deliver("line-4", 5000ms)) << "a spent connection takes nothing";
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"line-0", "line-1", "line-2", "line-3"}));
}

// The consumer writes its answers to the connection itself. A sender that reads none of them
// until it has written everything leaves the socket no room, and the server writes the rest as
// room comes: every answer arrives, once and in the order of the lines.
TEST(Transport, AnswersToASenderThatReadsLateAllArriveInOrder) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_late");
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  constexpr int kLines = 20000;
  std::thread consumer([&] {
    for (int i = 0; i < kLines; ++i) {
      auto line = server->lines().take();
      ASSERT_TRUE(line.has_value());
      server->lines().answer(*line, line->text != "line-7");
    }
  });
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ep.path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  std::string all;
  for (int i = 0; i < kLines; ++i) all += "line-" + std::to_string(i) + "\n";
  ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  consumer.join();
  std::string answers;
  char buf[4096];
  while (answers.size() < 2u * kLines) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "answers stopped after " << answers.size() / 2;
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    answers.append(buf, static_cast<std::size_t>(n));
  }
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += i == 7 ? "-\n" : "+\n";
  EXPECT_EQ(answers, expected);
  ::close(fd);
}

// An idle consumer takes lines on the server's thread as they come; a line it leaves is queued,
// and while any line waits in the queue the next ones queue behind it, so the consumer sees
// every sender's lines in their order.
TEST(Transport, LinesTakenAtOnceKeepTheirOrderWithTheQueue) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_once");
  std::mutex mu;
  std::vector<std::string> order;  // as the consumer handles them, either way
  // Held by the consumer from taking a line to handling it, as the recorder's main loop does.
  std::mutex consumer;
  Limits limits = answering();
  std::optional<Server> server;
  limits.take_at_once = [&](Line& line) {
    std::unique_lock busy(consumer, std::try_to_lock);
    if (!busy.owns_lock() || line.text.starts_with("queue")) return false;
    {
      std::lock_guard lock(mu);
      order.push_back("at once " + line.text);
    }
    server->lines().answer(line, true);
    return true;
  };
  auto served = serve(ep, limits);
  ASSERT_TRUE(served) << served.error().to_string();
  server.emplace(std::move(*served));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ep.path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  auto write_text = [&](const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  };
  auto read_answers = [&](std::size_t count) {
    std::string got;
    char buf[64];
    while (got.size() < 2 * count) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, 2 * count - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  auto handled = [&] {
    std::lock_guard lock(mu);
    return order.size();
  };
  write_text("line-1\n");
  EXPECT_EQ(read_answers(1), "+\n");
  // Left to the queue: the line after it must not overtake it, whether it finds queue-2 still
  // waiting there or the consumer busy with it, or comes once queue-2 is handled.
  write_text("queue-2\nline-3\n");
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (handled() < 3 && std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard busy(consumer);
      if (auto line = server->lines().try_take()) {
        {
          std::lock_guard lock(mu);
          order.push_back("queued " + line->text);
        }
        server->lines().answer(*line, true);
        continue;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(read_answers(2), "+\n+\n");
  write_text("line-4\n");
  EXPECT_EQ(read_answers(1), "+\n");
  ::close(fd);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "at once line-1");
  EXPECT_EQ(order[1], "queued queue-2");
  EXPECT_TRUE(order[2] == "queued line-3" || order[2] == "at once line-3") << order[2];
  EXPECT_EQ(order[3], "at once line-4");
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

// A server that stops before it answered a line closes the connection: the sender learns at
// once that the line was not kept, without waiting for its deadline.
TEST(Transport, AStopWithoutAnAnswerFailsTheDeliveryAtOnce) {
  TempDir tmp;
  Endpoint ep = endpoint_path(tmp.path() / "run", "ses_gone");
  auto server = serve(ep, answering());
  ASSERT_TRUE(server) << server.error().to_string();
  std::thread stopper([&] {
    auto line = server->lines().take();
    EXPECT_TRUE(line.has_value());
    server->stop();
  });
  const auto t0 = Clock::now();
  Result<void> delivered = deliver_line(ep, "lost?", 60000ms);
  stopper.join();
  ASSERT_FALSE(delivered);
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_NE(delivered.error().to_string().find("closed the connection before answering"),
            std::string::npos)
      << delivered.error().to_string();
}

}  // namespace
}  // namespace vq::ipc
