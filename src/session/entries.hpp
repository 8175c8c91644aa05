// The entries a session record holds: the phase history, the candidate's consent, the observers
// with their health, the written bundle and the note of a re-attach after a restart. Their JSON
// forms (an object in field order; also read from an array of the values in field order) are
// declared once, as tables, in entries.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "session/phase.hpp"

namespace vq::json {
class Reader;
class Writer;
template <class V>
struct Codec;
}  // namespace vq::json

namespace vq::session {

// One phase the session entered, and when.
struct PhaseChange {
  SessionPhase phase = SessionPhase::Claimed;
  time::Instant at;

  friend bool operator==(const PhaseChange&, const PhaseChange&) = default;
};

// The candidate's consent to the recording.
struct ConsentRecord {
  bool accepted = false;
  std::string text_sha256;             // of `text`, lowercase hex
  std::vector<std::string> observers;  // the observer ids consented to, in arming order
  time::Instant at;
  std::string text;

  friend bool operator==(const ConsentRecord&, const ConsentRecord&) = default;
};

// One observer of the session with its health.
struct ObserverState {
  std::string id;
  bool required = false;
  std::optional<std::string> group;
  ObserverStatus status = ObserverStatus::Armed;
  std::optional<std::string> version;  // of the observed tool, as detection found it
  std::vector<std::string> notes;
  std::optional<std::string> detail;  // one line explaining the status
  bool canary = false;                // passed the self-test of start
  bool implicit = false;              // added by the program, not listed in the manifest

  // The nine members as a JSON object (printed with sorted keys), for --json documents.
  nlohmann::json to_value() const;

  friend bool operator==(const ObserverState&, const ObserverState&) = default;
};

// The session bundle once written.
struct BundleRef {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const BundleRef&, const BundleRef&) = default;
};

// The note of a re-attach after the session's machine restarted.
struct RestartInfo {
  std::uint32_t epoch = 0;
  std::uint64_t continued_from_seq = 0;
  time::Instant at;

  friend bool operator==(const RestartInfo&, const RestartInfo&) = default;
};

}  // namespace vq::session

namespace vq::json {

// The entries inside the session record's reader and writer.
template <>
struct Codec<session::PhaseChange> {
  static bool read(Reader& r, session::PhaseChange& v);
  static void write(Writer& w, const session::PhaseChange& v);
  static bool empty(const session::PhaseChange&) { return false; }
};
template <>
struct Codec<session::ConsentRecord> {
  static bool read(Reader& r, session::ConsentRecord& v);
  static void write(Writer& w, const session::ConsentRecord& v);
  static bool empty(const session::ConsentRecord&) { return false; }
};
template <>
struct Codec<session::ObserverState> {
  static bool read(Reader& r, session::ObserverState& v);
  static void write(Writer& w, const session::ObserverState& v);
  static bool empty(const session::ObserverState&) { return false; }
};
template <>
struct Codec<session::BundleRef> {
  static bool read(Reader& r, session::BundleRef& v);
  static void write(Writer& w, const session::BundleRef& v);
  static bool empty(const session::BundleRef&) { return false; }
};
template <>
struct Codec<session::RestartInfo> {
  static bool read(Reader& r, session::RestartInfo& v);
  static void write(Writer& w, const session::RestartInfo& v);
  static bool empty(const session::RestartInfo&) { return false; }
};

}  // namespace vq::json
