// The session record: state.json in the session's directory, the one source of truth about a
// session between the program's processes. Whoever changes a session loads the whole record,
// changes it in memory and saves it back whole; the phase changes only through set_phase.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "schema/manifest/manifest.hpp"
#include "schema/wire/api.hpp"
#include "session/entries.hpp"
#include "session/phase.hpp"

namespace vq::platform {
class FileOps;
}

namespace vq::session {

struct SessionRecord {
  std::string session;
  SessionPhase phase = SessionPhase::Claimed;
  std::vector<PhaseChange> history;  // oldest first; the last entry names `phase`
  // The assessment manifest the session runs under.
  schema::Manifest manifest;
  bool offline = true;  // no backend: nothing is uploaded
  std::optional<std::string> api;  // the API base, without trailing "/"
  std::optional<std::string> credential;  // the session token; a secret
  std::optional<std::filesystem::path> workspace;
  // The workspace push credential (its token is a secret); left out when absent.
  std::optional<schema::WorkspaceCredential> workspace_access;
  std::optional<std::string> base_commit;  // left out when absent
  std::optional<ConsentRecord> consent;
  std::vector<ObserverState> observers;  // in arming order
  std::optional<time::Instant> recording_started_at;
  std::filesystem::path exe;
  std::optional<RestartInfo> restart;  // left out when absent
  std::optional<std::string> receipt;
  std::optional<BundleRef> bundle;
  std::optional<std::string> error;
  std::optional<std::string> end_reason;
  time::Instant created_at;
  bool live = false;
  std::optional<std::string> call_url;  // left out when absent
  // The data-use disclosure; left out when absent.
  std::optional<schema::Disclosure> disclosure;

  // A new record in phase "claimed", created now: one history entry at `created_at`, offline,
  // not live, no observers, every optional field absent.
  static SessionRecord create(std::string session_id, schema::Manifest manifest,
                              std::filesystem::path exe,
                              const time::Clock& clock = time::system_clock());

  // A record is a few KiB; one far larger is refused before it is held.
  static constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{16} << 20;

  // Reads a state.json. Errors: "read {path}" around the OS error, below a word on what to do
  // when it is larger than kMaxRecordBytes or not a regular file; "parse {path}" around the
  // reader's message and position. A credential never appears in the message.
  static Result<SessionRecord> load(const std::filesystem::path& path);
  // The phase of the record at `path`, read without building the record; none when the file
  // cannot be read or names no phase.
  static std::optional<SessionPhase> stored_phase(const std::filesystem::path& path);
  // The record from the bytes of a state.json; errors carry the reader's message and position.
  static Result<SessionRecord> from_json(std::string_view bytes);

  // The pretty two-space form, keys in field order, no final line end. Fails with "path
  // contains invalid UTF-8 characters" for such a path.
  Result<std::string> to_json() const;
  // Writes `to_json()` through the atomic write (file born 0600); a render failure leaves the
  // old file as it is.
  Result<void> save(const std::filesystem::path& path) const;
  // The same, through `ops`.
  Result<void> save(const std::filesystem::path& path, platform::FileOps& ops) const;

  // Moves to `target`, appending it to the history with the clock's time. The same phase is
  // accepted and changes nothing; a move the phase table does not allow fails with "session {}
  // cannot go from {} to {}" and changes nothing.
  Result<void> set_phase(SessionPhase target, const time::Clock& clock = time::system_clock());

  // Whole seconds of the time limit left at `now` (negative once it has passed); none before
  // recording started or without a readable, non-zero limit.
  std::optional<std::int64_t> remaining_secs(time::Instant now) const;
  // When the time limit runs out: the recording's start plus the limit; none without either.
  std::optional<time::Instant> deadline() const;

  // The first observer with exactly this id.
  ObserverState* observer(std::string_view id);
  const ObserverState* observer(std::string_view id) const;

  // Steps back after a start that failed before recording: "armed" to "provisioned", no
  // observers, `text` as the error. Fails with "session {} already started recording" once the
  // clock runs or the phase is past "armed"; the record is then unchanged.
  Result<void> record_start_failure(std::string text,
                                    const time::Clock& clock = time::system_clock());

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

}  // namespace vq::session
