// The workspace clone against the smart-HTTP git server double.
#include "git/clone.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/crypto.hpp"
#include "base/text/path_text.hpp"
#include "platform/file_info.hpp"
#include "platform/folder.hpp"
#include "repo_fixture.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/silent_server.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;
using fixture::commit_all;
using fixture::write;
using testkit::GitRoute;
using testkit::GitServer;

constexpr std::string_view kToken = "tok_clone_0123456789";

TEST(CloneAttempts, Table) {
  using A = std::vector<std::optional<std::string>>;
  struct Case {
    std::optional<std::string> revision;
    A attempts;
  };
  const std::string upper(40, 'A');
  const std::vector<Case> cases = {
      {std::nullopt, A{std::nullopt}},
      {"  main  ", A{"refs/heads/main", "refs/tags/main"}},
      {"HEAD", A{"HEAD"}},
      {"refs/pull/7/head", A{"refs/pull/7/head"}},
      {upper, A{std::string(40, 'a')}},
      {std::string(64, 'F'), A{std::string(64, 'f')}},
      {"abc", A{"refs/heads/abc", "refs/tags/abc"}},
      {std::string(41, 'a'),
       A{"refs/heads/" + std::string(41, 'a'), "refs/tags/" + std::string(41, 'a')}},
      {"head", A{"refs/heads/head", "refs/tags/head"}},
  };
  for (const auto& c : cases) {
    auto got = clone_attempts(c.revision);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.attempts) << c.revision.value_or("<none>");
  }
  auto empty = clone_attempts(" \t\u00a0");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "empty revision");
}

class CloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.create_repo("fork");
    const fs::path seed = dir_.path() / "seed";
    fixture::init_repo(seed);
    write(seed / "readme.txt", "on main\n");
    first_ = commit_all(seed, "first");
    testkit::git(seed, {"tag", "v1"});
    write(seed / "readme.txt", "on main, later\n");
    main_ = commit_all(seed, "second");
    testkit::git(seed, {"checkout", "--quiet", "-b", "feature"});
    write(seed / "feature.txt", "feature\n");
    feature_ = commit_all(seed, "feature");
    server_.publish(seed, "fork", {"main", "feature", "v1"});
    server_.require_token(std::string(kToken));
  }

  Result<std::string> clone(const std::optional<std::string>& revision,
                            std::optional<GitAuth> auth = GitAuth{GitAuth::Bearer{
                                std::string(kToken)}},
                            std::string url = "") {
    return clone_workspace(url.empty() ? server_.url("fork") : url, revision, target_, auth);
  }
  bool target_empty() { return fs::is_empty(target_); }

  testkit::TempDir dir_;
  GitServer server_{dir_.path() / "srv"};
  fs::path target_ = dir_.path() / "work" / "ws";
  std::string first_, main_, feature_;
};

TEST_F(CloneTest, DefaultBranchBranchTagAndCommit) {
  auto head = clone(std::nullopt);
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  EXPECT_EQ(*head, main_);
  EXPECT_EQ(fixture::read(target_ / "readme.txt"), "on main, later\n");
  EXPECT_EQ(fixture::trim(testkit::git(target_, {"rev-parse", "--abbrev-ref", "HEAD@{upstream}"})),
            "origin/main");
  // The token went as a header and nowhere into the repository's files.
  EXPECT_EQ(fixture::read(target_ / ".git/config").find(std::string(kToken)), std::string::npos);
  EXPECT_EQ(fixture::read(target_ / ".git/config").find("followRedirects"), std::string::npos);
  for (const auto& r : server_.requests())
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kToken));

  struct Case {
    std::string revision;
    std::string commit;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{{" feature ", feature_, "feature.txt"},
                                         {"v1", first_, "readme.txt"},
                                         {first_, first_, "readme.txt"},
                                         {"refs/heads/feature", feature_, "feature.txt"}}) {
    testkit::remove_tree(target_);
    auto got = clone(c.revision);
    ASSERT_TRUE(got.ok()) << c.revision << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.commit) << c.revision;
    EXPECT_TRUE(fs::exists(target_ / c.file)) << c.revision;
    EXPECT_EQ(fixture::trim(testkit::git(target_, {"rev-parse", "HEAD"})), c.commit);
    EXPECT_EQ(testkit::git(target_, {"status", "--porcelain"}), "") << c.revision;
  }
}

// A small pack may hold files of any size: files past the size bound are refused before the
// checkout holds any of them whole.
TEST_F(CloneTest, FilesPastTheSizeBoundAreNeverCheckedOut) {
  const fs::path seed = dir_.path() / "big";
  fixture::init_repo(seed);
  write(seed / "zeros.bin", std::string(std::size_t{3} << 20, '\0'));
  commit_all(seed, "big");
  server_.create_repo("big");
  server_.publish(seed, "big", {"main"});
  TransferControl control;
  control.bounds.max_bytes = std::uint64_t{1} << 20;
  auto cloned = clone_workspace(server_.url("big"), std::nullopt, target_,
                                GitAuth{GitAuth::Bearer{std::string(kToken)}}, nullptr, control);
  ASSERT_FALSE(cloned.ok());
  EXPECT_NE(cloned.error().to_string().find(
                "the workspace's files come to more than 1 MiB, the most a clone takes"),
            std::string::npos)
      << cloned.error().to_string();
  EXPECT_TRUE(target_empty());
}

TEST_F(CloneTest, FailedAttemptsLeaveAnEmptyTargetAndTheRightMessage) {
  auto abbreviated = clone("deadbee");
  ASSERT_FALSE(abbreviated.ok());
  EXPECT_TRUE(target_empty());
  const std::string text = abbreviated.error().to_string();
  EXPECT_TRUE(
      text.starts_with("no branch or tag deadbee; if it is an abbreviated commit id, the "
                       "manifest must pin the full 40-character id: fetch " +
                       server_.url("fork") + ": "))
      << text;
  EXPECT_NE(text.find("refs/tags/deadbee"), std::string::npos) << text;
  EXPECT_EQ(abbreviated.error().layers().size(), 1u);  // masked: one message

  for (const std::string& rev : std::vector<std::string>{"abc", std::string(41, 'a'), "nosuch"}) {
    auto r = clone(rev);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().find("no branch or tag"), std::string::npos) << rev;
    EXPECT_TRUE(target_empty()) << rev;
  }

  testkit::remove_tree(target_.parent_path());
  auto blank = clone("   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().to_string(), "empty revision");
  EXPECT_FALSE(fs::exists(target_.parent_path()));
}

// Handed the folder made for it, held open, the clone writes into, empties and checks out into
// nothing else: a folder moved to the name since (the candidate's own project) stays as
// it is, at a branch and at a tag alike.
TEST_F(CloneTest, AFolderThatIsNotTheOneMadeIsNeverClonedInto) {
  const fs::path made = dir_.path() / "work" / "made";
  fs::create_directories(made);
  auto held = platform::Folder::open_path(fs::absolute(made));
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  write(target_ / "thesis.tex", "mine");
  for (const char* revision : {"main", "v1"}) {
    SCOPED_TRACE(revision);
    auto cloned = clone_workspace(server_.url("fork"), std::string(revision), target_,
                                  GitAuth{GitAuth::Bearer{std::string(kToken)}}, &*held);
    ASSERT_FALSE(cloned.ok());
    EXPECT_NE(cloned.error().to_string().find(path_lossy(target_) +
                                              " is no longer the folder made for the workspace"),
              std::string::npos)
        << cloned.error().to_string();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target_))
      names.push_back(path_lossy(e.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"thesis.tex"});
    EXPECT_EQ(fixture::read(target_ / "thesis.tex"), "mine");
  }
  // The folder that is the one made is cloned into as ever.
  auto cloned = clone_workspace(server_.url("fork"), std::string("main"), made,
                                GitAuth{GitAuth::Bearer{std::string(kToken)}}, &*held);
  ASSERT_TRUE(cloned.ok()) << cloned.error().to_string();
  EXPECT_EQ(*cloned, main_);
}

TEST_F(CloneTest, ARefusedTokenIsRecognisedAndMasked) {
  auto refused = clone(std::nullopt, GitAuth{GitAuth::Bearer{"tok_expired_987654"}});
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.error().to_string();
  EXPECT_TRUE(is_token_refused(refused.error())) << text;
  EXPECT_NE(text.find("fetch " + server_.url("fork")), std::string::npos) << text;
  EXPECT_EQ(text.find("tok_expired_987654"), std::string::npos) << text;
  EXPECT_TRUE(target_empty());
  // The server's challenge is answered with nothing: one request, no retry with other
  // credentials.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CloneTest, UserInfoGivesBasicWhenNoTokenIsGiven) {
  server_.require_token(std::nullopt);
  std::string url = server_.url("fork");
  url.insert(std::string("http://").size(), "alice:pa%40ss@");
  auto got = clone("main", std::nullopt, url);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  const std::string expected = "Basic " + crypto::base64_encode(std::string_view("alice:pa@ss"));
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("Authorization"), expected);
  EXPECT_EQ(fixture::read(target_ / ".git/config").find("pa%40ss"), std::string::npos);

  // A failure names the remote without the user-info and masks the password's header form.
  testkit::remove_tree(target_);
  server_.refuse_all(403);
  auto failed = clone("main", std::nullopt, url);
  ASSERT_FALSE(failed.ok());
  const std::string text = failed.error().to_string();
  EXPECT_EQ(text.find("alice:"), std::string::npos) << text;
  EXPECT_EQ(text.find(crypto::base64_encode(std::string_view("alice:pa@ss"))), std::string::npos);
}

TEST_F(CloneTest, TransportRules) {
  // A redirect to another host is not followed, so the token's header never goes there.
  std::string elsewhere = server_.url("other");
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  server_.set_fault(GitRoute::kDiscovery, GitServer::redirect(elsewhere));
  auto redirected = clone(std::nullopt);
  ASSERT_FALSE(redirected.ok());
  EXPECT_TRUE(target_empty());
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path.find("/other.git"), std::string::npos);
  server_.clear_faults();

  // A token never goes over plain http elsewhere, nor to another transport; nothing is created.
  for (const std::string& url : std::vector<std::string>{
           "http://git.example/fork.git", "file:///srv/fork.git", "git.example:fork.git"}) {
    testkit::remove_tree(target_.parent_path());
    auto r = clone(std::nullopt, GitAuth{GitAuth::Bearer{std::string(kToken)}}, url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_TRUE(r.error().to_string().starts_with("refusing to send the session token"))
        << r.error().to_string();
    EXPECT_FALSE(fs::exists(target_.parent_path())) << url;
  }
  // Other loopback spellings are fine.
  testkit::remove_tree(target_.parent_path());
  std::string localhost = server_.url("fork");
  localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
  auto via_name = clone(std::nullopt, GitAuth{GitAuth::Bearer{std::string(kToken)}}, localhost);
  EXPECT_TRUE(via_name.ok()) << via_name.error().to_string();
}

// A server that takes the connection and never answers holds the clone no longer than its
// bound of silence; the message names the server.
TEST(CloneIdle, AServerThatNeverAnswersIsGivenUpOn) {
  const testkit::SilentServer server;
  ASSERT_TRUE(server.ok());
  const std::string url = server.url("/fork.git");
  testkit::TempDir dir;
  const auto began = std::chrono::steady_clock::now();
  TransferControl control;
  control.bounds.idle = std::chrono::seconds(1);
  auto cloned =
      clone_workspace(url, std::nullopt, dir.path() / "ws", std::nullopt, nullptr, control);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  ASSERT_FALSE(cloned.ok());
  EXPECT_EQ(cloned.error().to_string(),
            "fetch " + url + ": the Git server at " + url + " sent nothing for 1 s");
  EXPECT_TRUE(fs::is_empty(dir.path() / "ws"));
}

// A hostile or broken server speaking just enough smart HTTP: its advertisement comes in pieces
// (chunked), and after the last piece it holds the connection open rather than end the answer.
class HostileGitServer {
 public:
  static std::string pkt(std::string_view payload) {
    char len[5];
    std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
    return std::string(len) + std::string(payload);
  }
  static std::string oid() { return std::string(40, '1'); }
  // The start of an advertisement, up to and with the first reference.
  static std::string advertisement_head() {
    return pkt("# service=git-upload-pack\n") + "0000" +
           pkt(oid() + " HEAD" + std::string(1, '\0') + "side-band-64k ofs-delta\n");
  }

  // `next` gives the advertisement's pieces, returning false when there is none; the upload
  // itself is answered 500.
  explicit HostileGitServer(std::function<bool(std::string&)> next)
      : server_([this, next = std::move(next)](const testkit::HttpExchange& in) {
          if (in.method == "POST") return testkit::HttpReply{500, {}, "no packs here"};
          testkit::HttpReply reply;
          reply.headers = {{"Content-Type", "application/x-git-upload-pack-advertisement"}};
          reply.stream = [this, next](std::string& chunk) {
            if (next(chunk)) return true;
            ended_ = true;
            // Held open until the test is over (or for two minutes at most).
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (!released_ && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
          };
          return reply;
        }) {}
  ~HostileGitServer() { released_ = true; }

  std::string url() const { return server_.url("/fork.git"); }
  bool ended() const { return ended_; }

 private:
  std::atomic<bool> released_{false};
  std::atomic<bool> ended_{false};
  testkit::HttpServer server_;  // last: its threads end before the flags go
};

// A list of references without end is cut off at a bound, before it takes the memory.
TEST(CloneHostile, AnEndlessListOfReferencesIsCutOff) {
  std::uint64_t sent = 0;
  std::uint64_t name = 0;
  // Endless as far as the clone should be concerned; ends at 48 MiB so that a clone which takes
  // it all fails here rather than running out of memory.
  HostileGitServer server([&](std::string& chunk) {
    if (sent > (std::uint64_t{48} << 20)) return false;
    chunk = sent == 0 ? HostileGitServer::advertisement_head() : std::string();
    while (chunk.size() < (std::size_t{64} << 10)) {
      chunk += HostileGitServer::pkt(HostileGitServer::oid() + " refs/heads/b" +
                                     std::to_string(name++) + "\n");
    }
    sent += chunk.size();
    return true;
  });
  testkit::TempDir dir;
  auto cloned = clone_workspace(server.url(), std::nullopt, dir.path() / "ws", std::nullopt);
  ASSERT_FALSE(cloned.ok());
  EXPECT_EQ(cloned.error().to_string(), "fetch " + server.url() + ": the Git server at " +
                                            server.url() +
                                            " sent a list of references larger than 32 MiB");
  EXPECT_FALSE(server.ended());
  EXPECT_TRUE(fs::is_empty(dir.path() / "ws"));
}

// Once the library is done with an answer, good or bad, a server that holds the connection open
// holds the clone no longer: it ends at once, not after the bound of silence.
TEST(CloneHostile, AnAnswerTheLibraryIsDoneWithIsLeftAtOnce) {
  struct Case {
    std::string name;
    std::string advertisement;
    std::string error;  // in the clone's message
  };
  const std::vector<Case> cases = {
      {"malformed", HostileGitServer::pkt("# service=git-upload-pack\n") + "0000zzzzjunk",
       "bad packet length"},
      {"complete",
       HostileGitServer::advertisement_head() +
           HostileGitServer::pkt(HostileGitServer::oid() + " refs/heads/main\n") + "0000",
       "HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool given = false;
    HostileGitServer server([&](std::string& chunk) {
      if (given) return false;
      given = true;
      chunk = c.advertisement;
      return true;
    });
    testkit::TempDir dir;
    const auto began = std::chrono::steady_clock::now();
    TransferControl control;
    control.bounds.idle = std::chrono::seconds(60);
    auto cloned = clone_workspace(server.url(), std::nullopt, dir.path() / "ws", std::nullopt,
                                  nullptr, control);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    ASSERT_FALSE(cloned.ok());
    EXPECT_NE(cloned.error().to_string().find(c.error), std::string::npos)
        << cloned.error().to_string();
  }
}

// A git server whose advertisement is whole and whose upload answer comes as `next` makes it,
// piece by piece, until it returns false or two minutes have gone (so a clone that waits for it
// without end fails here by time rather than holding the tests).
class PackGitServer {
 public:
  explicit PackGitServer(std::function<bool(std::string&)> next)
      : server_([this, next = std::move(next)](const testkit::HttpExchange& in) {
          testkit::HttpReply reply;
          if (in.method != "POST") {
            reply.headers = {{"Content-Type", "application/x-git-upload-pack-advertisement"}};
            reply.body = HostileGitServer::advertisement_head() +
                         HostileGitServer::pkt(HostileGitServer::oid() + " refs/heads/main\n") +
                         "0000";
            return reply;
          }
          ++uploads_;
          reply.headers = {{"Content-Type", "application/x-git-upload-pack-result"}};
          const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
          reply.stream = [this, next, until](std::string& chunk) {
            return !released_ && std::chrono::steady_clock::now() < until && next(chunk);
          };
          return reply;
        }) {}
  ~PackGitServer() { released_ = true; }

  std::string url() const { return server_.url("/fork.git"); }
  int uploads() const { return uploads_; }

 private:
  std::atomic<bool> released_{false};
  std::atomic<int> uploads_{0};
  testkit::HttpServer server_;  // last: its threads end before the flag goes
};

// A side-band packet: the band's byte, then the payload.
std::string band(char which, std::string_view payload) {
  return HostileGitServer::pkt(std::string(1, which) + std::string(payload));
}

// The start of a pack that claims a million objects, the first a blob of 1 GiB, then the
// start of its compressed data: zlib's header, followed by any number of stored blocks.
std::string endless_pack_head() {
  std::string head = "PACK";
  for (std::uint32_t word : {2u, 1000000u}) {
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>(word >> shift));
  }
  std::uint64_t size = std::uint64_t{1} << 30;
  head.push_back(static_cast<char>(0x80 | (3 << 4) | (size & 0x0f)));
  size >>= 4;
  while (size != 0) {
    const auto low = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
    head.push_back(static_cast<char>(size != 0 ? (low | 0x80) : low));
  }
  head += "\x78\x01";
  return head;
}

// A stored block of deflate data that is not the last: `n` zero bytes.
std::string stored_block(std::uint16_t n) {
  std::string block(1, '\0');
  for (std::uint16_t v : {n, static_cast<std::uint16_t>(~n)}) {
    block.push_back(static_cast<char>(v & 0xff));
    block.push_back(static_cast<char>(v >> 8));
  }
  return block + std::string(n, '\0');
}

// A transfer that never stops but barely moves is ended by the floor on its rate, which counts
// the pack's bytes and not the server's progress lines; one that never ends is ended by the
// bound on its size. Either way the clone names the bound and leaves the folder empty.
TEST(CloneBounds, ADripAProgressTrickleAndAnEndlessPackAreEnded) {
  struct Case {
    std::string name;
    std::function<bool(std::string&)> next;
    std::string error;
  };
  const auto paced = [](std::chrono::milliseconds every, std::function<std::string()> piece) {
    auto first = std::make_shared<bool>(true);
    return [=](std::string& chunk) {
      if (*first) {
        *first = false;
        chunk = HostileGitServer::pkt("NAK\n");
        return true;
      }
      std::this_thread::sleep_for(every);
      chunk = piece();
      return true;
    };
  };
  const std::string pack_head = "ffff\1PACK";
  auto dripped = std::make_shared<std::size_t>(0);
  const std::vector<Case> cases = {
      // Two bytes a second of what would be the pack.
      {"drip",
       paced(std::chrono::milliseconds(500),
             [=] { return std::string(1, pack_head[(*dripped)++ % pack_head.size()]); }),
       "sent less than 1 KiB/s over 2 s"},
      // Some 4 KiB a second, all of it progress lines.
      {"progress lines",
       paced(std::chrono::milliseconds(50),
             [] { return band('\2', "Counting objects: " + std::string(180, '.') + "\r"); }),
       "sent less than 1 KiB/s over 2 s"},
      // Pack data as fast as it goes, without end.
      {"endless pack",
       [sent = std::make_shared<int>(0)](std::string& chunk) {
         // The acknowledgement and the pack's head each alone, then the pack's data.
         const int n = (*sent)++;
         if (n == 0) {
           chunk = HostileGitServer::pkt("NAK\n");
         } else if (n == 1) {
           chunk = band('\1', endless_pack_head());
         } else {
           chunk.clear();
           while (chunk.size() < (std::size_t{64} << 10)) chunk += band('\1', stored_block(60000));
         }
         return true;
       },
       "sent more than 1 MiB, the most a clone takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackGitServer server(c.next);
    testkit::TempDir dir;
    TransferControl control;
    control.bounds.idle = std::chrono::seconds(60);
    control.bounds.floor_window = std::chrono::seconds(2);
    control.bounds.max_bytes = std::uint64_t{1} << 20;
    std::atomic<std::uint64_t> told{0};
    control.on_bytes = [&](std::uint64_t n) { told = n; };
    const auto began = std::chrono::steady_clock::now();
    // A branch name makes two attempts; the bounds hold for both together.
    auto cloned = clone_workspace(server.url(), std::string("main"), dir.path() / "ws",
                                  std::nullopt, nullptr, control);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    ASSERT_FALSE(cloned.ok());
    EXPECT_NE(cloned.error().to_string().find("the Git server at " + server.url() + " " + c.error),
              std::string::npos)
        << cloned.error().to_string();
    EXPECT_TRUE(fs::is_empty(dir.path() / "ws"));
    EXPECT_GT(told.load(), 0u);
    EXPECT_EQ(server.uploads(), 1);
  }
}

// A remote over a transport that nothing here could bound (a server that takes the connection
// and never answers would hold the clone for ever) is refused, naming its scheme.
TEST(CloneBounds, ARemoteOverAnotherTransportIsRefused) {
  const testkit::SilentServer server;
  ASSERT_TRUE(server.ok());
  const std::string port = server.url("").substr(std::string_view("http://127.0.0.1:").size());
  for (const auto& [url, scheme] : std::vector<std::pair<std::string, std::string>>{
           {"git://127.0.0.1:" + port + "/fork.git", "git"},
           {"ssh://git@127.0.0.1:" + port + "/fork.git", "ssh"},
           {"git@127.0.0.1:fork.git", "ssh"}}) {
    SCOPED_TRACE(url);
    testkit::TempDir dir;
    const auto began = std::chrono::steady_clock::now();
    auto cloned = clone_workspace(url, std::nullopt, dir.path() / "ws", std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    ASSERT_FALSE(cloned.ok());
    EXPECT_NE(
        cloned.error().to_string().find("the git remote's scheme " + scheme + " is not supported"),
        std::string::npos)
        << cloned.error().to_string();
    EXPECT_TRUE(fs::is_empty(dir.path() / "ws"));
  }
}

// A server of the peer program (the Windows leg's git server, on the Linux side), driven from
// this process over loopback as the Windows test binaries drive it: repositories, token, canned
// replies and the request log all cross its calls, and its folder goes with it.
TEST(GitPeer, AServerOfThePeerAnswersAsOneOfThisProcess) {
  testkit::HttpServer peer(testkit::git_peer_handler());
  testkit::TempDir dir;
  const fs::path seed = dir.path() / "seed";
  fixture::init_repo(seed);
  write(seed / "readme.txt", "hello\n");
  const std::string head = commit_all(seed, "first");
  const GitAuth auth{GitAuth::Bearer{std::string(kToken)}};
  const fs::path target = dir.path() / "ws";
  fs::path repo;
  {
    testkit::ScopedEnv env("VQ_GIT_PEER", peer.url());
    GitServer server(dir.path() / "unused");
    repo = server.create_repo("fork");
    EXPECT_TRUE(fs::exists(repo / "HEAD"));
    EXPECT_FALSE(fs::exists(dir.path() / "unused"));
    server.publish(seed, "fork", {"main"});
    server.require_token(std::string(kToken));

    auto cloned = clone_workspace(server.url("fork"), std::nullopt, target, auth);
    ASSERT_TRUE(cloned.ok()) << cloned.error().to_string();
    EXPECT_EQ(*cloned, head);
    const auto fetched = server.requests(GitRoute::kUploadPack);
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.front().header("Authorization"), "Bearer " + std::string(kToken));
    EXPECT_NE(fetched.front().body.find("want "), std::string::npos);
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());

    // A canned reply, and a refusal, answer in place of the backend.
    testkit::remove_tree(target);
    server.set_fault(GitRoute::kDiscovery, GitServer::not_found());
    EXPECT_FALSE(clone_workspace(server.url("fork"), std::nullopt, target, auth).ok());
    server.clear_faults();
    server.refuse_all(403);
    testkit::remove_tree(target);
    EXPECT_FALSE(clone_workspace(server.url("fork"), std::nullopt, target, auth).ok());
    server.refuse_all(0);
    server.require_token(std::nullopt);
    testkit::remove_tree(target);
    EXPECT_TRUE(clone_workspace(server.url("fork"), std::nullopt, target, std::nullopt).ok());

    const fs::path copy = dir.path() / "copy";
    server.clone_to("fork", copy);
    EXPECT_EQ(fixture::read(copy / "readme.txt"), "hello\n");
    EXPECT_EQ(fixture::trim(testkit::git(copy, {"remote", "get-url", "origin"})), repo.string());
  }
  EXPECT_FALSE(fs::exists(repo));
}

}  // namespace
}  // namespace vq::git
