#include "pipeline/durable_head.hpp"

namespace vq::pipeline {

std::shared_ptr<DurableHead> DurableHead::create(std::uint64_t seq, std::string hash) {
  return std::make_shared<DurableHead>(seq, std::move(hash));
}

DurableHead::Value DurableHead::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::uint64_t DurableHead::seq() const {
  std::lock_guard lock(mu_);
  return value_.seq;
}

void DurableHead::publish(std::uint64_t seq, std::string hash) {
  // Build the new value outside the lock so the lock only covers the swap.
  Value next{seq, std::move(hash)};
  std::lock_guard lock(mu_);
  std::swap(value_, next);
}

}  // namespace vq::pipeline
