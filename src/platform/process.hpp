// Starting processes and facts about the running one.
#pragma once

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

// A program to start detached from the caller.
struct DetachedCommand {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // the arguments after the program name
  int stderr_fd = -1;             // becomes the child's standard error (not closed here)
};

struct Child {
  int pid = 0;
};

// Starts the command in a session of its own (no controlling terminal, its own process group,
// so the caller's Ctrl-C and hang-up do not reach it), with standard input and output on
// /dev/null and standard error on `stderr_fd`. The child inherits no other descriptor, and
// signal dispositions and mask are reset to the defaults. Working directory and environment
// are the caller's. The child is not waited for.
Result<Child> spawn_detached(const DetachedCommand& command);

// Whether the child has ended, without waiting: its exit status (128 + the signal when a signal
// ended it), or none while it runs. The bare OS error when it cannot be asked.
Result<std::optional<int>> try_wait(const Child& child);

// Kills the child's whole process group (its own, from spawn_detached).
Result<void> kill_group(const Child& child);

// The two ends of an anonymous pipe, both close-on-exec.
struct PipeEnds {
  File read;
  File write;
};
// A new pipe; the bare OS error when none can be made.
Result<PipeEnds> create_pipe();

// A program started with some of the caller's descriptors as its own (the recorded browser
// reads its DevTools commands on 3 and writes on 4).
struct FdCommand {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // the arguments after the program name
  // (descriptor number in the child, the caller's descriptor that becomes it); the caller's
  // descriptors are not closed here.
  std::vector<std::pair<int, int>> fds;
  // Variables added to (or replaced in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> set_env;
};

// Readies `file` to be handed to a child of spawn_with_fds at `child_fd`, and gives the number the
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

// Starts the command in a process group of its own (so kill_group reaches the helpers it
// starts), with standard input, output and error on /dev/null, the descriptors of `fds` at
// their numbers and no other descriptor. Environment (with `set_env`), working directory and
// session are the caller's; signal dispositions and mask are reset. The child is not waited
// for. Fails with the bare OS error when it cannot be started.
Result<Child> spawn_with_fds(const FdCommand& command);

// Waits for the child to end: its exit status (128 + the signal when a signal ended it).
Result<int> wait_child(const Child& child);

// A program run to completion with its output captured.
struct RunCommand {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  // Where a program gets one command line and reads it itself (Windows: cmd.exe's
  // `/S /C "..."`), the text after the program's name on that line, as written, in place of
  // `args`. Where a program gets its arguments as words (POSIX systems) a run with it fails.
  std::optional<std::string> raw_args;
  std::filesystem::path cwd;  // working directory; empty keeps the caller's
  // Variables removed from the inherited environment, then variables added or replaced.
  std::vector<std::string> unset_env;
  // Starts from no inherited variable at all (then `set_env`); on Windows SystemRoot is kept,
  // without which the system's own libraries do not load.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> set_env;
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

// Runs `command` in a process group of its own and waits for it, draining standard output and
// standard error as it runs so a chatty child never blocks on a full pipe. The child inherits no
// descriptor but its three streams, and its signal dispositions and mask are the defaults
// (SIGPIPE included, whatever the caller ignores). Fails only when the program cannot be
// started (the bare OS error); a non-zero exit is a result.
Result<RunResult> run(const RunCommand& command);

// A program that takes over the caller's terminal until it ends (an interactive shell).
struct ForegroundCommand {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::filesystem::path cwd;      // working directory; empty keeps the caller's
  std::vector<std::pair<std::string, std::string>> set_env;  // added to or replacing inherited
};

// Runs the command with the caller's standard streams, in the caller's process group so that it
// owns the terminal as the caller did, and waits for it. Meanwhile the caller ignores the
// terminal's interrupt and quit keys, which belong to the child. The child's exit code, or 128
// plus the signal that ended it. Fails only when the program cannot be started.
Result<int> run_foreground(const ForegroundCommand& command);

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
