#include "pipeline/delivery_ledger.hpp"

#include <algorithm>
#include <iterator>

namespace vq::pipeline {

DeliveryLedger::DeliveryLedger(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t DeliveryLedger::key(std::string_view id) {
  if (id.size() == 16) {
    std::uint64_t value = 0;
    bool hex = true;
    for (char c : id) {
      if (c >= '0' && c <= '9') {
        value = value << 4 | static_cast<std::uint64_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value = value << 4 | static_cast<std::uint64_t>(c - 'a' + 10);
      } else {
        hex = false;
        break;
      }
    }
    if (hex) return value;
  }
  // FNV-1a over the bytes.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : id) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool DeliveryLedger::contains(std::string_view id) const {
  const std::uint64_t k = key(id);
  if (latest_.count(k) > 0) return true;
  return std::any_of(runs_.begin(), runs_.end(), [k](const std::vector<std::uint64_t>& run) {
    return std::binary_search(run.begin(), run.end(), k);
  });
}

void DeliveryLedger::add(std::string_view id) {
  if (latest_.size() >= capacity_) {
    std::vector<std::uint64_t> run(latest_.begin(), latest_.end());
    std::sort(run.begin(), run.end());
    latest_.clear();
    runs_.push_back(std::move(run));
    while (runs_.size() >= 2 && runs_[runs_.size() - 2].size() < 2 * runs_.back().size()) {
      std::vector<std::uint64_t>& older = runs_[runs_.size() - 2];
      const std::vector<std::uint64_t>& newer = runs_.back();
      std::vector<std::uint64_t> merged;
      merged.reserve(older.size() + newer.size());
      std::merge(older.begin(), older.end(), newer.begin(), newer.end(),
                 std::back_inserter(merged));
      older = std::move(merged);
      runs_.pop_back();
    }
  }
  latest_.insert(key(id));
}

}  // namespace vq::pipeline
