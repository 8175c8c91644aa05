#include "browser/observer.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/sync/wait.hpp"
#include "base/text/path_text.hpp"
#include "browser/capture/bounds.hpp"
#include "browser/native_host/host_install.hpp"
#include "browser/native_host/owned_file.hpp"
#include "browser/native_host/pointer.hpp"
#include "observers/install/install_txn.hpp"
#include "platform/process.hpp"
#include "schema/events/enums.hpp"

namespace vq::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNoBrowser = "no Chromium-family browser found";

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

json::Value capture_started(const LaunchOptions& options, const CaptureRules& rules,
                            bool headless) {
  json::Value browser = json::Value::object();
  browser["path"] = path_lossy(options.browser.path);
  browser["flavor"] = browser_kind_to_value(options.browser.kind);
  json::Value record = json::Value::object();
  record["type"] = "session";
  record["event"] = "capture_started";
  record["browser"] = std::move(browser);
  record["headless"] = headless;
  record["origins"] = rules.allowlist.patterns().size();
  record["off_allowlist"] = off_allowlist::to_value(rules.allowlist.policy());
  record["adapters"] = adapter::summaries_json(adapter::summaries(rules.adapters));
  record["adapters_hash"] = adapter::adapters_hash(rules.adapters);
  return record;
}

// How often the capture's drops are journalled at most while they go on.
constexpr auto kDropReportGap = std::chrono::seconds(5);

// The health record of what the capture left out.
schema::Envelope drops_envelope(const std::string& session, std::string detail) {
  schema::Envelope envelope = schema::health_envelope(
      capture::kHealthName, schema::HealthStatus::Degraded, std::move(detail));
  envelope.session = session;
  return envelope;
}

// The messages the client read past for their length are among what the capture left out.
capture::CaptureDrops& with_read_past(const CdpClient& client, capture::CaptureDrops& drops) {
  const cdp::ReadPast past = client.take_read_past();
  drops.messages += past.messages;
  drops.message_bytes += past.bytes;
  return drops;
}

json::Value session_record(std::string_view event) {
  json::Value record = json::Value::object();
  record["event"] = std::string(event);
  record["type"] = "session";
  return record;
}

void probe_version(CdpClient client, RecordSender records) {
  auto reply = client.call("Browser.getVersion", json::Value::object());
  if (!reply.ok()) return;
  json::Value record = session_record("browser_version");
  const json::Value& result = *reply;
  auto member = [&](const char* key) {
    if (result.is_object()) {
      if (auto it = result.find(key); it != result.end()) return *it;
    }
    return json::Value(nullptr);
  };
  record["product"] = member("product");
  record["protocol"] = member("protocolVersion");
  (void)records.send(std::move(record));
}

}  // namespace

std::optional<FoundBrowser> BrowserObserver::locate(const fs::path& home) const {
  if (browser_) return browser_;
  return launch::find_browser(home);
}

observers::Detection BrowserObserver::detect(const observers::ObserverContext& ctx) const {
  observers::Detection d;
  auto config = BrowserConfig::parse(ctx.observer.config);
  if (config.ok()) {
    // Said here, where the start shows it, not later as a capture that never began.
    if (auto refused = observer::origins_problem(*config)) {
      d.notes.push_back("config: " + *refused);
    } else if (auto adapters = observer::load_adapters(*config); !adapters.ok()) {
      d.notes.push_back("config: " + adapters.error().to_string());
    }
  } else {
    d.notes.push_back("config: " + config.error().to_string());
  }
  const std::optional<FoundBrowser> found = locate(ctx.home);
  if (!found) {
    d.notes.push_back(
        "No Chrome or Chromium found. Install Google Chrome or set VANTORQUE_CHROME.");
    return d;
  }
  const std::string shown = path_lossy(found->path);
  const bool exists = is_file(found->path);
  if (!exists) d.notes.push_back(shown + " does not exist");
  if (found->kind == BrowserKind::ChromiumSnap) {
    d.notes.push_back("Snap Chromium: profile is kept under ~/snap/chromium/common/vantorque.");
  }
  d.notes.push_back("browser: " + shown + " (" + std::string(browser_kind_display(found->kind)) +
                    ")");
  d.found = exists;
  d.ready = exists;
  for (const std::string& note : d.notes) {
    if (note.starts_with("config:")) d.ready = false;
  }
  return d;
}

Result<void> BrowserObserver::install(const observers::ObserverContext& ctx,
                                      observers::InstallTxn& txn) const {
  VQ_ASSIGN(BrowserConfig config, BrowserConfig::parse(ctx.observer.config));
  const std::optional<FoundBrowser> found = locate(ctx.home);
  if (!found) return Error(std::string(kNoBrowser));
  const fs::path profile = launch::profile_dir(found->kind, ctx.home, ctx.session_dir, ctx.session);
  VQ_TRY(txn.create_dir_all(profile));
  VQ_TRY(txn.push(observers::RemoveDir{profile, true}));
  if (!config.extension) return ok();

  // The recorded browser runs on a profile directory of its own, and then reads host manifests
  // from that profile as well as from the user's browser folder.
  VQ_TRY(native_host::install(txn, kThisOs, found->kind, ctx.home, ctx.exe, ctx.session,
                              {profile / "NativeMessagingHosts"}));
  schema::ActiveSession active;
  active.session = ctx.session;
  active.spool = ctx.session_dir / "native-host.ndjson";
  active.origins = config.origins;
  active.off_allowlist = native_host::to_schema(config.off_allowlist);
  active.adapters_dir = config.adapters_dir;
  const fs::path pointer = native_host::active_session_path(ctx.home);
  if (pointer.has_parent_path()) VQ_TRY(txn.create_dir_all(pointer.parent_path()));
  VQ_ASSIGN(std::string bytes, active.serialize_pretty());
  return owned_file::write(txn, pointer, bytes, owned_file::WriteOptions::for_pointer(ctx.session));
}

Result<void> BrowserObserver::uninstall(const json::Value& data) const {
  if (!data.is_object()) return ok();
  const auto op = data.find("op");
  if (op == data.end() || !op->is_string()) return ok();
  if (*op == owned_file::kOp) return owned_file::undo(data);
  if (*op != "reg_delete") return ok();
  return native_host::reg_undo(data);
}

std::optional<schema::Envelope> BrowserObserver::canary(
    const observers::ObserverContext& ctx) const {
  json::Value payload = json::Value::object();
  payload["type"] = "canary";
  return make_envelope(ctx.session, schema::Surface::Cdp, std::move(payload));
}

schema::Envelope BrowserObserver::make_envelope(std::string_view session, schema::Surface surface,
                                                json::Value payload) {
  schema::Envelope envelope;
  envelope.session = std::string(session);
  envelope.source = "browser";
  envelope.surface = surface;
  envelope.received_at = time::now_utc();
  envelope.payload = std::move(payload);
  return envelope;
}

Result<RunningBrowser> BrowserObserver::launch_capture(
    const LaunchOptions& options, CaptureRules rules,
    const std::optional<std::string>& title_marker) {
  auto [records_tx, records_rx] = sync::make_channel<json::Value>();
  (void)records_tx.send(capture_started(options, rules, options.headless));
  LaunchOptions launch_options = options;
  launch_options.start_url.reset();
  VQ_ASSIGN(auto launched, launch::spawn_with_pipes(launch_options));
  auto settings = std::make_shared<CaptureSettings>();
  settings->title_marker = title_marker;
  settings->start_url = options.start_url;
  settings->rules = std::move(rules);

  RunningBrowser running{std::move(launched.first),
                         {},
                         std::move(records_rx),
                         std::make_shared<std::optional<std::string>>(),
                         std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<capture::CaptureShared>()};
  const CdpClient client = running.process.client();
  std::thread(probe_version, client, records_tx).detach();
  running.capture = std::thread([client, events = std::move(launched.second),
                                 settings = std::shared_ptr<const CaptureSettings>(settings),
                                 tx = std::move(records_tx), fault = running.fault,
                                 done = running.done, shared = running.shared]() mutable {
    try {
      capture::run_loop(client, std::move(events), settings, std::move(tx), shared);
    } catch (const std::exception& e) {
      *fault = e.what();
    } catch (...) {
      *fault = "unknown fault";
    }
    *done = true;
  });
  return running;
}

void BrowserObserver::forward_events(sync::Receiver<json::Value>& records,
                                     const std::string& session,
                                     const observers::EnvelopeSender& tx) {
  while (auto record = records.recv()) {
    if (!tx.send(make_envelope(session, schema::Surface::Cdp, std::move(*record)))) return;
  }
}

observers::ObserverRun BrowserObserver::start(std::shared_ptr<const Observer> self,
                                              observers::ObserverContext ctx,
                                              observers::EnvelopeSender tx) const {
  return [self = std::move(self), ctx = std::move(ctx), tx = std::move(tx)]() -> Result<void> {
    const auto& me = static_cast<const BrowserObserver&>(*self);
    VQ_ASSIGN(BrowserConfig config, BrowserConfig::parse(ctx.observer.config));
    const std::optional<FoundBrowser> found = me.locate(ctx.home);
    if (!found) return Error(std::string(kNoBrowser));
    LaunchOptions options;
    options.browser = *found;
    options.profile_dir = launch::profile_dir(found->kind, ctx.home, ctx.session_dir, ctx.session);
    options.window_title = "Vantorque: recorded session " + ctx.session;
    options.extra_args = config.extra_args;
    options.start_url = config.start_url;
    options.headless = config.headless;
    options.no_sandbox = platform::running_as_superuser();
    VQ_ASSIGN(CaptureRules rules, observer::capture_context(config));
    VQ_ASSIGN(RunningBrowser running,
              launch_capture(options, std::move(rules), config.title_marker));

    std::thread forward(
        [&running, &tx, session = ctx.session] { forward_events(running.records, session, tx); });
    // The recorder stops its observers by closing their channel: the browser then goes at
    // once and nothing more is sent, whether this loop or the forwarding of a record finds the
    // channel closed first; the capture ends without making more. Otherwise it ends when the
    // browser does, whenever that is. Meanwhile what the capture left out is journalled.
    const wait::SteadyClock& clock = wait::real_clock();
    capture::DropReports reports(clock, kDropReportGap);
    const CdpClient& client = running.process.client();
    bool stopped = false;
    wait::poll_until(clock, wait::TimePoint::max(), wait::Backoff::fixed(50ms), [&] {
      if (auto detail = reports.due(with_read_past(client, running.shared->drops)))
        (void)tx.send(drops_envelope(ctx.session, std::move(*detail)));
      if (running.done->load()) return true;
      if (!stopped && tx.is_closed()) {
        stopped = true;
        running.shared->abandon = true;
        running.process.shut_down();
      }
      return false;
    });
    running.capture.join();
    if (auto detail = reports.rest(with_read_past(client, running.shared->drops))) {
      // What was left out since the last record is counted too when the recorder stopped
      // listening first: its finish takes the record in once the observers have ended.
      schema::Envelope last = drops_envelope(ctx.session, std::move(*detail));
      if (!tx.send(last)) observers::keep_unsent(std::move(last));
    }
    running.process.shut_down();
    forward.join();
    if (stopped) return ok();
    (void)tx.send(
        make_envelope(ctx.session, schema::Surface::Cdp, session_record("browser_exited")));
    if (*running.fault) return Error("browser capture failed: " + **running.fault);
    return ok();
  };
}

}  // namespace vq::browser
