// login, whoami and logout through the built executable against the fake backend's login
// routes, with the browser's callback driven by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "recorders.hpp"
#include "support/backend_double.hpp"
#include "support/login_backend.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace login_e2e_test {
namespace {

using nlohmann::json;

// Sends one request line to the login's callback port; the answer's status line.
std::string browser_visits(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), 0);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// An IPv4 address of one of this machine's own interfaces that is not loopback; empty when
// there is none.
std::string own_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A TCP port on `address` that counts the connections it gets and closes each at once.
class CountingListener {
 public:
  explicit CountingListener(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++connections_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A unix socket a D-Bus client can connect to, where nothing ever answers.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 64) == 0;
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Every run of white space as one blank, so a check does not depend on where a text wraps.
std::string flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && !out.empty() && out.back() == ' ') continue;
    out += space ? ' ' : c;
  }
  return out;
}

class LoginE2E : public ::testing::Test {
 protected:
  LoginE2E() : logins_(*backend_) {
    const char* path = ::getenv("PATH");
    env_ = {{"PATH", path ? path : "/usr/bin:/bin"},
            {"HOME", tmp_.path().string()},
            {"VANTORQUE_KEYRING", "file"},
            {"VANTORQUE_NO_BROWSER", "1"},
            {"VANTORQUE_API", backend_->url()}};
  }

  Ran run(std::vector<std::string> words) {
    words.insert(words.begin(), vantorque_binary().string());
    words.push_back("--home");
    words.push_back(home().string());
    return run_program(words, env_);
  }
  // As run, but killed after `limit`, and how long it took.
  std::pair<Ran, std::chrono::steady_clock::duration> run_timed(std::vector<std::string> words,
                                                                int limit_seconds) {
    words.insert(words.begin(), {"timeout", "-s", "KILL", std::to_string(limit_seconds),
                                 vantorque_binary().string()});
    words.push_back("--home");
    words.push_back(home().string());
    const auto started = std::chrono::steady_clock::now();
    Ran r = run_program(words, env_);
    return {r, std::chrono::steady_clock::now() - started};
  }
  std::future<Ran> run_async(std::vector<std::string> words) {
    return std::async(std::launch::async, [this, words] { return run(words); });
  }
  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::string config_text() const { return slurp(home() / "config.toml"); }
  std::string api() const { return backend_->url(); }
  // No request the double logged carries a token it issued.
  void expect_no_token_in_log() {
    for (const auto& key : logins_.keys()) {
      for (const auto& r : backend_->requests()) {
        EXPECT_EQ(r.body.find(key.token), std::string::npos) << r.path;
        for (const auto& [name, value] : r.headers) {
          EXPECT_EQ(value.find(key.token), std::string::npos) << r.path << " " << name;
        }
      }
    }
  }
  void expect_no_token_in(const Ran& r) {
    for (const auto& key : logins_.keys()) {
      EXPECT_EQ(r.out.find(key.token), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(key.token), std::string::npos) << r.err;
    }
  }
  // Runs a browser login to its callback and answers it with `target` built from the login.
  Ran browser_login(const std::function<std::string(testkit::StartedLogin&)>& target,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {"login"};
    words.insert(words.end(), extra.begin(), extra.end());
    auto done = run_async(words);
    const std::size_t n = logins_.logins().size();
    auto started = logins_.wait_for_login(n);
    EXPECT_TRUE(started && started->redirect_port);
    if (started && started->redirect_port) {
      EXPECT_EQ(browser_visits(*started->redirect_port, "/favicon.ico"), "HTTP/1.1 404 Not Found");
      EXPECT_EQ(browser_visits(*started->redirect_port, target(*started)), "HTTP/1.1 200 OK");
    }
    return done.get();
  }

  testkit::TempDir tmp_{"vq-login"};
  std::unique_ptr<testkit::BackendDouble> backend_ = std::make_unique<testkit::BackendDouble>();
  testkit::LoginBackend logins_;
  std::map<std::string, std::string> env_;
};

TEST_F(LoginE2E, BrowserLoginStoresTheKeyAndAnSecondLoginReplacesIt) {
  Ran first = browser_login([&](testkit::StartedLogin& l) {
    return "/callback?code=" + logins_.approve(l) + "&state=x";
  });
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Open this page to approve this login:"), std::string::npos);
  EXPECT_NE(first.out.find("Logged in to Acme as dev@acme.test."), std::string::npos) << first.out;
  EXPECT_NE(first.out.find((home() / "config.toml").string() + " (readable only by you)"),
            std::string::npos);
  EXPECT_NE(first.out.find("No system keychain was available"), std::string::npos);
  const auto started = logins_.logins().at(0);
  EXPECT_EQ(started.client.find(" (vantorque 0.22.0, linux-x86_64)"), started.client.size() - 33);
  EXPECT_EQ(started.challenge.size(), 43u);
  EXPECT_NE(config_text().find("key_id = \"key_1\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home() / "config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expect_no_token_in(first);

  // The second login names the first key as the one it replaces.
  Ran second = browser_login(
      [&](testkit::StartedLogin& l) { return "/callback?code=" + logins_.approve(l); }, {"--json"});
  ASSERT_EQ(second.code, 0) << second.err;
  auto doc = json::parse(second.out);
  EXPECT_EQ(doc["replaced_key"], "key_1");
  EXPECT_EQ(doc["key_id"], "key_2");
  EXPECT_EQ(doc["storage"], "file");
  EXPECT_EQ(doc["org"], (json{{"id", "org_1"}, {"name", "Acme"}}));
  EXPECT_NE(second.err.find("Waiting for you to approve in the browser"), std::string::npos);
  auto exchanges = backend_->requests(testkit::LoginBackend::kToken);
  ASSERT_EQ(exchanges.size(), 2u);
  auto body = json::parse(exchanges[1].body);
  EXPECT_EQ(body["replaces"], json::array({"key_1"}));
  EXPECT_EQ(body["code_verifier"], "<redacted>");
  EXPECT_EQ(config_text().find("key_1"), std::string::npos);
  expect_no_token_in_log();
}

TEST_F(LoginE2E, ADenialTheBackendConfirmsStoresNothing) {
  Ran denied = browser_login([&](testkit::StartedLogin& l) {
    logins_.deny(l);
    return "/callback?error=access_denied";
  });
  EXPECT_EQ(denied.code, 1);
  EXPECT_NE(denied.err.find("The login was denied in the browser; nothing was stored."),
            std::string::npos)
      << denied.err;
  EXPECT_FALSE(std::filesystem::exists(home() / "config.toml"));
}

// Any process on the machine can reach the callback port. Requests that never end cost the
// login a capped line each; a code of another login and a denial the backend does not confirm
// leave it waiting, and its own callback then completes it.
TEST_F(LoginE2E, StrangersAtTheCallbackPortNeitherExhaustNorEndTheLogin) {
  testkit::TempDir io{"vq-login-io"};
  const pid_t pid = spawn({vantorque_binary().string(), "login", "--home", home().string()},
                          env_entries(env_), {.out = io.path() / "out", .err = io.path() / "err"});
  ASSERT_GT(pid, 0);
  auto started = logins_.wait_for_login(0);
  ASSERT_TRUE(started && started->redirect_port);
  const int port = *started->redirect_port;
  const auto alive = [&] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };

  // Eight connections that begin a callback and never end its line, again and again.
  const auto flood_until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::atomic<std::uint64_t> sent{0};
  std::vector<std::thread> floods;
  for (int i = 0; i < 8; ++i) {
    floods.emplace_back([&] {
      const std::string filler(64 << 10, 'a');
      while (std::chrono::steady_clock::now() < flood_until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval patience{0, 200 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          (void)::send(fd, "GET /callback?code=", 19, MSG_NOSIGNAL);
          while (std::chrono::steady_clock::now() < flood_until) {
            const ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (n > 0) sent += static_cast<std::uint64_t>(n);
          }
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : floods) t.join();
  EXPECT_GT(sent.load(), std::uint64_t{1} << 20) << "the flood did not reach the port";
  EXPECT_LT(status_mib(pid, "VmHWM"), 64.0);
  ASSERT_TRUE(alive());

  // A code of another login, then a denial nobody confirmed, each from a connection of its own.
  testkit::StartedLogin other{"dev_other", "x", "y", std::nullopt, "z"};
  EXPECT_EQ(browser_visits(port, "/callback?code=" + logins_.approve(other)), "HTTP/1.1 200 OK");
  EXPECT_EQ(browser_visits(port, "/callback?error=access_denied"), "HTTP/1.1 200 OK");
  EXPECT_TRUE(
      wait_for([&] { return backend_->requests(testkit::LoginBackend::kToken).size() >= 2; },
               std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(alive()) << slurp(io.path() / "err");

  EXPECT_EQ(browser_visits(port, "/callback?code=" + logins_.approve(*started)), "HTTP/1.1 200 OK");
  Ran r = wait_and_read(pid, io.path() / "out", io.path() / "err");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Logged in to Acme as dev@acme.test."), std::string::npos) << r.out;
  EXPECT_NE(config_text().find("key_id = \"key_1\""), std::string::npos);
}

TEST_F(LoginE2E, DeviceLoginPollsThroughPendingAndSlowDown) {
  logins_.device_answers = {"authorization_pending", "slow_down"};
  Ran r = run({"login", "--device", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(json::accept(r.out)) << r.out;
  EXPECT_NE(r.err.find("On any device, open this page and enter the code:"), std::string::npos);
  EXPECT_NE(r.err.find(logins_.logins().at(0).user_code), std::string::npos);
  EXPECT_EQ(backend_->requests(testkit::LoginBackend::kToken).size(), 3u);
  EXPECT_FALSE(logins_.logins().at(0).redirect_port);
  expect_no_token_in(r);
}

TEST_F(LoginE2E, DeviceLoginExpires) {
  logins_.expires_in = 1;
  logins_.interval = 2;
  Ran r = run({"login", "--device"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("The login request expired before it was approved. Run `vantorque login` "
                       "again."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(backend_->requests(testkit::LoginBackend::kToken).empty());

  logins_.expires_in = 600;
  logins_.interval = 1;
  logins_.device_answers = {"expired_token"};
  r = run({"login", "--device"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("The login request expired before it was approved."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home() / "config.toml"));
}

TEST_F(LoginE2E, GivenTokenThenWhoamiInRowsAndJson) {
  const std::string key = "vqk_given_key_0123";
  logins_.add_key(key, "key_9", "org_9");
  Ran login = run({"login", "--token", "  " + key + "  "});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_NE(login.out.find("Logged in."), std::string::npos);
  EXPECT_NE(config_text().find("org_id = \"org_9\""), std::string::npos);
  EXPECT_NE(config_text().find("token = \"" + key + "\""), std::string::npos);

  Ran rows = run({"whoami"});
  ASSERT_EQ(rows.code, 0) << rows.err;
  for (const std::string& want :
       {std::string("Acme"), std::string("  Org       org_9"), std::string("  Role      admin"),
        std::string("  Key       CLI login (vqk_give…)"),
        std::string("  Scopes    jobs:read, sessions:read"), std::string("  Created   2025-01-31"),
        "  API       " + api(),
        "  Stored in " + (home() / "config.toml").string() + " (readable only by you)"}) {
    EXPECT_NE(rows.out.find(want), std::string::npos) << want << "\n" << rows.out;
  }
  EXPECT_EQ(rows.out.find("User"), std::string::npos);
  expect_no_token_in(rows);

  Ran doc = run({"whoami", "--json"});
  ASSERT_EQ(doc.code, 0);
  auto j = json::parse(doc.out);
  EXPECT_EQ(j["storage"], "file");
  EXPECT_EQ(j["email"], nullptr);
  EXPECT_EQ(j["org"], (json{{"id", "org_9"}, {"name", "Acme"}}));
  EXPECT_EQ(j["key"]["id"], "key_9");
  EXPECT_EQ(j["key"]["last_used_at"], nullptr);
  for (const auto& r : backend_->requests(testkit::LoginBackend::kWhoami)) {
    EXPECT_EQ(r.header("Authorization"), "Bearer key_9");
  }

  Ran static_token = run({"login", "--token", "static-token", "--json"});
  ASSERT_EQ(static_token.code, 0);
  EXPECT_EQ(json::parse(static_token.out)["org"], (json{{"id", nullptr}, {"name", nullptr}}));
}

TEST_F(LoginE2E, RejectedKeyAndATokenThatCannotStandInAHeader) {
  Ran r = run({"whoami", "--token", "vqk_unknown"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("the stored token no longer works at " + api() + " (revoked?)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Run `vantorque login`, or set VANTORQUE_TOKEN."), std::string::npos);
  Ran j = run({"whoami", "--token", "vqk_unknown", "--json"});
  EXPECT_EQ(j.code, 3);
  EXPECT_EQ(json::parse(j.err),
            (json{{"error",
                   {{"code", "unauthorized"},
                    {"message", "the stored token no longer works at " + api() + " (revoked?)"},
                    {"status", 401}}}}));
  EXPECT_TRUE(j.out.empty());
  // The same text for a key from the environment.
  env_["VANTORQUE_TOKEN"] = "vqk_unknown";
  Ran from_env = run({"whoami"});
  env_.erase("VANTORQUE_TOKEN");
  EXPECT_EQ(from_env.code, 3);
  EXPECT_NE(from_env.err.find("the stored token no longer works at " + api() + " (revoked?)"),
            std::string::npos)
      << from_env.err;

  const std::size_t before = backend_->requests(testkit::LoginBackend::kWhoami).size();
  Ran bad = run({"whoami", "--token",
                 "vqk_a\x01"
                 "b"});
  EXPECT_EQ(bad.code, 5);
  EXPECT_EQ(backend_->requests(testkit::LoginBackend::kWhoami).size(), before);

  Ran none = run({"whoami"});
  EXPECT_EQ(none.code, 3);
  EXPECT_NE(none.err.find("not logged in to " + api()), std::string::npos);
}

TEST_F(LoginE2E, LogoutRevokesTheKeyOrWarnsWhenTheBackendIsAway) {
  logins_.add_key("vqk_first_key", "key_1", "org_1");
  ASSERT_EQ(run({"login", "--token", "vqk_first_key"}).code, 0);
  Ran out = run({"logout"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_NE(out.out.find("Logged out of " + api() + "."), std::string::npos);
  EXPECT_NE(out.out.find("The key is revoked and removed from this machine."), std::string::npos);
  EXPECT_TRUE(logins_.keys().at(0).revoked);
  EXPECT_EQ(config_text().find("[login]"), std::string::npos);
  EXPECT_NE(run({"logout"}).out.find("Not logged in to " + api() + "."), std::string::npos);

  logins_.add_key("vqk_second_key", "key_2", "org_1");
  ASSERT_EQ(run({"login", "--token", "vqk_second_key"}).code, 0);
  const std::string gone = api();
  backend_.reset();
  Ran away = run({"logout"});
  ASSERT_EQ(away.code, 0) << away.err;
  EXPECT_NE(away.out.find("Logged out of " + gone + "."), std::string::npos);
  EXPECT_NE(away.out.find("  ! Could not revoke the key on the server (could not reach"),
            std::string::npos)
      << away.out;
  EXPECT_NE(away.out.find("Settings › API keys."), std::string::npos);
  EXPECT_EQ(config_text().find("vqk_second_key"), std::string::npos);
  EXPECT_EQ(away.out.find("vqk_second_key"), std::string::npos);
}

TEST_F(LoginE2E, LogoutOfOneOrgLeavesTheOthersAndPromotesTheNextLogin) {
  logins_.add_key("vqk_main_key", "key_1", "org_1");
  logins_.add_key("vqk_other_key", "key_2", "org_2");
  logins_.add_key("vqk_third_key", "key_3", "org_3");
  std::filesystem::create_directories(home());
  std::ofstream(home() / "config.toml")
      << "[login]\napi = \"" << api() << "\"\norg_id = \"org_1\"\nstorage = \"file\"\n"
      << "token = \"vqk_main_key\"\n\n[[other_logins]]\napi = \"" << api()
      << "\"\norg_id = \"org_2\"\norg_name = \"Beta\"\nstorage = \"file\"\n"
      << "token = \"vqk_other_key\"\n\n[[other_logins]]\napi = \"" << api()
      << "\"\norg_id = \"org_3\"\nstorage = \"file\"\ntoken = \"vqk_third_key\"\n";
  Ran nothing = run({"logout", "--org", "acme"});
  EXPECT_NE(nothing.out.find("Not logged in to an org called acme at " + api() + "."),
            std::string::npos);
  Ran beta = run({"logout", "--org", "beta"});
  ASSERT_EQ(beta.code, 0) << beta.err;
  EXPECT_TRUE(logins_.keys().at(1).revoked);
  EXPECT_FALSE(logins_.keys().at(0).revoked);
  EXPECT_EQ(config_text().find("org_2"), std::string::npos);
  EXPECT_NE(config_text().find("[login]\napi = \"" + api() + "\"\norg_id = \"org_1\""),
            std::string::npos);

  // The main login goes; the next login at the API base becomes the main one and still works.
  ASSERT_EQ(run({"logout"}).code, 0);
  EXPECT_NE(config_text().find("[login]\napi = \"" + api() + "\"\norg_id = \"org_3\""),
            std::string::npos)
      << config_text();
  EXPECT_EQ(config_text().find("other_logins"), std::string::npos);
  Ran who = run({"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out)["org"]["id"], "org_3");
}

TEST_F(LoginE2E, SecretServiceKeepsTheTokenOutOfTheFile) {
  testkit::SecretServiceBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  env_.erase("VANTORQUE_KEYRING");
  for (const auto& [name, value] : bus.env()) env_[name] = value;
  logins_.add_key("vqk_keyring_key", "key_5", "org_5");
  Ran login = run({"login", "--token", "vqk_keyring_key"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_NE(login.out.find("Secret Service keyring"), std::string::npos) << login.out;
  EXPECT_EQ(config_text().find("vqk_keyring_key"), std::string::npos);
  EXPECT_NE(config_text().find("account = \"" + api() + "#key_5\""), std::string::npos);
  Ran who = run({"whoami"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_NE(who.out.find("  Stored in Secret Service keyring"), std::string::npos) << who.out;
  ASSERT_EQ(run({"logout"}).code, 0);
  EXPECT_TRUE(logins_.keys().at(0).revoked);

  // A locked keyring is not asked to unlock: the token goes to the file.
  bus.use_in_this_process();
  ASSERT_TRUE(bus.lock());
  logins_.add_key("vqk_locked_key", "key_6", "org_6");
  Ran locked = run({"login", "--token", "vqk_locked_key"});
  ASSERT_EQ(locked.code, 0) << locked.err;
  EXPECT_NE(locked.out.find("No system keychain was available"), std::string::npos);
}

TEST_F(LoginE2E, WithoutASessionBusTheTokenGoesToTheFileAtOnce) {
  env_.erase("VANTORQUE_KEYRING");
  env_["XDG_RUNTIME_DIR"] = (tmp_.path() / "no-run").string();
  Ran r = run({"login", "--token", "static-token"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("No system keychain was available"), std::string::npos);
}

TEST_F(LoginE2E, LoginRefusesPlainHttpToAnotherHostAndTakesEvery127Form) {
  const std::string address = own_address();
  if (!address.empty()) {
    CountingListener listener(address);
    ASSERT_NE(listener.port(), 0);
    const std::string there = "http://" + address + ":" + std::to_string(listener.port());
    env_["VANTORQUE_API"] = there;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"login", "--device"}, std::vector<std::string>{"login"}}) {
      Ran r = run(words);
      EXPECT_EQ(r.code, 1) << words.size() << r.out << r.err;
      EXPECT_NE(r.err.find("refusing to log in over unencrypted HTTP to " + there),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(home() / "config.toml"));
  }

  // A short form of 127.0.0.1 is this machine: the login and every later command work.
  const std::string port = api().substr(api().rfind(':') + 1);
  env_["VANTORQUE_API"] = "http://127.1:" + port;
  Ran login = run({"login", "--device"});
  ASSERT_EQ(login.code, 0) << login.err;
  Ran who = run({"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out)["org"]["id"], "org_1") << who.out;
  if (address.empty()) GTEST_SKIP() << "this machine has no address that is not loopback";
}

TEST_F(LoginE2E, AnOpenerThatFailsLeavesThePageToOpenByHand) {
  const auto bin = tmp_.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  env_["PATH"] = bin.string() + ":" + env_["PATH"];
  env_.erase("VANTORQUE_NO_BROWSER");
  Ran r = browser_login(
      [&](testkit::StartedLogin& l) { return "/callback?code=" + logins_.approve(l); });
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Open this page to approve this login:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Opened your browser"), std::string::npos) << r.out;
}

TEST_F(LoginE2E, BackendTextsWithLineBreaksStayOnTheirLine) {
  logins_.user_code = "ABCD\r\nEFGH";
  logins_.org_name = "Acme\nCorp";
  Ran r = run({"login", "--device"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  bool code_line = false;
  for (const std::string& line : lines_of(r.out)) {
    if (line.rfind("  Code", 0) != 0) continue;
    code_line = true;
    EXPECT_NE(line.find("ABCD"), std::string::npos) << line;
    EXPECT_NE(line.find("EFGH"), std::string::npos) << line;
  }
  EXPECT_TRUE(code_line) << r.out;
  EXPECT_NE(r.out.find("Logged in to Acme Corp as dev@acme.test."), std::string::npos) << r.out;
}

TEST_F(LoginE2E, ATokenWithALineBreakOrABlankTokenIsAUsageError) {
  for (const std::string& token :
       {std::string("vqk_a\r\nb"), std::string("static\r\ntoken"), std::string("static\ttoken")}) {
    Ran r = run({"login", "--token", token});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("the token holds a line break or another control character"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home() / "config.toml"));
  EXPECT_TRUE(backend_->requests(testkit::LoginBackend::kWhoami).empty());

  Ran blank = run({"whoami", "--token", ""});
  EXPECT_EQ(blank.code, 2) << blank.out << blank.err;
  EXPECT_NE(blank.err.find("--token needs a token"), std::string::npos) << blank.err;
  EXPECT_EQ(blank.out.find("static"), std::string::npos) << blank.out;
}

TEST_F(LoginE2E, LogoutSaysWhereAKeyItCouldNotRemoveStillIs) {
  testkit::SecretServiceBus bus;
  if (!bus.ready()) GTEST_SKIP() << bus.why_not();
  env_.erase("VANTORQUE_KEYRING");
  for (const auto& [name, value] : bus.env()) env_[name] = value;

  // The keyring switched off over a login kept in it.
  logins_.add_key("vqk_kept_key", "key_5", "org_5");
  ASSERT_EQ(run({"login", "--token", "vqk_kept_key"}).code, 0);
  env_["VANTORQUE_KEYRING"] = "file";
  Ran off = run({"logout"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_NE(flat(off.out).find("Could not revoke the key or remove it from this machine: "
                               "VANTORQUE_KEYRING=file keeps the keyring out of reach. It is "
                               "still in the Secret Service keyring under " +
                               api() + "#key_5; revoke it in Settings › API keys."),
            std::string::npos)
      << off.out;
  EXPECT_EQ(off.out.find("revoked and removed"), std::string::npos) << off.out;
  EXPECT_FALSE(logins_.keys().at(0).revoked);

  // A locked keyring.
  env_.erase("VANTORQUE_KEYRING");
  logins_.add_key("vqk_locked_key", "key_6", "org_6");
  ASSERT_EQ(run({"login", "--token", "vqk_locked_key"}).code, 0);
  bus.use_in_this_process();
  ASSERT_TRUE(bus.lock());
  Ran locked = run({"logout"});
  ASSERT_EQ(locked.code, 0) << locked.err;
  EXPECT_NE(flat(locked.out)
                .find("Could not revoke the key or remove it from this machine: the "
                      "keyring is locked. It is still in the Secret Service keyring "
                      "under " +
                      api() + "#key_6; revoke it in Settings › API keys."),
            std::string::npos)
      << locked.out;
  EXPECT_FALSE(logins_.keys().at(1).revoked);
}

TEST_F(LoginE2E, ASessionBusThatNeverAnswersCostsAtMostTheBound) {
  SilentBus bus(tmp_.path() / "bus");
  ASSERT_TRUE(bus.ok());
  env_.erase("VANTORQUE_KEYRING");
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  logins_.add_key("vqk_silent_key", "key_7", "org_7");
  auto [login, took] = run_timed({"login", "--token", "vqk_silent_key"}, 60);
  EXPECT_EQ(login.code, 1) << login.out << login.err;
  EXPECT_NE(flat(login.err).find("could not store the key: the session bus at " + bus.address() +
                                 " did not answer within 5 s; set VANTORQUE_KEYRING=file"),
            std::string::npos)
      << login.err;
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(slurp(home() / "config.toml").find("vqk_silent_key"), std::string::npos);

  // A command that only reads the store finds no token.
  auto [jobs, jobs_took] = run_timed({"jobs", "list"}, 60);
  EXPECT_EQ(jobs.code, 3) << jobs.out << jobs.err;
  EXPECT_NE(jobs.err.find("not logged in"), std::string::npos) << jobs.err;
  EXPECT_LT(jobs_took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace login_e2e_test
}  // namespace vq::e2e
