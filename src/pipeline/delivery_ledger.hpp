// Which deliveries the journal already holds, by the delivery id their senders gave them: a line
// can reach the recorder twice (its sender's wait for the answer ran out after the line was
// taken, so it spooled the line too, perhaps long after, a sender stopped in the middle of its
// spool write; a drain was cut short by a crash and runs again; a tail read again what the
// journal had not yet on disk), and it must be journalled once. Every id of the session is kept,
// however long ago its line came, as 64 bits each: what the journal holds bounds it, and it is
// rebuilt by reading the journal's records as it is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vq::pipeline {

class DeliveryLedger {
 public:
  // How many of the latest ids are kept apart before they join the sorted ones.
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
  // The older ids in sorted runs, each at least twice the size of the next, so that an id is
  // sorted into a larger run only a logarithmic number of times.
  std::vector<std::vector<std::uint64_t>> runs_;
};

}  // namespace vq::pipeline
