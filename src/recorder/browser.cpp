#include "recorder/browser.hpp"

#include <nlohmann/json.hpp>

#include "recorder/intake.hpp"
#include "recorder/observers.hpp"

namespace vq::recorder {

Result<std::string> open_browser(RecorderState& state, const std::optional<std::string>& url) {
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
  if (!browser || !is_available(*browser)) return Error("browser observer");
  spawn_observer(state, std::move(browser), std::move(*ctx));
  health_event(state, "browser", schema::HealthStatus::Ok, std::nullopt);
  return url ? "opening the session browser at " + *url
             : std::string("opening the session browser");
}

}  // namespace vq::recorder
