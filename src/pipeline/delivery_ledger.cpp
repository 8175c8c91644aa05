#include "pipeline/delivery_ledger.hpp"

#include <algorithm>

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
  return latest_.count(k) > 0 || std::binary_search(older_.begin(), older_.end(), k);
}

void DeliveryLedger::add(std::string_view id) {
  if (latest_.size() >= capacity_) {
    older_.assign(latest_.begin(), latest_.end());
    std::sort(older_.begin(), older_.end());
    latest_.clear();
  }
  latest_.insert(key(id));
}

}  // namespace vq::pipeline
