#include "recorder/launch.hpp"

#include <cstring>
#include <string>

#include "base/contexts.hpp"
#include "platform/files.hpp"
#include "session/paths.hpp"

namespace vq::recorder {

Result<platform::Child> spawn_recorder_daemon(const std::filesystem::path& exe,
                                              std::string_view session_id,
                                              const std::filesystem::path& log_path) {
  VQ_TRY(session::paths::check_session_id(session_id));
  auto opened = platform::real_file_ops().open(log_path, platform::OpenMode::kAppendCreate);
  if (!opened) {
    return Error(std::strerror(platform::io_error_code(opened.error())))
        .context(ctx::open(log_path.string()));
  }
  platform::File log = std::move(opened).value();

  platform::DetachedCommand command;
  command.program = exe.string();
  command.args = {"daemon", "--session", std::string(session_id)};
  command.stderr_fd = log.fd();
  auto child = platform::spawn_detached(command);
  log = platform::File();  // the child has its own copy
  if (!child.ok()) return std::move(child).error().context(std::string(ctx::kStartRecorderDaemon));
  return child;
}

}  // namespace vq::recorder
