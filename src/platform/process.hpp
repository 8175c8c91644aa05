// Starting processes and facts about the running one.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace vq::platform {

// What one of a child's standard streams becomes.
struct ChildStream {
  enum class Kind { kNull, kInherit, kFile };
  Kind kind = Kind::kNull;
  int fd = -1;  // kFile: the caller's descriptor, not closed here

  static ChildStream null() { return {}; }
  // The caller's own stream of that number.
  static ChildStream inherit() { return {Kind::kInherit, -1}; }
  static ChildStream file(int fd) { return {Kind::kFile, fd}; }
};

// Where a child stands beside the caller.
enum class ChildGroup {
  // The caller's process group (and console): it owns the terminal as the caller did.
  kCaller,
  // A process group of its own (on Windows a job of its own as well), so that kill() reaches the
  // helpers it starts; the caller's session.
  kOwn,
  // A session of its own: no controlling terminal or console, its own process group (and job),
  // so that the caller's Ctrl-C, hang-up and closing console do not reach it.
  kDetached,
};

// The program's own secrets that its environment may hold (the organisation tokens, a session
// VM's boot token and signed re-attach URL). No child inherits them, whatever it is (the
// recorder, the browser, git, a shell): a child that must have one is handed it by name in
// `set_env`.
inline constexpr std::array<std::string_view, 4> kOwnSecretVariables = {
    "VANTORQUE_TOKEN", "VANTORQUE_ORG_TOKEN", "VANTORQUE_BOOT_TOKEN", "VANTORQUE_REATTACH_URL"};

// A program to start. The child inherits no descriptor but its three streams and `fds`, nor the
// program's own secrets, and its signal dispositions and mask are the defaults (SIGPIPE included,
// whatever the caller ignores).
struct Spawn {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  // Where a program gets one command line and reads it itself (Windows: cmd.exe's
  // `/S /C "..."`), the text after the program's name on that line, as written, in place of
  // `args`. Where a program gets its arguments as words (POSIX systems) a start with it fails.
  std::optional<std::string> raw_args;
  std::filesystem::path cwd;  // working directory; empty keeps the caller's
  // Variables removed from the inherited environment, then variables added or replaced.
  std::vector<std::string> unset_env;
  // Starts from no inherited variable at all (then `set_env`); on Windows SystemRoot is kept,
  // without which the system's own libraries do not load.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> set_env;
  ChildStream in, out, err;  // each on the null device unless told otherwise
  // Descriptors handed on beside the three streams: (number in the child, the caller's
  // descriptor that becomes it); the caller's descriptors are not closed here. On Windows each
  // goes at its own value (see inheritable_descriptor).
  std::vector<std::pair<int, int>> fds;
  ChildGroup group = ChildGroup::kOwn;
};

// A started child. It owns what names the child (its process handle and job on Windows; on
// POSIX systems its pid, which stays the child's until it is reaped), so nothing is ever looked
// up again by a process id that the system may since have given to another process. Moving it
// hands that on; destroying it lets go of it and leaves the child running.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Whether it names a child (false once moved from).
  bool valid() const { return pid_ > 0; }
  // The child's process id, to show or to compare with one another process reported.
  int pid() const { return pid_; }

  // Whether the child has ended, without waiting: its exit status (128 + the signal when a
  // signal ended it), or none while it runs. Once ended, the same status every time.
  Result<std::optional<int>> try_wait();
  // Waits for the child to end: its exit status as try_wait gives it.
  Result<int> wait();
  // Kills the child's whole group (its job on Windows), or the child alone when it shares the
  // caller's group. Once the child is known to have ended, on POSIX systems nothing is sent: its
  // id may name another process by then.
  Result<void> kill();
  // The signal that ended the child once it is known to have ended so; 0 when it exited (and
  // always on Windows, which has no signals).
  int end_signal() const { return signal_; }

 private:
  friend Result<Process> start(const Spawn& spawn);
  void release();

  int pid_ = 0;
  bool own_group_ = false;
  std::optional<int> status_;  // the exit status once it is known
  int signal_ = 0;
  void* handle_ = nullptr;  // Windows: the process handle
  void* job_ = nullptr;     // Windows: the job the child was put in, when it has one
};

// Starts `spawn`. Fails with the bare OS error when the program cannot be started.
Result<Process> start(const Spawn& spawn);

// The two ends of an anonymous pipe, both close-on-exec.
struct PipeEnds {
  File read;
  File write;
};
// A new pipe; the bare OS error when none can be made.
Result<PipeEnds> create_pipe();

// Readies `file` to be handed to a child at `child_fd` (Spawn::fds), and gives the number the
// child knows it by: on POSIX systems `child_fd` itself (the start puts it there); on Windows,
// where a child inherits a handle at the value it has in the caller, the handle is made
// inheritable and that value is the number. Without this call a child on Windows gets an
// inheritable copy of another value. The bare OS error on failure.
Result<std::uint64_t> inheritable_descriptor(File& file, int child_fd);

// The descriptor that this process was handed by its parent under `number` (see
// inheritable_descriptor); none when there is no such open descriptor.
std::optional<File> inherited_descriptor(std::uint64_t number);

// Waits until a read from the pipe's read end `file` would not block (data or its end are
// there): true, or false when `timeout` passed first. The bare OS error on failure.
Result<bool> wait_readable(File& file, std::chrono::milliseconds timeout);

// A program run to completion with its output captured. Its streams and group are run's own:
// standard input a pipe (or the null device), standard output and error pipes, a process group
// of its own.
struct RunCommand : Spawn {
  // Written to standard input, which is then closed; none puts standard input on /dev/null.
  std::optional<std::string> input;
  // The child (with its process group) is killed when it runs longer; output that a process
  // outside the group still holds open is given up shortly after. None waits for ever.
  std::optional<std::chrono::milliseconds> timeout;
  // Output kept per stream; what comes beyond is still read, so the child never blocks, and
  // dropped.
  std::size_t max_output = SIZE_MAX;
};

struct RunResult {
  int exit_code = -1;      // -1 when the child ended through a signal
  int term_signal = 0;     // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed because it ran past the time-out
  std::string out;         // everything it wrote to standard output
  std::string err;         // everything it wrote to standard error

  bool success() const { return exit_code == 0; }
};

// Runs `command` and waits for it, draining standard output and standard error as it runs so a
// chatty child never blocks on a full pipe. Fails only when the program cannot be started (the
// bare OS error); a non-zero exit is a result.
Result<RunResult> run(const RunCommand& command);

// Runs `spawn` with the caller's standard streams, in the caller's process group so that it
// owns the terminal as the caller did (whatever `spawn` says of those), and waits for it.
// Meanwhile the caller ignores the terminal's interrupt and quit keys, which belong to the
// child. The child's exit code, or 128 plus the signal that ended it. Fails only when the
// program cannot be started.
Result<int> run_foreground(Spawn spawn);

// The program to run for the system's own tool `name` ("reg"): on Windows the executable of that
// name in the system folder, so that neither the working folder nor PATH (which the system
// searches for a bare name, the working folder first) can stand another program in its place;
// elsewhere the bare name, looked up on PATH.
std::string system_tool(std::string_view name);

// Names the calling thread for debuggers and process listings (cut to what the system keeps).
void name_this_thread(const char* name);

// Keeps SIGPIPE from the calling thread, so a write to a pipe whose reader is gone fails with
// EPIPE there instead of ending the process.
void block_sigpipe_on_this_thread();

// The most memory the running process has held at once (its peak resident set), in KiB; none
// when the system cannot tell.
std::optional<std::uint64_t> peak_memory_kib();

// The running process's id.
int current_process_id();

// Whether the running process acts as the superuser (root); never on Windows, where an
// administrator's process is no such special case for the programs it starts.
bool running_as_superuser();

// Whether a process with id `pid` runs now, whoever owns it; false once it has ended. An id the
// system has since given to another process reads as running.
bool process_running(int pid);

// When the process with id `pid` started, in the system's own units (a value to compare, not a
// time); none when no such process runs or the system does not tell. With the id it names one
// process: a process the system has given the id to since started at another time.
std::optional<std::uint64_t> process_start_time(int pid);

// The absolute path of the running executable; none when the system cannot tell.
std::optional<std::string> current_executable();

}  // namespace vq::platform
