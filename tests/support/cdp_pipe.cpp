#include "support/cdp_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace vq::testkit {

namespace fs = std::filesystem;
using PipeWaitClock = std::chrono::steady_clock;  // the pipe waits are the system's

std::optional<fs::path> CdpPipe::find_browser() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return fs::path(p);
  }
  return std::nullopt;
}

CdpPipe::CdpPipe(const fs::path& browser, const fs::path& profile_dir) {
  int in[2];   // we write, the browser reads on fd 3
  int out[2];  // the browser writes on fd 4, we read
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return;
  }
  std::vector<std::string> args = {browser.string(),
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_dir.string(),
                                   "about:blank"};
  // The browser's crash handler writes inside the test's profile, not under the user's home.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("BREAKPAD_DUMP_LOCATION=")) env_text.emplace_back(*e);
  }
  env_text.push_back("BREAKPAD_DUMP_LOCATION=" + (profile_dir / "Crash Reports").string());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Fds 3 and 4 are the browser's pipe ends; everything else is closed on exec.
    // Moved above fd 4 first, so that neither end is overwritten by the other's dup2.
    int r = ::fcntl(in[0], F_DUPFD, 10);
    int w = ::fcntl(out[1], F_DUPFD, 10);
    ::dup2(r, 3);
    ::dup2(w, 4);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_browser_ = in[1];
  from_browser_ = out[0];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << errno;
}

CdpPipe::~CdpPipe() {
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  if (pid_ > 0) {
    // The browser leaves when its pipe closes; a stubborn one is stopped.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool CdpPipe::read_one(std::chrono::milliseconds timeout) {
  const auto deadline = PipeWaitClock::now() + timeout;
  while (true) {
    const std::size_t nul = buffer_.find('\0');
    if (nul != std::string::npos) {
      nlohmann::json message = nlohmann::json::parse(buffer_.substr(0, nul), nullptr, false);
      buffer_.erase(0, nul + 1);
      if (message.contains("id")) {
        replies_.push_back(std::move(message));
      } else {
        events_.push_back(std::move(message));
      }
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PipeWaitClock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{from_browser_, POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::read(from_browser_, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

nlohmann::json CdpPipe::call(std::string_view method, nlohmann::json params,
                             const std::optional<std::string>& session,
                             std::chrono::milliseconds timeout) {
  const long id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (session) message["sessionId"] = *session;
  std::string text = message.dump();
  text.push_back('\0');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(to_browser_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write to the browser failed for " << method;
      return nullptr;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto deadline = PipeWaitClock::now() + timeout;
  while (true) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if ((*it)["id"] == id) {
        nlohmann::json reply = std::move(*it);
        replies_.erase(it);
        if (reply.contains("result")) return reply["result"];
        return reply;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PipeWaitClock::now());
    if (left.count() <= 0 || !read_one(left)) {
      ADD_FAILURE() << "no reply from the browser to " << method;
      return nullptr;
    }
  }
}

bool CdpPipe::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                       std::chrono::milliseconds timeout) {
  const auto deadline = PipeWaitClock::now() + timeout;
  while (!done(events_)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PipeWaitClock::now());
    if (left.count() <= 0) return false;
    read_one(left);
  }
  return true;
}

}  // namespace vq::testkit
