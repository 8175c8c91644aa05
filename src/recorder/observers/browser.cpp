#include "recorder/observers/browser.hpp"

#include <nlohmann/json.hpp>

#include "recorder/control/control.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/observers/observers.hpp"
#include "session/observer_table.hpp"

namespace vq::recorder {
namespace {

void answer_browser(RecorderState& state, bool ok, std::string message) {
  if (!state.pending_browser) return;
  control::write_reply(state.session_dir, ControlResult{state.pending_browser->id, ok,
                                                        std::move(message), std::nullopt, nullptr});
  state.pending_browser.reset();
}

}  // namespace

Result<std::string> open_browser(ObserverPart& state, const std::optional<std::string>& url) {
  if (auto task = state.observer_tasks.find("browser");
      task != state.observer_tasks.end() && task->second.running()) {
    return Error("the session browser is already open");
  }
  const session::ObserverState* observer = state.record.observer("browser");
  if (!observer || observer->status == session::ObserverStatus::Failed) {
    return Error("this session does not record a browser (no armed `browser` observer)");
  }
  std::optional<observers::ObserverContext> ctx = observer_context(state, "browser");
  if (!ctx) return Error("no workspace");
  if (url) {
    json::Value& config = ctx->observer.config;
    if (!config.is_object()) config = json::Value::object();
    config["start_url"] = *url;
  }
  observers::ObserverHandle browser =
      observers::find_observer(state.services.observers(), "browser");
  if (!browser) return Error("browser observer");
  spawn_observer(state, std::move(browser), std::move(*ctx));
  health_event(state, "browser", schema::HealthStatus::Ok, std::nullopt);
  return url ? "opening the session browser at " + *url
             : std::string("opening the session browser");
}

void await_browser_launch(RecorderState& state, std::string request_id, std::string message) {
  if (state.pending_browser) answer_browser(state, true, state.pending_browser->message);
  state.pending_browser = RecorderState::PendingBrowser{std::move(request_id), std::move(message),
                                                        state.steady().now() + kBrowserLaunchWait};
}

void browser_envelope_seen(RecorderState& state, const schema::Envelope& envelope) {
  if (!state.pending_browser ||
      !session::is_observer_kind(envelope.source, session::ObserverKind::kBrowser)) {
    return;
  }
  const json::Value& payload = envelope.payload;
  if (payload.is_object()) {
    if (auto event = payload.find("event"); event != payload.end() && *event == "capture_started") {
      return;
    }
  }
  answer_browser(state, true, state.pending_browser->message);
}

void browser_observer_ended(RecorderState& state, const ObserverEnded& ended) {
  if (!state.pending_browser ||
      !session::is_observer_kind(ended.id, session::ObserverKind::kBrowser)) {
    return;
  }
  answer_browser(state, false,
                 ended.error ? "the session browser could not start: " + *ended.error
                             : std::string("the session browser closed as it started"));
}

void browser_wait_tick(RecorderState& state, bool finish) {
  if (!state.pending_browser) return;
  if (finish || state.steady().now() >= state.pending_browser->deadline) {
    answer_browser(state, true, state.pending_browser->message);
  }
}

}  // namespace vq::recorder
