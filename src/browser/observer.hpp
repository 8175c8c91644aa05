// The browser observer: it finds a Chromium-family browser, prepares its profile (and, when the
// assessment asks, the recorder extension's native-messaging host and the active-browser
// pointer) inside the session's install transaction, and while the recorder runs it launches
// the recorded browser and forwards every capture record to the recorder.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json/json.hpp"
#include "base/sync/sync.hpp"
#include "browser/capture/capture.hpp"
#include "browser/config.hpp"
#include "browser/devtools/launch.hpp"
#include "observers/observer.hpp"
#include "schema/envelope.hpp"

namespace vq::browser {

// The started browser of one run, its capture thread and the receiving end of its records.
struct RunningBrowser {
  BrowserProcess process;
  std::thread capture;
  sync::Receiver<json::Value> records;
  // Set when the capture thread ended by a fault of its own: what went wrong.
  std::shared_ptr<std::optional<std::string>> fault;
  // Set once the capture thread has ended (the browser's pipe closed).
  std::shared_ptr<std::atomic<bool>> done;
  // The capture's counts of what it left out, and the word that ends it at once.
  std::shared_ptr<capture::CaptureShared> shared;
};

class BrowserObserver final : public observers::Observer {
 public:
  BrowserObserver() = default;
  // A browser located beforehand: no search is made.
  explicit BrowserObserver(FoundBrowser browser) : browser_(std::move(browser)) {}

  std::string_view id() const override { return "browser"; }
  observers::Detection detect(const observers::ObserverContext& ctx) const override;
  Result<void> install(const observers::ObserverContext& ctx,
                       observers::InstallTxn& txn) const override;
  Result<void> uninstall(const json::Value& data) const override;
  observers::ObserverRun start(std::shared_ptr<const Observer> self, observers::ObserverContext ctx,
                               observers::EnvelopeSender tx) const override;
  std::optional<schema::Envelope> canary(const observers::ObserverContext& ctx) const override;

  // v 1, source "browser", the surface, `session` always present, received now, no meta.
  static schema::Envelope make_envelope(std::string_view session, schema::Surface surface,
                                        json::Value payload);

  // Queues capture_started, launches the browser on its start page and starts the version
  // probe and the capture, which navigates the first page to the options' start URL.
  static Result<RunningBrowser> launch_capture(const LaunchOptions& options, CaptureRules rules,
                                               const std::optional<std::string>& title_marker);

  // Wraps each record and sends it on until every sender is gone or the recorder's channel is.
  static void forward_events(sync::Receiver<json::Value>& records, const std::string& session,
                             const observers::EnvelopeSender& tx);

 private:
  std::optional<FoundBrowser> locate(const std::filesystem::path& home) const;

  std::optional<FoundBrowser> browser_;
};

}  // namespace vq::browser
