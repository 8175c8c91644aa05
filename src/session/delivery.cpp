#include "session/delivery.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/sync/wait.hpp"
#include "base/text/path_text.hpp"
#include "base/time.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session/lib.hpp"
#include "session/record.hpp"

namespace vq::session {

namespace {

// The fixed session id of `dev observe`, whose pipe hooks may be pointed at by hand.
constexpr std::string_view kDevSession = "dev";

Result<platform::File> open_for_append(const std::filesystem::path& file) {
  return platform::real_file_ops().open(file, platform::OpenMode::kAppendCreate);
}

// The error of a line given up because another process kept the spool file locked: how long
// the writer waited, as it measured it.
struct SpoolLocked {};

Error spool_locked(wait::Duration waited) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  return Error::with(SpoolLocked{},
                     "the spool file stayed locked for " + std::to_string(ms) + " ms");
}

// Whether a writer gave up on the spool file because another process held it for long (its
// lock, or renames one after another): it writes its line elsewhere then.
bool waited_out(const Error& error) {
  return error.find<SpoolLocked>() != nullptr;
}

// How often a writer opens the spool path again after the recorder took the file it opened.
constexpr int kSpoolAttempts = 8;

// How long a writer goes on waiting for the spool file's lock in all while the file keeps
// growing: writers of long lines that came at once append one after another.
constexpr std::chrono::milliseconds kSpoolGrowingWait{10000};

// The spool file's size as `file` sees it; none when it cannot be told.
std::optional<std::uint64_t> size_of(platform::File& file) {
  Result<platform::FileStatus> status = platform::real_file_ops().status(file);
  if (!status) return std::nullopt;
  return status->size;
}

// Whether the next byte appended to `file`, of `size` bytes, begins a line: the file is empty or
// ends with a line feed (or that cannot be told, and nothing is added).
bool ends_at_line_start(platform::File& file, std::optional<std::uint64_t> size) {
  if (!size || *size == 0) return true;
  platform::FileOps& ops = platform::real_file_ops();
  char last = '\n';
  if (!ops.seek(file, *size - 1)) return true;
  Result<std::size_t> n = ops.read(file, &last, 1);
  return !n || *n != 1 || last == '\n';
}

// Waits for the lock of the spool file `file` until `deadline`, and on past it, by
// kSpoolLockWait at a time up to `last`, while the file has grown meanwhile: a writer holds
// the lock for one append and the recorder for one read, so a hold that adds nothing for
// longer is a stopped or hung process, which must not hold the hook (and the agent waiting on
// it) with it. False, without the lock, once `path` names another file (the recorder took this
// one over): the fresh one is worth opening instead.
Result<bool> lock_until(platform::File& file, const std::filesystem::path& path,
                        wait::TimePoint deadline, wait::TimePoint last,
                        const wait::SteadyClock& clock) {
  // Free at once, as it nearly always is: nothing more to ask.
  if (Result<bool> free = platform::try_lock(file); !free || *free) return free;
  const wait::TimePoint started = clock.now();
  std::optional<Result<bool>> outcome;
  std::optional<std::uint64_t> size = size_of(file);
  for (;;) {
    wait::poll_until(
        clock, deadline,
        wait::Backoff::doubling(std::chrono::milliseconds(1), std::chrono::milliseconds(10)), [&] {
          Result<bool> locked = platform::try_lock(file);
          if (!locked) {
            outcome.emplace(std::move(locked).error());
          } else if (*locked) {
            outcome.emplace(true);
          }
          return outcome.has_value();
        });
    if (outcome) return std::move(*outcome);
    const wait::TimePoint now = clock.now();
    if (now >= last) return spool_locked(now - started);
    if (!platform::is_same_file(file, path)) return false;
    const std::optional<std::uint64_t> now_size = size_of(file);
    if (!now_size || now_size == size) return spool_locked(now - started);
    size = now_size;
    deadline = std::min(now + kSpoolLockWait, last);
  }
}

// The spool file, open for appending and locked, checked to still be the file the path names:
// the recorder takes a spool file over by renaming it and then locking it, so a writer that
// opened the file before the rename either appends before the recorder reads it or finds the
// path moved on and opens the fresh file. Each file's lock is waited for as lock_until says,
// all within `last`.
Result<platform::File> open_locked_spool(const DeliveryRoute& route, wait::TimePoint last,
                                         const wait::SteadyClock& clock) {
  for (int attempt = 0; attempt < kSpoolAttempts; ++attempt) {
    Result<platform::File> opened = open_for_append(route.spool_file);
    // The folder is usually there already; make it only when the file cannot be opened.
    if (!opened && platform::is_not_found(opened.error())) {
      VQ_TRY(platform::create_private_dirs(route.spool_dir));
      opened = open_for_append(route.spool_file);
    }
    if (!opened) return std::move(opened).error().context("open " + path_lossy(route.spool_file));
    platform::File file = std::move(*opened);
    const wait::TimePoint deadline = std::min(clock.after(kSpoolLockWait), last);
    VQ_ASSIGN(bool locked, lock_until(file, route.spool_file, deadline, last, clock));
    if (locked && platform::is_same_file(file, route.spool_file)) return file;
  }
  return Error::with(SpoolLocked{}, "the spool file kept moving away");
}

// The turns of the threads of one process at the spool files, one at a time, each waited for on
// the clock its writer is handed.
class SpoolTurns {
 public:
  // True once the turn is the caller's, to be given back; false when `last` came first.
  bool take(wait::TimePoint last, const wait::SteadyClock& clock) {
    for (;;) {
      const std::uint64_t seen = freed_.epoch();
      {
        std::lock_guard lock(mu_);
        if (!busy_) {
          busy_ = true;
          return true;
        }
      }
      if (clock.now() >= last) return false;
      clock.wait_until(last, &freed_, seen);
    }
  }

  void give_back() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    freed_.notify();
  }

 private:
  std::mutex mu_;
  bool busy_ = false;
  sync::Signal freed_;
};

// The line (and its line feed, in `bytes`) in a spool file of its own, which the recorder
// drains as it drains a spool file it took over: written whole under a name the drain does not
// take, then renamed into place, so the drain never reads it half-written.
Result<void> spool_own_file(const DeliveryRoute& route, std::string_view bytes) {
  const std::filesystem::path own = draining_name(route.spool_file);
  std::filesystem::path part = own;
  part += ".part";
  platform::FileOps& ops = platform::real_file_ops();
  const auto failed = [&](Error e) {
    (void)ops.remove(part);
    return std::move(e).context("write " + path_lossy(own));
  };
  Result<platform::File> created =
      ops.create(part, platform::CreateMode::kExclusive, platform::kPrivateFileMode);
  if (!created && platform::is_not_found(created.error())) {
    if (Result<void> made = platform::create_private_dirs(route.spool_dir); !made) {
      return failed(std::move(made).error());
    }
    created = ops.create(part, platform::CreateMode::kExclusive, platform::kPrivateFileMode);
  }
  if (!created) return failed(std::move(created).error());
  Result<void> written = platform::write_all(ops, *created, bytes);
  *created = platform::File();
  if (!written) return failed(std::move(written).error());
  if (Result<void> moved = ops.rename(part, own); !moved) return failed(std::move(moved).error());
  return ok();
}

// Appends the line and a line feed with one write.
Result<void> append_spool(const DeliveryRoute& route, std::string_view line,
                          const wait::SteadyClock& clock) {
  const wait::TimePoint began = clock.now();
  const wait::TimePoint last = began + kSpoolGrowingWait;
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  // The threads of one process take turns here, so they queue for the file's lock one at a
  // time rather than all poll it together: pollers that keep missing the moments it is free
  // could otherwise wait out their whole bound while their neighbours append. Each turn is
  // bounded by its own wait for the lock.
  static SpoolTurns turns;
  if (!turns.take(last, clock)) return spool_own_file(route, bytes);
  struct GiveBack {
    SpoolTurns& turns;
    ~GiveBack() { turns.give_back(); }
  } turn{turns};
  Result<platform::File> opened = open_locked_spool(route, last, clock);  // closing it unlocks
  if (!opened) {
    if (waited_out(opened.error())) return spool_own_file(route, bytes);
    return std::move(opened).error();
  }
  platform::File file = std::move(*opened);
  // The size before this append, which the lock keeps from changing meanwhile.
  const std::optional<std::uint64_t> size = size_of(file);
  // A line that a writer stopped in the middle of its write (a killed hook) left without its line
  // feed is closed off first: this line would otherwise read as its end, and both would be lost.
  if (!ends_at_line_start(file, size)) bytes.insert(bytes.begin(), '\n');
  // One write in append mode, so lines of hooks running at once never interleave.
  platform::FileOps& ops = platform::real_file_ops();
  Result<std::size_t> n = ops.write(file, bytes);
  if (n && *n == bytes.size()) return ok();
  const auto failed = [&](Error e) {
    return std::move(e).context("write " + path_lossy(route.spool_file));
  };
  if (!n) return failed(std::move(n).error());
  // A torn line (disk full, say) is taken back, which needs no room: the mark of its loss counts
  // it, and the drain would count it again as a line it cannot read. One that stays is closed
  // off, so the lines appended after it stay readable, and is the drain's to count: no mark.
  if (*n > 0 && !(size && ops.truncate(file, *size))) {
    (void)ops.write(file, "\n");
    return failed(Error("the line was cut short and stays in the spool file"));
  }
  return failed(platform::io_error(ENOSPC));
}

// The one trace of an envelope that reached neither the recorder nor the spool file. Only its
// size is named: its content may hold what a log must not.
void log_lost(const DeliveryRoute& route, std::size_t bytes, const Error& live,
              const Error& spooled) {
  std::string entry =
      time::format_rfc3339(time::now_utc()) + " session " + route.session + ": an envelope of " +
      std::to_string(bytes) + " bytes was not delivered: the recorder did not take it (" +
      live.to_string() + ") and it could not be spooled (" + spooled.to_string() + ")\n";
  for (char& c : entry) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = ' ';
  }
  entry.back() = '\n';
  Result<platform::File> log = open_for_append(route.log_file);
  if (log) (void)platform::real_file_ops().write(*log, entry);
}

// A line lost for want of room on the disk leaves a mark that needs none: an empty file beside
// the spool file whose name says when and how large ("{id}.lost-{unix nanos}-{bytes}-{hex}"),
// which the recorder counts and reports once there is room again.
// (A line is no longer given up on a lock another process keeps: it goes to a spool file of its
// own. The recorder still counts the marks older versions left for those, kLockedOutMarkInfix.)
void mark_lost(const DeliveryRoute& route, std::size_t bytes, const Error& why) {
  if (!platform::is_no_space(why)) return;
  std::filesystem::path mark = route.spool_file;
  mark.replace_extension(path_from_text(std::string(paths::kLostMarkInfix) +
                                        std::to_string(time::unix_nanos(time::now_utc())) + "-" +
                                        std::to_string(bytes) + "-" + lib::random_hex(4)));
  (void)platform::real_file_ops().create(mark, platform::CreateMode::kExclusive,
                                         platform::kPrivateFileMode);
}

std::string envelope_line(schema::Envelope& envelope) {
  stamp_delivery_id(envelope);
  std::string line;
  line.reserve(128);
  schema::write_json(envelope, line);
  return line;
}

// Whether the session's recording is over for good: its bundle is made, or it was aborted. A
// finish that is still running drains the spool once more, so its lines are still taken.
bool recording_over(const DeliveryRoute& route) {
  if (route.state_file.empty()) return false;
  const std::optional<SessionPhase> phase = SessionRecord::stored_phase(route.state_file);
  return phase == SessionPhase::Uploaded || phase == SessionPhase::Cleaned ||
         phase == SessionPhase::Aborted;
}

}  // namespace

std::optional<DeliveryRoute> delivery_route(const DataHome& home, std::string_view session_id) {
  // The id names files and the socket: only the session-id form gets that far.
  if (!paths::is_session_id(session_id) && session_id != kDevSession) return std::nullopt;
  return DeliveryRoute{ipc::Endpoint{paths::control_endpoint(home, session_id)},
                       paths::spool_dir(home),
                       paths::spool_file(home, session_id),
                       paths::delivery_log(home),
                       std::string(session_id),
                       paths::state_file(home, session_id)};
}

std::filesystem::path draining_name(const std::filesystem::path& spool_file) {
  std::filesystem::path out = spool_file;
  out.replace_extension(path_from_text("draining" + std::to_string(platform::current_process_id()) +
                                       "-" + lib::random_hex(4)));
  return out;
}

void stamp_delivery_id(schema::Envelope& envelope) {
  if (envelope.delivery_id()) return;
  if (!envelope.meta.is_object()) envelope.meta = json::Value::object();
  envelope.meta[std::string(schema::kDeliveryIdKey)] = lib::random_hex(8);
}

bool deliver_line(const DeliveryRoute& route, std::string_view line) {
  return deliver_line(route, line, ipc::deliver_line(route.endpoint, line, kDeliveryTimeout));
}

bool deliver_line(const DeliveryRoute& route, std::string_view line, const Result<void>& live,
                  const wait::SteadyClock& clock) {
  if (live) return true;
  try {
    if (recording_over(route)) return false;
    if (Result<void> spooled = append_spool(route, line, clock); !spooled) {
      mark_lost(route, line.size(), spooled.error());
      log_lost(route, line.size(), live.error(), spooled.error());
    }
  } catch (...) {
  }
  return false;
}

bool spool_line(const DeliveryRoute& route, std::string_view line, const wait::SteadyClock& clock) {
  try {
    Result<void> spooled = append_spool(route, line, clock);
    if (!spooled) mark_lost(route, line.size(), spooled.error());
    return spooled.ok();
  } catch (...) {
    return false;
  }
}

bool deliver_envelope(const DeliveryRoute& route, schema::Envelope envelope) {
  try {
    return deliver_line(route, envelope_line(envelope));
  } catch (...) {
    return false;
  }
}

bool deliver_envelope(const DataHome& home, std::string_view session_id,
                      schema::Envelope envelope) {
  try {
    auto route = delivery_route(home, session_id);
    return route && deliver_envelope(*route, std::move(envelope));
  } catch (...) {
    return false;
  }
}

bool HeldDelivery::deliver(std::string_view line) {
  try {
    std::lock_guard lock(mu_);
    // The transport waits on the machine's clock, so its time left is measured there.
    const wait::SteadyClock& clock = wait::real_clock();
    const wait::TimePoint deadline = clock.after(kDeliveryTimeout);
    auto left = [&] {
      return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()),
                      std::chrono::milliseconds(0));
    };
    Result<void> live = ok();
    // A held connection may have gone stale (a recorder that stopped or restarted): one fresh
    // connection gets the line then. A line whose answer did not come may have arrived all the
    // same; its delivery id lets the recorder journal it once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool fresh = !conn_;
      if (fresh) {
        auto opened = ipc::Connection::open(route_.endpoint, left());
        if (!opened) {
          live = std::move(opened).error();
          break;
        }
        conn_.emplace(std::move(*opened));
      }
      live = conn_->deliver(line, left());
      if (live) return true;
      conn_.reset();
      if (fresh || left().count() == 0) break;
    }
    return deliver_line(route_, line, live);
  } catch (...) {
    return false;
  }
}

bool HeldDelivery::deliver(schema::Envelope envelope) {
  try {
    return deliver(envelope_line(envelope));
  } catch (...) {
    return false;
  }
}

bool spool_line(const DataHome& home, std::string_view session_id, std::string_view line,
                const wait::SteadyClock& clock) {
  try {
    auto route = delivery_route(home, session_id);
    return route && spool_line(*route, line, clock);
  } catch (...) {
    return false;
  }
}

}  // namespace vq::session
