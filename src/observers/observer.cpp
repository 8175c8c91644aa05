#include "observers/observer.hpp"

namespace vq::observers {

Result<void> Observer::install(const ObserverContext&, InstallTxn&) const {
  return ok();
}

Result<void> Observer::uninstall(const json::Value&) const {
  return ok();
}

std::optional<schema::Envelope> Observer::canary(const ObserverContext&) const {
  return std::nullopt;
}

ObserverRun finished_run() {
  return [] { return ok(); };
}

ObserverHandle find_observer(const ObserverList& observers, std::string_view id) {
  for (const ObserverHandle& o : observers) {
    if (o && o->id() == id) return o;
  }
  return nullptr;
}

}  // namespace vq::observers
