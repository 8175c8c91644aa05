// A scripted browser on the far side of two pipes: the client under test writes commands into
// one and reads replies and events from the other, as it does over the browser's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/sync/sync.hpp"
#include "browser/devtools/cdp.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace vq::browser::testing {

using json::Value;

class FakeBrowser {
 public:
  FakeBrowser() {
    auto commands = platform::create_pipe();
    auto events = platform::create_pipe();
    if (!commands.ok() || !events.ok()) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    client_write_ = std::move(commands->write);
    commands_ = std::move(commands->read);
    client_read_ = std::move(events->read);
    events_ = std::move(events->write);
  }

  // The client over the client's ends; call once.
  std::pair<CdpClient, sync::Receiver<CdpEvent>> connect() {
    return CdpClient::connect(std::move(client_read_), std::move(client_write_));
  }

  // The next whole command the client wrote, NUL included; none after `timeout`.
  std::optional<std::string> next_raw(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nul = pending_.find('\0'); nul != std::string::npos) {
        std::string one = pending_.substr(0, nul + 1);
        pending_.erase(0, nul + 1);
        return one;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !commands_.is_open()) return std::nullopt;
      auto ready = platform::wait_readable(commands_, left);
      if (!ready.ok()) return std::nullopt;
      if (!*ready) continue;
      char buf[65536];
      auto n = platform::real_file_ops().read(commands_, buf, sizeof buf);
      if (!n.ok() || *n == 0) return std::nullopt;
      pending_.append(buf, *n);
    }
  }

  // The next command, parsed.
  std::optional<Value> next_command(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto raw = next_raw(timeout);
    if (!raw) return std::nullopt;
    raw->pop_back();
    auto parsed = json::parse(*raw);
    EXPECT_TRUE(parsed.ok()) << *raw;
    return parsed.ok() ? std::optional<Value>(*parsed) : std::nullopt;
  }

  // Writes bytes as they are (the test adds the NULs).
  void send_raw(std::string_view bytes) {
    std::lock_guard lock(write_mu_);
    // A client whose reader has gone makes the write fail, not end the test.
    platform::block_sigpipe_on_this_thread();
    if (events_.is_open()) (void)platform::write_all(platform::real_file_ops(), events_, bytes);
  }
  // One message: the compact JSON text and its NUL.
  void send(const Value& message) { send_raw(json::to_compact(message) + std::string(1, '\0')); }
  void reply(std::uint64_t id, const Value& result) { send(Value{{"id", id}, {"result", result}}); }

  // The browser's side of the event pipe goes away: the client's reader sees its end.
  void close_events() {
    std::lock_guard lock(write_mu_);
    events_ = platform::File();
  }
  // The browser stops reading commands: the client's writes fail.
  void close_commands() { commands_ = platform::File(); }

 private:
  platform::File client_read_, client_write_;
  platform::File commands_, events_;
  std::string pending_;
  std::mutex write_mu_;
};

// A fake browser that answers on a thread of its own: every command is logged, and `answer`
// decides its reply (none leaves it unanswered; the default answers {}).
class ScriptedBrowser {
 public:
  using Answer = std::function<std::optional<Value>(const Value& command)>;

  explicit ScriptedBrowser(Answer answer = nullptr) : answer_(std::move(answer)) {}
  ~ScriptedBrowser() { stop(); }

  std::pair<CdpClient, sync::Receiver<CdpEvent>> start() {
    auto connected = fake_.connect();
    thread_ = std::thread([this] {
      while (!stopping_) {
        auto cmd = fake_.next_command(std::chrono::milliseconds(50));
        if (!cmd) continue;
        {
          std::lock_guard lock(mu_);
          log_.push_back(*cmd);
        }
        std::optional<Value> result =
            answer_ ? answer_(*cmd) : std::optional<Value>(Value::object());
        if (result) fake_.reply((*cmd)["id"].get<std::uint64_t>(), *result);
      }
    });
    return connected;
  }

  void event(std::string method, Value params, std::optional<std::string> session = {}) {
    Value msg{{"method", std::move(method)}, {"params", std::move(params)}};
    if (session) msg["sessionId"] = *session;
    fake_.send(msg);
  }
  void close() { fake_.close_events(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Value> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Waits until `pred` holds for the log; false after `timeout`.
  bool wait_log(const std::function<bool(const std::vector<Value>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(log())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred(log());
  }
  FakeBrowser& fake() { return fake_; }

 private:
  FakeBrowser fake_;
  Answer answer_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Value> log_;
};

}  // namespace vq::browser::testing
