// The shared record of how far the journal is on disk: the seq and chain hash of the last
// flushed record. The journal publishes into it after every flush; the upload client, the finish
// and the status writer read it. Everything up to `seq` is complete and on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vq::pipeline {

class DurableHead {
 public:
  struct Value {
    std::uint64_t seq = 0;
    std::string hash;
    bool operator==(const Value&) const = default;
  };

  // A new shared record, held by the journal and everyone it hands a reference to.
  static std::shared_ptr<DurableHead> create(std::uint64_t seq, std::string hash);

  DurableHead(std::uint64_t seq, std::string hash) : value_{seq, std::move(hash)} {}
  DurableHead(const DurableHead&) = delete;
  DurableHead& operator=(const DurableHead&) = delete;

  // A copy of both fields, taken under the lock.
  Value get() const;
  std::uint64_t seq() const;

  // Replaces both fields; only the journal's flush calls this.
  void publish(std::uint64_t seq, std::string hash);

 private:
  mutable std::mutex mu_;
  Value value_;
};

}  // namespace vq::pipeline
