#include "recorder/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "recorder/intake.hpp"
#include "recorder/log.hpp"

namespace vq::recorder {

namespace {

namespace fs = std::filesystem;

// How long the drain waits for a writer that holds a draining file's lock; a writer holds it
// for one append, so a longer hold means a stopped writer, whose file waits for the next tick.
constexpr auto kLockPatience = std::chrono::milliseconds(500);
constexpr std::size_t kReportChars = 200;
constexpr std::size_t kSessionChars = 64;

// The first `n` characters of `text` (whole UTF-8 sequences; invalid bytes count one each).
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  char32_t ignored;
  for (std::size_t i = 0; i < n && utf8::next(text, pos, ignored); ++i) {
  }
  return std::string(text.substr(0, pos));
}

struct Tally {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::optional<std::string> first;

  void reject(std::string text) {
    ++rejected;
    if (!first) first = std::move(text);
  }
};

// A draining file left by an earlier drain: "{name}.draining{digits}".
bool is_draining_name(std::string_view file, std::string_view prefix) {
  if (!file.starts_with(prefix) || file.size() == prefix.size()) return false;
  std::string_view rest = file.substr(prefix.size());
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The session's draining files that still wait for a drain, oldest first.
std::vector<fs::path> pending_drains(const RecorderState& state, const fs::path& spool) {
  const std::string prefix = spool.stem().string() + ".draining";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(spool.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_draining_name(p.filename().native(), prefix)) continue;
    if (std::find(state.drained_unsynced.begin(), state.drained_unsynced.end(), p) !=
        state.drained_unsynced.end()) {
      continue;
    }
    std::error_code tec;
    found.emplace_back(fs::last_write_time(p, tec), p);
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

// Moves a file that cannot be taken in out of the drain's way, keeping its content.
void keep_aside(const fs::path& path) {
  fs::path kept = path;
  kept += ".kept-" + std::to_string(time::unix_nanos(time::now_utc()));
  std::error_code ec;
  fs::rename(path, kept, ec);
  if (ec) {
    log_line("spool: cannot move " + path.string() + " aside: " + ec.message());
  } else {
    log_line("spool: kept " + kept.string() + " unread");
  }
}

// Waits a little for the file's lock: false when a writer keeps holding it.
bool lock_for_drain(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() + pause > give_up) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<std::string> read_all(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::io_error(errno);
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void take_line(RecorderState& state, std::string_view line, Tally& tally) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (utf8::trim(line).empty()) return;
  // Bytes: a spool line is checked on its own, so one torn or foreign line costs only itself.
  auto envelope = schema::Envelope::from_json_bytes(line);
  if (!envelope) {
    const json::ReadError* e = envelope.error().find<json::ReadError>();
    const std::string category(json::category_name(e ? e->category : json::Category::Syntax));
    tally.reject("not an envelope (" + category + " at column " +
                 std::to_string(e ? e->column : 0) + ")");
    return;
  }
  if (envelope->session && *envelope->session != state.session) {
    tally.reject("envelope for session " +
                 session::paths::sanitize_name(first_chars(*envelope->session, kSessionChars)));
    return;
  }
  ++tally.accepted;
  ingest(state, std::move(*envelope));
}

enum class Taken { Ingested, Done, Busy };

// Reads one draining file and ingests its lines. Ingested: the file waits for the journal's
// flush before it is deleted. Done: nothing of it waits (gone, refused or kept aside). Busy: a
// writer still holds it; the next drain tries again.
Taken take_in(RecorderState& state, const fs::path& path, Tally& tally) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Taken::Done;
    if (errno == ELOOP) {
      tally.reject("spool entry is not a regular file");
      std::error_code ec;
      fs::remove(path, ec);
      return Taken::Done;
    }
    keep_aside(path);
    return Taken::Done;
  }
  platform::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    keep_aside(path);
    return Taken::Done;
  }
  if (!S_ISREG(st.st_mode)) {
    tally.reject("spool entry is not a regular file");
    file = platform::File();
    std::error_code ec;
    if (!fs::remove(path, ec)) keep_aside(path);
    return Taken::Done;
  }
  if (!lock_for_drain(fd)) return Taken::Busy;
  // The size after the lock: a writer that held it may just have appended.
  if (::fstat(fd, &st) != 0) {
    keep_aside(path);
    return Taken::Done;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kSpoolLimit) {
    tally.reject("spool file of " + std::to_string(size) + " bytes (over " +
                 std::to_string(kSpoolLimit) + ")");
    keep_aside(path);
    return Taken::Done;
  }
  auto content = read_all(fd);
  // Writers waiting for the lock now find the path moved on; they need not wait for the ingest.
  file = platform::File();
  if (!content) {
    keep_aside(path);
    return Taken::Done;
  }
  std::string_view rest(*content);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    take_line(state, line, tally);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Taken::Ingested;
}

}  // namespace

fs::path draining_path(const fs::path& spool, long pid) {
  fs::path out = spool;
  out.replace_extension("draining" + std::to_string(pid));
  return out;
}

void drain_spool(RecorderState& state) {
  const fs::path spool = session::paths::spool_file(state.home, state.session);
  const fs::path own = draining_path(spool, static_cast<long>(::getpid()));
  Tally tally;
  bool ingested = false;

  auto take = [&](const fs::path& path) {
    switch (take_in(state, path, tally)) {
      case Taken::Ingested:
        state.drained_unsynced.push_back(path);
        ingested = true;
        break;
      case Taken::Done:
      case Taken::Busy:
        break;
    }
  };

  for (const fs::path& left : pending_drains(state, spool)) take(left);
  struct stat st {};
  std::error_code ec;
  if (::lstat(spool.c_str(), &st) == 0 && !fs::exists(own, ec)) {
    // From here on writers append to a fresh spool file.
    if (::rename(spool.c_str(), own.c_str()) == 0) take(own);
  }

  if (!state.drained_unsynced.empty()) {
    // Deleted only once the lines are on disk in the journal, so a crash before the flush
    // finds the file again at the next start.
    if (auto synced = state.pipeline.sync(); synced) {
      for (const fs::path& done : state.drained_unsynced) {
        std::error_code rec;
        fs::remove(done, rec);
      }
      state.drained_unsynced.clear();
    } else if (ingested) {
      log_line("journal sync failed: " + with_causes(synced.error()));
    }
  }

  if (tally.accepted > 0) {
    log_line("drained " + std::to_string(tally.accepted) + " spooled envelopes");
  }
  if (tally.rejected > 0) {
    const std::string report =
        std::to_string(tally.rejected) +
        " spooled line(s) rejected; first: " + first_chars(tally.first.value_or(""), kReportChars);
    log_line("spool: " + report);
    json::Value data = json::Value::object();
    data["observer"] = "spool";
    data["status"] = "degraded";
    data["detail"] = report;
    ingest(state, system_envelope("session.health", std::move(data), state.now()));
  }
}

}  // namespace vq::recorder
