#include "session/record.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"
#include "base/text/path_text.hpp"
#include "base/text/url.hpp"
#include "base/text/utf8.hpp"
#include "platform/files.hpp"
#include "session/codecs.hpp"

namespace vq::session {

namespace {

using json::field;
using json::Presence;
using json::WriteRule;
using S = SessionRecord;

// The disclosure as state.json keeps it (schema::Disclosure::stored_json_record).
struct StoredDisclosure {
  static bool read(json::Reader& r, schema::Disclosure& v) {
    return json::read_record(r, schema::Disclosure::stored_json_record(), v);
  }
  static void write(json::Writer& w, const schema::Disclosure& d) {
    json::write_record(w, schema::Disclosure::stored_json_record(), d);
  }
  static bool empty(const schema::Disclosure&) { return false; }
};

const codec::DualRecord<S, 23>& session_record() {
  static const codec::DualRecord<S, 23> record(
      "SessionRecord",
      {
          field<&S::session>("session"),
          field<&S::phase>("phase"),
          field<&S::history>("history", Presence::Defaulted),
          // Read in place by the manifest's own table, so its faults point into state.json.
          field<&S::manifest>("manifest"),
          field<&S::offline>("offline"),
          field<&S::api>("api", Presence::Optional),
          field<&S::credential>("credential", Presence::Optional),
          field<&S::workspace, codec::OptionalPath>("workspace", Presence::Optional),
          field<&S::workspace_access>("workspace_access", Presence::Defaulted,
                                      WriteRule::OmitEmpty),
          field<&S::base_commit>("base_commit", Presence::Defaulted, WriteRule::OmitEmpty),
          field<&S::consent>("consent", Presence::Optional),
          field<&S::observers>("observers", Presence::Defaulted),
          field<&S::recording_started_at, codec::OptionalTimestamp>("recording_started_at",
                                                                    Presence::Optional),
          field<&S::exe, codec::Path>("exe"),
          field<&S::restart>("restart", Presence::Defaulted, WriteRule::OmitEmpty),
          field<&S::receipt>("receipt", Presence::Optional),
          field<&S::bundle>("bundle", Presence::Optional),
          field<&S::error>("error", Presence::Optional),
          field<&S::end_reason>("end_reason", Presence::Optional),
          field<&S::created_at, json::TimestampCodec>("created_at"),
          field<&S::live>("live", Presence::Defaulted),
          field<&S::call_url>("call_url", Presence::Defaulted, WriteRule::OmitEmpty),
          field<&S::disclosure, json::OptionalCodec<schema::Disclosure, StoredDisclosure>>(
              "disclosure", Presence::Defaulted, WriteRule::OmitEmpty),
      });
  return record;
}

// The secrets a state.json may hold (the session token and the workspace push token), taken
// from the document loosely so a failed load can keep them out of its message.
std::vector<std::string> secrets_in(std::string_view bytes) {
  std::vector<std::string> out;
  auto doc = json::parse(bytes, json::Input::Bytes);
  if (!doc) return out;
  auto take = [&](const json::Value* v) {
    if (v && v->is_string() && v->get_ref<const std::string&>().size() >= 4) {
      out.push_back(v->get<std::string>());
    }
  };
  auto member = [](const json::Value& v, const char* key, std::size_t index) -> const json::Value* {
    if (v.is_object()) {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    }
    if (v.is_array() && index < v.size()) return &v[index];
    return nullptr;
  };
  take(member(*doc, "credential", 6));
  if (const json::Value* access = member(*doc, "workspace_access", 8)) {
    take(member(*access, "token", 3));
  }
  return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

bool valid_path(const std::filesystem::path& p) {
  return path_text(p).has_value();
}

}  // namespace

SessionRecord SessionRecord::create(std::string session_id, schema::Manifest manifest,
                                    std::filesystem::path exe, const time::Clock& clock) {
  const time::Instant now = clock.now();
  SessionRecord r;
  r.session = std::move(session_id);
  r.phase = SessionPhase::Claimed;
  r.history.push_back({SessionPhase::Claimed, now});
  r.manifest = std::move(manifest);
  r.exe = std::move(exe);
  r.created_at = now;
  r.offline = true;
  r.live = false;
  return r;
}

Result<SessionRecord> SessionRecord::from_json(std::string_view bytes) {
  json::Reader reader(bytes, json::Input::Bytes);
  SessionRecord out;
  if (!session_record().read(reader, out) || !reader.finish()) {
    json::ReadError error = reader.take_error();
    error.message = redact(std::move(error.message), secrets_in(bytes));
    return error.to_error();
  }
  // The API base enters here as much as from the configuration: the calls append paths to it.
  if (out.api) *out.api = url::without_trailing_slashes(*out.api);
  return out;
}

std::optional<SessionPhase> SessionRecord::stored_phase(const std::filesystem::path& path) {
  auto bytes = platform::read_own_file(path, kMaxRecordBytes);
  if (!bytes) return std::nullopt;
  json::Reader r(*bytes, json::Input::Text);
  std::optional<SessionPhase> found;
  (void)r.skim_members([&](const std::string& key) {
    if (key != "phase") return r.scan_value();
    std::string_view text;
    if (!r.read_string_view(text)) return false;
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
      if (kPhaseNames[i] == text) found = static_cast<SessionPhase>(i);
    }
    return true;
  });
  return found;
}

Result<SessionRecord> SessionRecord::load(const std::filesystem::path& path) {
  auto bytes = platform::read_own_file(path, kMaxRecordBytes);
  if (!bytes) {
    Error error = std::move(bytes).error().context("read " + path_lossy(path));
    // A record grown past any real one, or something else in its place, stays so until
    // someone mends it: say what to do, as the recorder may still be recording.
    const int code = platform::io_error_code(error);
    if (code == EFBIG || code == EINVAL || code == ELOOP)
      return std::move(error).context(
          "the session record " + path_lossy(path) +
          " cannot be read, and the session's recorder may still be recording; put the "
          "session's record back there as a regular file (at most " +
          std::to_string(kMaxRecordBytes >> 20) + " MiB) to check, submit or abort the session");
    return error;
  }
  auto record = from_json(*bytes);
  if (!record) return std::move(record).error().context("parse " + path_lossy(path));
  return record;
}

Result<std::string> SessionRecord::to_json() const {
  if ((workspace && !valid_path(*workspace)) || !valid_path(exe) ||
      (bundle && !valid_path(bundle->path))) {
    return Error("path contains invalid UTF-8 characters");
  }
  std::string out;
  json::Writer writer(out, json::Writer::Style::Pretty);
  session_record().write(writer, *this);
  // Text that is not UTF-8 would make a file no reader accepts.
  if (!utf8::valid(out)) return Error("text contains invalid UTF-8 characters");
  return out;
}

Result<void> SessionRecord::save(const std::filesystem::path& path) const {
  return save(path, platform::real_file_ops());
}

Result<void> SessionRecord::save(const std::filesystem::path& path, platform::FileOps& ops) const {
  VQ_ASSIGN(std::string text, to_json());
  return platform::write_atomic(path, text, platform::kPrivateFileMode, ops);
}

Result<void> SessionRecord::set_phase(SessionPhase target, const time::Clock& clock) {
  if (target == phase) return ok();
  if (!phase_move_allowed(phase, target)) {
    return Error("session " + session + " cannot go from " + std::string(name(phase)) + " to " +
                 std::string(name(target)));
  }
  phase = target;
  history.push_back({target, clock.now()});
  return ok();
}

std::optional<std::int64_t> SessionRecord::remaining_secs(time::Instant now) const {
  if (!recording_started_at) return std::nullopt;
  auto limit = manifest.time_limit_secs();
  if (!limit || *limit == 0) return std::nullopt;
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(time::diff(now, *recording_started_at))
          .count();  // toward zero
  const std::uint64_t capped =
      std::min<std::uint64_t>(*limit, std::numeric_limits<std::int64_t>::max() / 2);
  return static_cast<std::int64_t>(capped) - elapsed;
}

std::optional<time::Instant> SessionRecord::deadline() const {
  if (!recording_started_at) return std::nullopt;
  auto limit = manifest.time_limit_secs();
  if (!limit || *limit == 0) return std::nullopt;
  return time::add(*recording_started_at, std::chrono::seconds(*limit));
}

ObserverState* SessionRecord::observer(std::string_view id) {
  for (ObserverState& o : observers) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

const ObserverState* SessionRecord::observer(std::string_view id) const {
  return const_cast<SessionRecord*>(this)->observer(id);
}

Result<void> SessionRecord::record_start_failure(std::string text, const time::Clock& clock) {
  if (recording_started_at || phase > SessionPhase::Armed) {
    return Error("session " + session + " already started recording");
  }
  if (phase == SessionPhase::Armed) VQ_TRY(set_phase(SessionPhase::Provisioned, clock));
  observers.clear();
  error = std::move(text);
  return ok();
}

}  // namespace vq::session
