#include "recorder/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/contexts.hpp"
#include "session/paths.hpp"

namespace vq::recorder {

Result<platform::Child> spawn_recorder_daemon(const std::filesystem::path& exe,
                                              std::string_view session_id,
                                              const std::filesystem::path& log_path) {
  VQ_TRY(session::paths::check_session_id(session_id));
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return Error(std::strerror(errno)).context(ctx::open(log_path.string()));

  platform::DetachedCommand command;
  command.program = exe.string();
  command.args = {"daemon", "--session", std::string(session_id)};
  command.stderr_fd = log;
  auto child = platform::spawn_detached(command);
  ::close(log);
  if (!child.ok()) return std::move(child).error().context(std::string(ctx::kStartRecorderDaemon));
  return child;
}

}  // namespace vq::recorder
