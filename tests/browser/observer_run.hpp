// The browser observer's run on a thread of its own, with the envelopes it sends in hand.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "base/sync/sync.hpp"
#include "browser/observer.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser::testing {

struct ObserverRunning {
  testkit::TempDir dir;
  std::shared_ptr<BrowserObserver> observer;
  std::optional<sync::Receiver<schema::Envelope>> rx;
  std::future<Result<void>> done;

  ObserverRunning(FoundBrowser browser, const json::Value& config)
      : observer(std::make_shared<BrowserObserver>(std::move(browser))) {
    observers::ObserverContext ctx;
    ctx.session = "ses_abcde";
    ctx.observer.id = "browser";
    ctx.observer.config = config;
    ctx.home = dir.path();
    ctx.session_dir = dir.path() / "session";
    auto [tx, receiver] = sync::make_channel<schema::Envelope>();
    rx = std::move(receiver);
    auto work = observer->start(observer, ctx, std::move(tx));
    done = std::async(std::launch::async, std::move(work));
  }

  // Envelopes until one whose payload satisfies `stop`, at most 60 s.
  std::vector<schema::Envelope> until(const std::function<bool(const json::Value&)>& stop) {
    std::vector<schema::Envelope> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = rx->recv_for(std::chrono::seconds(1));
      if (!e) {
        if (rx->is_closed()) break;
        continue;
      }
      got.push_back(*e);
      if (stop(e->payload)) break;
    }
    return got;
  }
};

inline bool is_event(const json::Value& p, std::string_view event) {
  return p.is_object() && p.value("event", "") == event;
}

}  // namespace vq::browser::testing
