#include "session/delivery.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.hpp"

namespace vq::session {

namespace {

// The fixed session id of `dev observe`, whose pipe hooks may be pointed at by hand.
constexpr std::string_view kDevSession = "dev";

int open_for_append(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                static_cast<mode_t>(platform::kPrivateFileMode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// How often a writer opens the spool path again after the recorder took the file it opened.
constexpr int kSpoolAttempts = 8;

// The spool file, open for appending and locked, checked to still be the file the path names:
// the recorder takes a spool file over by renaming it and then locking it, so a writer that
// opened the file before the rename either appends before the recorder reads it or finds the
// path moved on and opens the fresh file. -1 when it cannot be had.
int open_locked_spool(const DeliveryRoute& route) {
  for (int attempt = 0; attempt < kSpoolAttempts; ++attempt) {
    int fd = open_for_append(route.spool_file);
    // The folder is usually there already; make it only when the file cannot be opened.
    if (fd < 0 && errno == ENOENT) {
      if (!platform::create_private_dirs(route.spool_dir)) return -1;
      fd = open_for_append(route.spool_file);
    }
    if (fd < 0) return -1;
    platform::File file(fd);
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return -1;
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) == 0 && ::stat(route.spool_file.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return file.release();
    }
  }
  return -1;
}

std::string envelope_line(const schema::Envelope& envelope) {
  std::string line;
  line.reserve(128);
  schema::write_json(envelope, line);
  return line;
}

}  // namespace

std::optional<DeliveryRoute> delivery_route(const DataHome& home, std::string_view session_id) {
  // The id names files and the socket: only the session-id form gets that far.
  if (!paths::is_session_id(session_id) && session_id != kDevSession) return std::nullopt;
  return DeliveryRoute{ipc::Endpoint{paths::control_endpoint(home, session_id)},
                       paths::spool_dir(home), paths::spool_file(home, session_id)};
}

bool deliver_line(const DeliveryRoute& route, std::string_view line) {
  if (ipc::send_line(route.endpoint, line, kDeliveryTimeout)) return true;
  (void)spool_line(route, line);
  return false;
}

bool spool_line(const DeliveryRoute& route, std::string_view line) {
  try {
    const int fd = open_locked_spool(route);
    if (fd < 0) return false;
    platform::File closer(fd);  // closing it also unlocks
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    // One write in append mode, so lines of hooks running at once never interleave.
    ssize_t n;
    do {
      n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    // A torn line (disk full, say) is closed off, so the lines appended after it stay readable.
    if (n > 0) (void)!::write(fd, "\n", 1);
    return false;
  } catch (...) {
    return false;
  }
}

bool deliver_envelope(const DeliveryRoute& route, const schema::Envelope& envelope) {
  try {
    return deliver_line(route, envelope_line(envelope));
  } catch (...) {
    return false;
  }
}

bool deliver_envelope(const DataHome& home, std::string_view session_id,
                      const schema::Envelope& envelope) {
  try {
    auto route = delivery_route(home, session_id);
    return route && deliver_envelope(*route, envelope);
  } catch (...) {
    return false;
  }
}

bool spool_line(const DataHome& home, std::string_view session_id, std::string_view line) {
  try {
    auto route = delivery_route(home, session_id);
    return route && spool_line(*route, line);
  } catch (...) {
    return false;
  }
}

}  // namespace vq::session
