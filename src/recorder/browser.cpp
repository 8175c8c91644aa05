#include "recorder/browser.hpp"

#include "recorder/intake.hpp"
#include "recorder/observers.hpp"

namespace vq::recorder {

Result<std::string> open_browser(RecorderState& state, const std::optional<std::string>& url) {
  (void)url;
  if (auto task = state.observer_tasks.find("browser");
      task != state.observer_tasks.end() && task->second.running()) {
    return Error("the session browser is already open");
  }
  const session::ObserverState* observer = state.record.observer("browser");
  if (!observer || observer->status == session::ObserverStatus::Failed) {
    return Error("this session does not record a browser (no armed `browser` observer)");
  }
  if (!state.observer_base) return Error("no workspace");
  // The recorded browser is not part of this build.
  return Error("browser observer");
}

}  // namespace vq::recorder
