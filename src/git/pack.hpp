// The body of the push's update request and the check of the server's answer: pkt-lines, the
// fast-forward-only choice of the objects the fork lacks, and a version-2 pack of them written
// whole (no deltas), each object compressed with zlib at level 6.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vq::git {

// A SHA-1 object id.
using ObjectId = std::array<std::uint8_t, 20>;

std::string to_hex(const ObjectId& id);
// A full 40-digit hexadecimal id (either letter case).
Result<ObjectId> parse_object_id(std::string_view hex);

// One packet of a pkt-line stream.
struct Packet {
  enum class Kind : std::uint8_t { kData, kFlush, kDelimiter, kResponseEnd };
  Kind kind = Kind::kData;
  std::string payload;  // data packets only

  friend bool operator==(const Packet&, const Packet&) = default;
};

// Appends four lowercase hexadecimal digits of the payload length plus 4, then the payload.
void pkt_line(std::string& out, std::string_view payload);

// Reads a whole body of packets. Errors: "truncated pkt-line", "pkt-line length" (over the
// parse error), "bad pkt-line length {n}".
Result<std::vector<Packet>> read_pkt_lines(std::string_view body);

// Checks a receive-pack report for `ref`: "unpack ok" (when present) and "ok {ref}". Errors:
// "the server could not unpack the push: {line}", "the server rejected the push: {line}",
// "the server did not confirm the push: {lines joined by " | "}".
Result<void> check_report_status(std::string_view body, std::string_view ref);

// The objects the fork lacks to move from `old` to `new_id`, in pack order: the new commits as a
// breadth-first walk from `new_id` reaches them, then per commit the trees and blobs of its
// snapshot that neither the snapshots where the new history meets `old` nor an earlier commit
// hold, sorted by id. Refuses, without `old` in the workspace's history, to move the fork:
// "the session fork has commit {old} that this workspace does not; not overwriting it" and
// "the session fork moved to {old}, which is not in this workspace's history; not overwriting
// it".
Result<std::vector<ObjectId>> objects_to_push(const std::filesystem::path& workspace,
                                              const ObjectId& new_id,
                                              const std::optional<ObjectId>& old);

struct PackRequest {
  std::string body;         // command pkt-line, flush, pack
  std::size_t objects = 0;  // objects in the pack
};

// The update request for `ref` from `old` (the zero id when absent) to `new_id`, announcing
// `capabilities` (in order) and the agent "vantorque/{version}", with the pack of
// `objects_to_push`.
Result<PackRequest> pack_task(const std::filesystem::path& workspace, const ObjectId& new_id,
                              const std::optional<ObjectId>& old, std::string_view ref,
                              const std::vector<std::string>& capabilities);

}  // namespace vq::git
