// The events of a stream as they end up, every later report folded in, without holding the
// stream: the records the whole stream's merger took are derived again, twice, with fresh
// normalisers and a key window of that merger's size, which folds the same reports.
//
// The first time gathers what was folded into events further back than kFoldWindow events. A
// report folds only into an event whose key is still in the window, so an event's gathered
// folds are complete once its key leaves the window: then they go to a spill file, in the order
// of the events. The second time holds the last kFoldWindow events, folds the nearer reports into
// them itself and hands each event on as it leaves, with its late folds read back from the
// spill. Memory stays a window's worth however long the stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "derive/merger.hpp"
#include "platform/files.hpp"
#include "schema/envelope.hpp"
#include "schema/events/event.hpp"

namespace vq::derive::final_events {

inline constexpr std::uint64_t kFoldWindow = 256;

using Sink = std::function<Result<void>(const schema::Event&)>;
// Hands every record's envelope to the callback, in order; callable more than once.
using Records =
    std::function<Result<void>(const std::function<Result<void>(const schema::Envelope&)>& each)>;

// `spill` is the private file the late folds wait in between the two passes: created (or
// emptied), and removed again whether the run succeeds or fails. Errors: "writing {spill}" and
// "reading {spill}" over the I/O error (a full disk among them), "creating {spill}", and what
// `records` and `sink` return.
Result<void> run(const std::function<std::unique_ptr<RecordNormalizer>()>& normalizers,
                 const Merger& whole, const Records& records, const Sink& sink,
                 const std::filesystem::path& spill,
                 platform::FileOps& ops = platform::real_file_ops());

}  // namespace vq::derive::final_events
