#include "observers/journal_acks.hpp"

#include <utility>

namespace vq::observers {

void JournalAcks::settle(std::string_view source, std::string id) {
  std::lock_guard hold(mu_);
  auto it = settled_.find(source);
  if (it == settled_.end())
    it = settled_.emplace(std::string(source), std::vector<std::string>()).first;
  it->second.push_back(std::move(id));
}

std::vector<std::string> JournalAcks::take(std::string_view source) {
  std::lock_guard hold(mu_);
  auto it = settled_.find(source);
  if (it == settled_.end()) return {};
  std::vector<std::string> ids = std::move(it->second);
  settled_.erase(it);
  return ids;
}

}  // namespace vq::observers
