#include "recorder/control/launch.hpp"

#include <cstring>
#include <string>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "pipeline/journal.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "recorder/control/control.hpp"
#include "recorder/daemon.hpp"
#include "session/paths.hpp"

namespace vq::recorder {

Result<platform::Process> spawn_recorder_daemon(const std::filesystem::path& exe,
                                                std::string_view session_id,
                                                const std::filesystem::path& log_path) {
  VQ_TRY(session::paths::check_session_id(session_id));
  auto opened = platform::real_file_ops().open(log_path, platform::OpenMode::kAppendShared);
  if (!opened) {
    return Error(std::strerror(platform::io_error_code(opened.error())))
        .context(ctx::open(path_lossy(log_path)));
  }
  platform::File log = std::move(opened).value();

  platform::Spawn command;
  command.program = path_bytes(exe);
  command.args = {"daemon", "--session", std::string(session_id)};
  command.err = platform::ChildStream::file(log.fd());
  command.group = platform::ChildGroup::kDetached;
  auto child = platform::start(command);
  log = platform::File();  // the child has its own copy
  if (!child.ok()) {
    // On POSIX systems the system's words alone, as for the log above; Windows's own text keeps
    // its code.
    Error failed = std::move(child).error();
    if (const int code = platform::io_error_code(failed);
        code != 0 && platform::kOsName != "windows") {
      failed = Error::with(platform::IoError{code}, std::strerror(code));
    }
    return std::move(failed).context(std::string(ctx::kStartRecorderDaemon));
  }
  return child;
}

bool journal_held_elsewhere(const std::filesystem::path& session_dir) {
  auto lock = platform::FileLock::try_acquire(session_dir / pipeline::Journal::kLockFileName);
  return lock.ok() && !lock->has_value();
}

}  // namespace vq::recorder
