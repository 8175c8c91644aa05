// The recorder's status file: status.json in the session directory, which the recorder replaces
// while it runs so that other processes of the session (status, the start self-test, the session
// MCP server) can see what it is doing without talking to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "derive/summary.hpp"
#include "schema/events/enums.hpp"

namespace vq::recorder {

// The health of one observer as the recorder last recorded it.
struct ObserverHealthView {
  schema::HealthStatus status = schema::HealthStatus::Ok;
  std::optional<std::string> detail;
  // The observer has a task in the recorder that has not ended.
  bool running = false;

  friend bool operator==(const ObserverHealthView&, const ObserverHealthView&) = default;
};

// The state of the upload to the backend; all but `online` and `api` stay zero or none without
// an uploader.
struct UploadView {
  bool online = false;
  std::optional<std::string> api;
  std::uint64_t stored_through = 0;  // the highest seq the backend is known to hold
  std::uint64_t backlog = 0;         // durable seq minus stored_through, never below 0
  std::optional<std::string> last_error;
  std::optional<std::string> fatal;
  std::optional<time::Instant> last_heartbeat;

  friend bool operator==(const UploadView&, const UploadView&) = default;
};

struct DaemonStatus {
  std::string session;
  std::uint32_t pid = 0;
  std::optional<time::Instant> updated_at;
  std::uint64_t head_seq = 0;  // seq of the last journal record, synced or not
  std::uint64_t events = 0;    // typed events derived so far
  derive::SessionSummary summary;
  std::map<std::string, ObserverHealthView> observers;  // by observer id
  std::map<std::string, time::Instant> canaries;        // observer id -> last canary seen
  UploadView upload;
  std::optional<std::int64_t> remaining_secs;  // negative once the time limit has passed
  std::uint64_t scope_pending = 0;
  std::uint64_t scope_dropped = 0;
  bool stopping = false;  // the finish procedure has begun
  // observer id -> the nonces of its latest canaries journalled, oldest first
  std::map<std::string, std::vector<std::string>> canary_nonces;
  // The monotonic clock as the file was written, and the recorder's clock less the monotonic
  // clock as the recorder started, in nanoseconds: the next recorder tells from them whether
  // the computer's clock was moved while this one ran.
  std::optional<std::int64_t> steady_ns;
  std::optional<std::int64_t> clock_offset_ns;

  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;

  // The file's text: pretty JSON with two-space indentation, every key written (none as null),
  // map members by key, no line feed at the end.
  std::string to_json() const;

  // Reads the file's text: the object form (or the array form, which may leave `stopping` and
  // `running` off the end), with only white space after it. Keys no record names are skipped.
  static Result<DaemonStatus> parse(std::string_view text);

  // Replaces status.json in `session_dir` atomically, so readers see the previous or the next
  // whole file. A failure is dropped: the next build of the record tries again.
  static void write(const std::filesystem::path& session_dir, const DaemonStatus& status);
};

// The name of the status file inside a session directory.
inline constexpr std::string_view kStatusFileName = "status.json";

// A status file is a few KiB; one far larger is not read.
inline constexpr std::uint64_t kMaxStatusBytes = std::uint64_t{16} << 20;

// The recorder's status.json in `session_dir`; none when it is missing, unreadable, half-written
// or not a status record. Never fails and says nothing.
std::optional<DaemonStatus> read_daemon_status(const std::filesystem::path& session_dir);
// The same, with what cannot be read told apart: none when the file is missing or is not a
// whole status record (the recorder may be replacing it); "read {path}" over the cause when a
// file is there that cannot be read (larger than kMaxStatusBytes, not a regular file).
Result<std::optional<DaemonStatus>> load_daemon_status(const std::filesystem::path& session_dir);

}  // namespace vq::recorder
