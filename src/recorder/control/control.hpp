// The control channel: how another process of a session asks the session's running recorder to
// submit, abort, open the recorded browser or answer a ping. The request travels as one line on
// the session's pipe; the answer comes back as a small JSON file in the session directory, which
// the requester polls and deletes. Nothing is ever written back on the pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "base/error.hpp"
#include "base/sync/clock.hpp"

#include "base/json/json.hpp"
#include "session/paths.hpp"

namespace vq::json {
class Reader;
class Writer;
}  // namespace vq::json

namespace vq::recorder {

// The operation a request asks for; written as an object tagged by "op".
struct ControlOp {
  enum class Kind { Submit, Abort, Browser, Ping };

  Kind kind = Kind::Ping;
  bool upload = false;             // Abort: whether the session is still uploaded
  std::optional<std::string> url;  // Browser: the address to open first

  static ControlOp submit() { return {Kind::Submit, false, std::nullopt}; }
  static ControlOp abort(bool upload) { return {Kind::Abort, upload, std::nullopt}; }
  static ControlOp browser(std::optional<std::string> url) {
    return {Kind::Browser, false, std::move(url)};
  }
  static ControlOp ping() { return {Kind::Ping, false, std::nullopt}; }

  // {"op":"submit"}, {"op":"abort","upload":b}, {"op":"browser","url":text or null},
  // {"op":"ping"}: "op" first, compact.
  void write_json(json::Writer& w) const;
  std::string to_json() const;
  // An object whose "op" names one of the four variants; "abort" needs a boolean "upload",
  // "browser" takes "url" as text, null or absent. Other members are ignored.
  static bool read_json(json::Reader& r, ControlOp& out);
  static Result<ControlOp> from_json(std::string_view text);

  friend bool operator==(const ControlOp&, const ControlOp&) = default;
};

// A request: the operation under the marker key, the request id that names the reply file, and
// the session it is meant for, so that a recorder never acts on another session's request.
struct ControlMsg {
  ControlOp op;  // "vq_control"
  std::string id;
  std::string session;

  // One compact line without its line feed: {"vq_control":{...},"id":"...","session":"..."}.
  std::string to_json() const;
  // All three members are required; others are ignored.
  static Result<ControlMsg> from_json(std::string_view line);

  friend bool operator==(const ControlMsg&, const ControlMsg&) = default;
};

// The answer to a request (and the outcome of a finish).
struct ControlResult {
  std::string id;
  bool ok = false;
  std::string message;  // for the user; lines separated by "\n"
  std::optional<std::string> receipt;
  json::Value data;  // null when there is nothing for scripts

  // Pretty JSON with two-space indentation, keys in field order, an absent receipt as null.
  std::string to_json() const;
  // "id", "ok" and "message" are required; a missing receipt or data reads as null.
  static Result<ControlResult> from_json(std::string_view text);

  friend bool operator==(const ControlResult&, const ControlResult&) = default;
};

namespace control {

// The marker key as JSON writes it: a pipe line holding these twelve characters is tried as a
// request before it is tried as an envelope.
inline constexpr std::string_view kMarker = "\"vq_control\"";
inline bool has_marker(std::string_view line) {
  return line.find(kMarker) != std::string_view::npos;
}

// How long a request may wait to get its line through a busy pipe.
inline constexpr std::chrono::milliseconds kSendTimeout{2000};
// The pause between two reads of the reply file.
inline constexpr std::chrono::milliseconds kPollInterval{100};
// How long after a request was taken a running recorder has certainly written its pid file (it
// does so as it starts to serve its pipe).
inline constexpr std::chrono::milliseconds kPidFileGrace{2000};

// "control/{id}.json" in the session directory, the id in its file-name-safe form.
std::filesystem::path reply_path(const std::filesystem::path& session_dir, std::string_view id);

// Writes the answer to its reply path atomically, creating the folder; every failure is dropped
// (the requester's own time-out reports a missing answer).
void write_reply(const std::filesystem::path& session_dir, const ControlResult& result);

// Sends `op` to the session's recorder and waits up to `timeout` for its answer, reading the
// reply file at once and then every 100 ms; the file is deleted once read. Fails with "the
// recorder for {session} is not running" (the pipe's error beneath) when the line cannot be
// sent within 2 s, with "no answer from the recorder within {n}s" at the deadline, and with "the
// recorder ended without answering; its log is {path}" once the recorder's pid file, seen
// before, is gone with no reply (with "the disk holding {dir} is full, so the recorder could not
// answer; ..." instead when the session's disk has next to no room left). The calling thread sleeps
// between reads, on `clock`. Ids not in the session-id form are refused first.
Result<ControlResult> request(const session::DataHome& home, std::string_view session_id,
                              const ControlOp& op, std::chrono::milliseconds timeout,
                              const wait::SteadyClock& clock = wait::real_clock());

// The data of the answer to a ping: {"pid": the answering recorder's process id}, so that a
// start tells the recorder it began from one another start began, whatever pid file is left.
json::Value ping_data(std::uint32_t pid);
// The process id a ping's answer names; none in an answer that names none.
std::optional<std::uint32_t> ping_pid(const ControlResult& answer);

// What names a running process: whether an id runs, and when the process with that id started
// (the system's by default).
struct ProcessProbe {
  std::function<bool(int)> running;
  std::function<std::optional<std::uint64_t>(int)> start_time;
};
ProcessProbe system_process_probe();

// Whether the text of a pid file names a process that runs now: "{pid}" as an older recorder
// wrote it, or "{pid} {start}", which a process given the id since does not match. A text of
// neither form says nothing, and counts as running.
bool pid_file_names_running(std::string_view text, const ProcessProbe& probe);

}  // namespace control
}  // namespace vq::recorder
