#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/files.hpp"

extern char** environ;

namespace vq::platform {
namespace {

// Owns the spawn attribute objects for the duration of one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// The signals a child gets back at their default disposition, whatever the caller set.
int reset_signals(posix_spawnattr_t& attr, short extra_flags) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  int rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
  return rc;
}

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The inherited environment (none when `inherit` is false) without the program's own secrets,
// with `unset` removed and `set` added or replaced.
std::vector<std::string> child_environment(
    const std::vector<std::string>& unset,
    const std::vector<std::pair<std::string, std::string>>& set, bool inherit = true) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto dropped = [&](std::string_view name) {
    for (std::string_view secret : kOwnSecretVariables)
      if (secret == name) return true;
    for (const auto& u : unset)
      if (u == name) return true;
    for (const auto& [k, v] : set)
      if (k == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; inherit && e != nullptr && *e != nullptr; ++e) {
    if (!dropped(name_of(*e))) env.emplace_back(*e);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> envp_of(std::vector<std::string>& env_text) {
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  return envp;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to a pipe whose reader may be gone without a SIGPIPE reaching this process: the signal
// is blocked on this thread for the write and a pending one is taken back before unblocking.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, saved;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &saved);
  ssize_t n = ::write(fd, data, size);
  int saved_errno = errno;
  if (n < 0 && saved_errno == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = saved_errno;
  return n;
}

// The exit status of a waitpid status: 128 + the signal when a signal ended the child.
int exit_status_of(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// How long the output of a killed group is still collected before its pipes are given up.
constexpr auto kAfterKillGrace = std::chrono::milliseconds(500);

// Feeds the child's input and drains both of its outputs until both reach end of file, killing
// the child's group when the deadline passes.
void pump(Process& child, File& in, std::string_view input, File& out, File& err, RunResult& result,
          std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t keep) {
  std::size_t written = 0;
  if (in.is_open()) set_nonblocking(in.fd());
  char buf[65536];
  while (out.is_open() || err.is_open()) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.is_open()) {
      out_i = static_cast<int>(n);
      fds[n++] = pollfd{out.fd(), POLLIN, 0};
    }
    if (err.is_open()) {
      err_i = static_cast<int>(n);
      fds[n++] = pollfd{err.fd(), POLLIN, 0};
    }
    if (in.is_open()) {
      in_i = static_cast<int>(n);
      fds[n++] = pollfd{in.fd(), POLLOUT, 0};
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) {
      if (result.timed_out) {
        // A process outside the killed group (one that started a session of its own) still
        // holds a pipe; what it writes later is not waited for.
        out = File();
        err = File();
        break;
      }
      (void)child.kill();
      result.timed_out = true;
      in = File();
      deadline = std::chrono::steady_clock::now() + kAfterKillGrace;
      continue;
    }
    auto drain = [&](int index, File& file, std::string& into) {
      if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      ssize_t got = ::read(file.fd(), buf, sizeof buf);
      if (got > 0) {
        const std::size_t room = keep - std::min(keep, into.size());
        into.append(buf, std::min(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        file = File();
      }
    };
    drain(out_i, out, result.out);
    drain(err_i, err, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t put = write_no_sigpipe(in.fd(), input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // The child stopped reading: what it did not take is lost, as with any pipe.
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in = File();
    }
  }
  in = File();
}

}  // namespace

Result<PipeEnds> create_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return io_error(errno);
  return PipeEnds{File(fds[0]), File(fds[1])};
}

std::optional<std::uint64_t> peak_memory_kib() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

std::string system_tool(std::string_view name) {
  return std::string(name);
}

void name_this_thread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

void block_sigpipe_on_this_thread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
}

Result<std::uint64_t> inheritable_descriptor(File& file, int child_fd) {
  if (!file.is_open() || child_fd < 0) return io_error(EBADF);
  return static_cast<std::uint64_t>(child_fd);
}

std::optional<File> inherited_descriptor(std::uint64_t number) {
  if (number > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  const int fd = static_cast<int>(number);
  if (::fcntl(fd, F_GETFD) < 0) return std::nullopt;
  // What the child keeps for itself is not handed on to programs it starts.
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return File(fd);
}

Result<bool> wait_readable(File& file, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{file.fd(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return io_error(errno);
  }
}

void Process::release() {
  // A child let go of before it was reaped is left to run; the system reaps it once this
  // process ends.
  pid_ = 0;
  status_.reset();
  signal_ = 0;
}

Result<std::optional<int>> Process::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return io_error(ECHILD);
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return io_error(errno);
  if (got == 0) return std::optional<int>();
  status_ = exit_status_of(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  return status_;
}

Result<int> Process::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return io_error(ECHILD);
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return io_error(errno);
  status_ = exit_status_of(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  return *status_;
}

Result<void> Process::kill() {
  if (pid_ <= 0) return io_error(ESRCH);
  if (status_) return ok();
  if (::kill(own_group_ ? -pid_ : pid_, SIGKILL) != 0) return io_error(errno);
  return ok();
}

Result<Process> start(const Spawn& spawn) {
  // A program here gets words, never a line of its own to read.
  if (spawn.raw_args) return io_error(EINVAL);
  // (number in the child, the caller's descriptor): the streams handed over, then the others.
  std::vector<std::pair<int, int>> placed;
  const ChildStream* streams[] = {&spawn.in, &spawn.out, &spawn.err};
  for (int n = 0; n < 3; ++n) {
    if (streams[n]->kind != ChildStream::Kind::kFile) continue;
    if (streams[n]->fd < 0) return io_error(EBADF);
    placed.emplace_back(n, streams[n]->fd);
  }
  placed.insert(placed.end(), spawn.fds.begin(), spawn.fds.end());
  // The caller's descriptors are first copied above every target number, so that putting one
  // in place can never overwrite another still to be placed (3 and 4 swapped, or a log that is
  // itself descriptor 1).
  int highest = STDERR_FILENO;
  for (const auto& [child_fd, parent_fd] : placed) highest = std::max(highest, child_fd);
  std::vector<File> copies;
  copies.reserve(placed.size());
  for (const auto& [child_fd, parent_fd] : placed) {
    const int copy = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, highest + 1);
    if (copy < 0) return io_error(errno);
    copies.emplace_back(copy);
  }

  SpawnSetup s;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return io_error(rc);
  s.actions_ok = true;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return io_error(rc);
  s.attr_ok = true;

  int rc = 0;
  for (int n = 0; rc == 0 && n < 3; ++n) {
    if (streams[n]->kind == ChildStream::Kind::kNull) {
      rc = posix_spawn_file_actions_addopen(&s.actions, n, "/dev/null",
                                            n == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  }
  for (std::size_t i = 0; rc == 0 && i < placed.size(); ++i) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, copies[i].fd(), placed[i].first);
  }
  // The copies and whatever the caller or a library left open without O_CLOEXEC stay behind.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, highest + 1);
  if (rc == 0 && !spawn.cwd.empty())
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, spawn.cwd.c_str());
  short group_flag = 0;
  if (spawn.group == ChildGroup::kOwn) {
    group_flag = POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  } else if (spawn.group == ChildGroup::kDetached) {
    group_flag = POSIX_SPAWN_SETSID;
  }
  if (rc == 0) rc = reset_signals(s.attr, group_flag);
  if (rc != 0) return io_error(rc);

  std::vector<char*> argv = argv_of(spawn.program, spawn.args);
  std::vector<std::string> env_text =
      child_environment(spawn.unset_env, spawn.set_env, !spawn.clear_env);
  std::vector<char*> envp = envp_of(env_text);
  pid_t pid = 0;
  rc = posix_spawnp(&pid, spawn.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return io_error(rc);
  Process process;
  process.pid_ = static_cast<int>(pid);
  process.own_group_ = spawn.group != ChildGroup::kCaller;
  return process;
}

Result<RunResult> run(const RunCommand& command) {
  Spawn spawn = command;
  VQ_ASSIGN(PipeEnds out, create_pipe());
  VQ_ASSIGN(PipeEnds err, create_pipe());
  PipeEnds in;
  if (command.input) {
    VQ_ASSIGN(in, create_pipe());
  }
  spawn.in = in.read.is_open() ? ChildStream::file(in.read.fd()) : ChildStream::null();
  spawn.out = ChildStream::file(out.write.fd());
  spawn.err = ChildStream::file(err.write.fd());
  spawn.group = ChildGroup::kOwn;
  VQ_ASSIGN(Process child, start(spawn));
  // Only the child keeps its ends, so end of file arrives when it (and its children) exit.
  out.write = File();
  err.write = File();
  in.read = File();

  RunResult result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (command.timeout) deadline = std::chrono::steady_clock::now() + *command.timeout;
  pump(child, in.write, command.input ? std::string_view(*command.input) : std::string_view(),
       out.read, err.read, result, deadline, command.max_output);

  VQ_ASSIGN(const int status, child.wait());
  result.term_signal = child.end_signal();
  if (result.term_signal == 0) result.exit_code = status;
  return result;
}

Result<int> run_foreground(Spawn spawn) {
  spawn.in = spawn.out = spawn.err = ChildStream::inherit();
  spawn.group = ChildGroup::kCaller;
  // Ctrl-C and Ctrl-\ reach the whole foreground group; they are the child's to handle.
  struct sigaction ignore {
  }, old_int{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  auto child = start(spawn);
  Result<int> code = child ? child->wait() : Result<int>(std::move(child).error());
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  return code;
}

int current_process_id() {
  return static_cast<int>(::getpid());
}

bool running_as_superuser() {
  return ::geteuid() == 0;
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  // Another user's process answers with EPERM, which still says it is there.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An ended process that its parent has not reaped (a zombie; where nothing reaps, it stays
  // one) still answers the signal: its state says it has ended. The state is the field after
  // the command name, which is in parentheses and may hold anything.
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;  // a system without /proc: the signal's answer is all there is
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::optional<std::uint64_t> process_start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything; the start time is the
  // 22nd field, the 20th after it.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 3; field < 22; ++field) {
    at = stat->find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  std::uint64_t start = 0;
  const char* begin = stat->data() + at + 1;
  const char* end = stat->data() + stat->size();
  const auto [last, err] = std::from_chars(begin, end, start);
  if (err != std::errc() || last == begin) return std::nullopt;
  return start;
}

std::optional<std::string> current_executable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vq::platform
