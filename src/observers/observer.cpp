#include "observers/observer.hpp"

#include <mutex>

namespace vq::observers {
namespace observer_cpp {
namespace {

std::mutex& unsent_mutex() {
  static std::mutex mu;
  return mu;
}
std::vector<schema::Envelope>& unsent_records() {
  static std::vector<schema::Envelope> records;
  return records;
}

}  // namespace
}  // namespace observer_cpp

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

void keep_unsent(schema::Envelope record) {
  std::lock_guard lock(observer_cpp::unsent_mutex());
  observer_cpp::unsent_records().push_back(std::move(record));
}

std::vector<schema::Envelope> take_unsent(std::string_view session) {
  std::lock_guard lock(observer_cpp::unsent_mutex());
  std::vector<schema::Envelope> taken;
  std::erase_if(observer_cpp::unsent_records(), [&](schema::Envelope& record) {
    if (record.session != session) return false;
    taken.push_back(std::move(record));
    return true;
  });
  return taken;
}

}  // namespace vq::observers
