// What the recorder tells the observers of the envelopes they sent with a delivery id: which of
// them the journal holds on disk (or settled for good without them: a delivery it held already,
// one outside the session). An observer whose progress outlives the process (a tail's offsets)
// moves that progress on only as far as these reach, so a recorder that crashes before the
// journal holds a line leaves it to be read again, and its delivery id keeps it journalled once.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vq::observers {

// Shared between the recorder's loop, which settles, and the observers' tasks, which take.
class JournalAcks {
 public:
  // The journal holds the delivery `id` that `source` sent, on disk.
  void settle(std::string_view source, std::string id);
  // The ids of `source` settled since the last call, oldest first; none after.
  std::vector<std::string> take(std::string_view source);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> settled_;
};

}  // namespace vq::observers
