#include "session/delivery.hpp"

#include <fcntl.h>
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
    int fd = open_for_append(route.spool_file);
    // The folder is usually there already; make it only when the file cannot be opened.
    if (fd < 0 && errno == ENOENT) {
      if (!platform::create_private_dirs(route.spool_dir)) return false;
      fd = open_for_append(route.spool_file);
    }
    if (fd < 0) return false;
    platform::File closer(fd);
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
