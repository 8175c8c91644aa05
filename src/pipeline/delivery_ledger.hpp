// Which deliveries the journal already holds, by the delivery id their senders gave them: a line
// can reach the recorder twice (its sender's wait for the answer ran out after the line was
// taken, so it spooled the line too; a drain was cut short by a crash and runs again), and it
// must be journalled once. Only the latest ids are kept, which is where such a second copy comes
// from: the ledger is bounded, whatever the length of the journal, and rebuilt by reading the
// journal's records as it is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vq::pipeline {

class DeliveryLedger {
 public:
  // How many of the latest ids are kept at least (twice as many at most).
  static constexpr std::size_t kDefaultCapacity = 65536;

  explicit DeliveryLedger(std::size_t capacity = kDefaultCapacity);

  bool contains(std::string_view id) const;
  void add(std::string_view id);

 private:
  // The id as 64 bits: 16 lowercase hexadecimal digits (the form senders make) are read as the
  // number they write, so those never collide; any other text is hashed.
  static std::uint64_t key(std::string_view id);

  std::size_t capacity_;
  std::unordered_set<std::uint64_t> latest_;
  std::vector<std::uint64_t> older_;  // the generation before, sorted
};

}  // namespace vq::pipeline
