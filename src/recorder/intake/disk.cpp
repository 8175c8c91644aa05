#include "recorder/intake/disk.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/decimal.hpp"
#include "base/text/path_text.hpp"
#include "platform/files.hpp"
#include "recorder/intake/intake.hpp"
#include "recorder/log.hpp"
#include "session/lib.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

// The recorder's own mark in place of a size: its journal found no room then. A recorder that
// ends before the disk has room again leaves its span to the next one this way.
constexpr std::string_view kSpanMark = "span";
// How often a span that goes on is marked again.
constexpr auto kSpanMarkEvery = std::chrono::seconds(1);

// A mark of a lost line (when it was lost and how large it was), or of the recorder's span.
struct LostMark {
  fs::path path;
  time::Instant at;
  std::optional<std::uint64_t> bytes;  // none: a span mark
};

// "{unix nanos}-{bytes or span}-{hex}" after the mark's prefix; none for any other name.
std::optional<LostMark> read_mark(const fs::path& path, std::string_view rest) {
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::size_t dash2 = rest.find('-', dash + 1);
  if (dash2 == std::string_view::npos) return std::nullopt;
  auto nanos = decimal::parse_unsigned(rest.substr(0, dash));
  if (!nanos || *nanos > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const std::string_view size = rest.substr(dash + 1, dash2 - dash - 1);
  LostMark mark{path, time::from_unix_nanos(static_cast<std::int64_t>(*nanos)), std::nullopt};
  if (size != kSpanMark) {
    auto bytes = decimal::parse_unsigned(size);
    if (!bytes) return std::nullopt;
    mark.bytes = *bytes;
  }
  return mark;
}

// An empty file needs no room: it can be made on a full disk.
void leave_span_mark(const IntakePart& state, time::Instant at) {
  fs::path mark = session::paths::spool_file(state.home, state.session);
  mark.replace_extension(path_from_text(
      std::string(session::paths::kLostMarkInfix) + std::to_string(time::unix_nanos(at)) + "-" +
      std::string(kSpanMark) + "-" + session::lib::random_hex(4)));
  (void)platform::create_private_dirs(mark.parent_path());
  (void)platform::real_file_ops().create(mark, platform::CreateMode::kExclusive,
                                         platform::kPrivateFileMode);
}

// The marks of `infix` the session's senders left, not yet reported.
std::vector<LostMark> find_marks(const IntakePart& state,
                                 std::string_view infix = session::paths::kLostMarkInfix) {
  const fs::path spool = session::paths::spool_file(state.home, state.session);
  const std::string prefix = path_bytes(spool.stem()) + "." + std::string(infix);
  std::vector<LostMark> out;
  std::error_code ec;
  for (fs::directory_iterator it(spool.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = path_bytes(it->path().filename());
    if (!name.starts_with(prefix)) continue;
    if (std::find(state.disk.reported.begin(), state.disk.reported.end(), it->path()) !=
        state.disk.reported.end()) {
      continue;
    }
    if (auto mark = read_mark(it->path(), std::string_view(name).substr(prefix.size()))) {
      out.push_back(std::move(*mark));
    }
  }
  return out;
}

// Once the journal holding the record is flushed, the marks it counted go.
void settle_reported(IntakePart& state) {
  if (state.disk.reported.empty() || state.pipeline.unjournalled() > 0) return;
  if (!state.pipeline.sync()) return;
  for (const fs::path& mark : state.disk.reported) {
    std::error_code ec;
    fs::remove(mark, ec);
  }
  state.disk.reported.clear();
}

}  // namespace

void note_write_failure(IntakePart& state, const Error& error) {
  if (!platform::is_no_space(error)) return;
  const time::Instant now = state.now();
  DiskLoss& d = state.disk;
  const auto steady = state.steady().now();
  if (!d.from) d.from = now;
  d.to = now;
  if (!d.marked_at || steady - *d.marked_at >= kSpanMarkEvery) {
    leave_span_mark(state, now);
    d.marked_at = steady;
  }
}

void report_disk_loss(IntakePart& state) {
  // Said only once the journal takes records again: there is room then.
  if (state.pipeline.unjournalled() > 0) return;
  settle_reported(state);
  std::vector<LostMark> marks = find_marks(state);
  DiskLoss& d = state.disk;
  if (marks.empty() && !d.from) return;

  std::optional<time::Instant> from = d.from;
  std::optional<time::Instant> to = d.to;
  // What the journal's queue gave up meanwhile has its own record (record_road_losses): only the
  // lines senders could not spool are counted here.
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  bool recorder_failed = d.from.has_value();
  for (const LostMark& m : marks) {
    if (!from || m.at < *from) from = m.at;
    if (!to || *to < m.at) to = m.at;
    if (m.bytes) {
      ++lines;
      bytes += *m.bytes;
    } else {
      recorder_failed = true;
    }
  }
  std::string detail =
      "the disk was full from " + time::format_rfc3339(*from) + " to " + time::format_rfc3339(*to);
  if (lines == 0) {
    detail += "; no spooled line is known to be lost";
  } else {
    detail += "; at least " + std::to_string(lines) + " line(s)";
    if (bytes > 0) detail += " (" + std::to_string(bytes) + " bytes)";
    detail += " could not be written and are lost";
  }
  if (recorder_failed) detail += "; the recorder could not write its journal in that time";
  log_line("disk: " + detail);

  // A failure of this very record starts a span of its own.
  d.from.reset();
  d.to.reset();
  d.marked_at.reset();
  record_loss(state, "disk", detail);
  for (LostMark& m : marks) d.reported.push_back(std::move(m.path));
  settle_reported(state);
}

void report_locked_out(IntakePart& state) {
  if (state.pipeline.unjournalled() > 0) return;
  settle_reported(state);
  std::vector<LostMark> marks = find_marks(state, session::paths::kLockedOutMarkInfix);
  std::erase_if(marks, [](const LostMark& m) { return !m.bytes; });
  if (marks.empty()) return;
  time::Instant from = marks.front().at;
  time::Instant to = from;
  std::uint64_t bytes = 0;
  for (const LostMark& m : marks) {
    if (m.at < from) from = m.at;
    if (to < m.at) to = m.at;
    bytes += *m.bytes;
  }
  const std::string detail = std::to_string(marks.size()) + " line(s) (" + std::to_string(bytes) +
                             " bytes) could not be spooled between " + time::format_rfc3339(from) +
                             " and " + time::format_rfc3339(to) +
                             ": the spool file stayed locked by another process";
  log_line("spool: " + detail);
  record_loss(state, "spool", detail);
  for (LostMark& m : marks) state.disk.reported.push_back(std::move(m.path));
  settle_reported(state);
}

}  // namespace vq::recorder
