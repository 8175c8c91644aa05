#include "recorder/status/status.hpp"

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_record.hpp"
#include "base/text/path_text.hpp"
#include "platform/files.hpp"

namespace vq::recorder {

namespace {

using json::field;
using json::Presence;

using OptionalTimestamp = json::OptionalCodec<time::Instant, json::TimestampCodec>;

// An object of members read and written by codec C; a repeated key keeps its later value.
template <class V, class C>
struct MapCodec {
  static bool read(json::Reader& r, std::map<std::string, V>& m) {
    if (!r.begin_object("a map")) return false;
    m.clear();
    return r.read_members([&](std::string key) {
      V item{};
      if (!C::read(r, item)) return false;
      m.insert_or_assign(std::move(key), std::move(item));
      return true;
    });
  }
  static void write(json::Writer& w, const std::map<std::string, V>& m) {
    w.begin_object();
    for (const auto& [k, item] : m) {
      w.key(k);
      C::write(w, item);
    }
    w.end_object();
  }
  static bool empty(const std::map<std::string, V>& m) { return m.empty(); }
};

// The summary in its own form: it decides itself between object and array form and leaves out
// an absent editor activity.
struct SummaryCodec {
  static bool read(json::Reader& r, derive::SessionSummary& v) {
    return derive::SessionSummary::deserialize(r, v);
  }
  static void write(json::Writer& w, const derive::SessionSummary& v) { v.serialize(w); }
  static bool empty(const derive::SessionSummary&) { return false; }
};

template <Presence Opt>
constexpr json::Field<ObserverHealthView> kHealthFields[] = {
    field<&ObserverHealthView::status>("status"),
    field<&ObserverHealthView::detail>("detail", Opt),
    field<&ObserverHealthView::running>("running", Presence::Defaulted),
};

template <Presence Opt>
constexpr json::Field<UploadView> kUploadFields[] = {
    field<&UploadView::online>("online"),
    field<&UploadView::api>("api", Opt),
    field<&UploadView::stored_through>("stored_through"),
    field<&UploadView::backlog>("backlog"),
    field<&UploadView::last_error>("last_error", Opt),
    field<&UploadView::fatal>("fatal", Opt),
    field<&UploadView::last_heartbeat, OptionalTimestamp>("last_heartbeat", Opt),
};

struct HealthTables {
  static const json::Record<ObserverHealthView>& kByKey() {
    static const json::Record<ObserverHealthView> record("ObserverHealthView",
                                                         kHealthFields<Presence::Optional>);
    return record;
  }
  static const json::Record<ObserverHealthView>& kByPosition() {
    static const json::Record<ObserverHealthView> record("ObserverHealthView",
                                                         kHealthFields<Presence::Required>);
    return record;
  }
};

struct UploadTables {
  static const json::Record<UploadView>& kByKey() {
    static const json::Record<UploadView> record("UploadView", kUploadFields<Presence::Optional>);
    return record;
  }
  static const json::Record<UploadView>& kByPosition() {
    static const json::Record<UploadView> record("UploadView", kUploadFields<Presence::Required>);
    return record;
  }
};

// A record read from its object form by key or from its array form by position. By key an
// optional field may be left out; by position it must still be given (as null), so the
// positional table marks it required. Defaulted fields may be left off either way.
template <class T, class Tables>
struct TablesCodec {
  static bool read(json::Reader& r, T& v) {
    return json::read_record(r, r.peek() == '[' ? Tables::kByPosition() : Tables::kByKey(), v);
  }
  static void write(json::Writer& w, const T& v) { json::write_record(w, Tables::kByKey(), v); }
  static bool empty(const T&) { return false; }
};

using HealthCodec = TablesCodec<ObserverHealthView, HealthTables>;
using UploadCodec = TablesCodec<UploadView, UploadTables>;
using ObserversCodec = MapCodec<ObserverHealthView, HealthCodec>;
using CanariesCodec = MapCodec<time::Instant, json::TimestampCodec>;

using D = DaemonStatus;

template <Presence Opt>
constexpr json::Field<D> kStatusFields[] = {
    field<&D::session>("session"),
    field<&D::pid>("pid"),
    field<&D::updated_at, OptionalTimestamp>("updated_at", Opt),
    field<&D::head_seq>("head_seq"),
    field<&D::events>("events"),
    field<&D::summary, SummaryCodec>("summary"),
    field<&D::observers, ObserversCodec>("observers"),
    field<&D::canaries, CanariesCodec>("canaries"),
    field<&D::upload, UploadCodec>("upload"),
    field<&D::remaining_secs>("remaining_secs", Opt),
    field<&D::scope_pending>("scope_pending"),
    field<&D::scope_dropped>("scope_dropped"),
    field<&D::stopping>("stopping", Presence::Defaulted),
    field<&D::canary_nonces>("canary_nonces", Presence::Defaulted),
    field<&D::steady_ns>("steady_ns", Presence::Defaulted),
    field<&D::clock_offset_ns>("clock_offset_ns", Presence::Defaulted),
};

struct StatusTables {
  static const json::Record<D>& kByKey() {
    static const json::Record<D> record("DaemonStatus", kStatusFields<Presence::Optional>);
    return record;
  }
  static const json::Record<D>& kByPosition() {
    static const json::Record<D> record("DaemonStatus", kStatusFields<Presence::Required>);
    return record;
  }
};

using StatusCodec = TablesCodec<D, StatusTables>;

}  // namespace

std::string DaemonStatus::to_json() const {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  StatusCodec::write(w, *this);
  return out;
}

Result<DaemonStatus> DaemonStatus::parse(std::string_view text) {
  // Bytes: the file comes from disk, so its strings are checked for valid UTF-8.
  json::Reader r(text, json::Input::Bytes);
  DaemonStatus out;
  if (!StatusCodec::read(r, out) || !r.finish()) return r.take_error().to_error();
  return out;
}

void DaemonStatus::write(const std::filesystem::path& session_dir, const DaemonStatus& status) {
  // Readers cope with a missing or torn file, so a failed write only delays the next view.
  (void)platform::write_atomic(session_dir / kStatusFileName, status.to_json());
}

Result<std::optional<DaemonStatus>> load_daemon_status(const std::filesystem::path& session_dir) {
  const std::filesystem::path path = session_dir / kStatusFileName;
  try {
    auto text = platform::read_own_file(path, kMaxStatusBytes);
    if (!text) {
      if (platform::is_not_found(text.error())) return std::optional<DaemonStatus>();
      return std::move(text).error().context("read " + path_lossy(path));
    }
    auto status = DaemonStatus::parse(*text);
    if (!status) return std::optional<DaemonStatus>();
    return std::optional<DaemonStatus>(std::move(*status));
  } catch (const std::exception&) {
    return std::optional<DaemonStatus>();
  }
}

std::optional<DaemonStatus> read_daemon_status(const std::filesystem::path& session_dir) {
  auto status = load_daemon_status(session_dir);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace vq::recorder
