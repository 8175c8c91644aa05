// Processes on Windows. A child of a group of its own is started suspended inside a job object
// of its own, which plays the part of its process group (Process::kill ends the job, helpers
// included), then resumed. Its Process keeps its process and job handles for its whole life, so
// that its exit code can still be read after its end and its id is never looked up again.
//
// A child inherits exactly the handles it is given (a handle list), never whatever else of the
// caller happens to be inheritable.
#include "platform/process.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/sync/wait.hpp"
#include "platform/env.hpp"
#include "platform/shell_quote.hpp"
#include "platform/win32/win.hpp"
// After windows.h, which it needs.
#include <psapi.h>

namespace vq::platform {

using win32::Handle;
using win32::last_error;

namespace {

// The exit code a killed job's processes end with: what a shell reports for SIGKILL.
constexpr UINT kKilledExitCode = 128 + 9;

// A handle of the null device for the child's side of a stream.
Result<Handle> null_device(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return Handle(h);
}

// An inheritable copy of a handle of the caller.
Result<Handle> inheritable(HANDLE source) {
  HANDLE copy = nullptr;
  if (source == nullptr || source == INVALID_HANDLE_VALUE) return io_error(EBADF);
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return last_error();
  }
  return Handle(copy);
}

// The caller's environment (only its SystemRoot when `inherit` is false) without the program's
// own secrets as a sorted block of "NAME=value" strings, with `unset` removed and `set` added or
// replaced. Names compare without
// regard to case, as the system does.
std::wstring environment_block(const std::vector<std::string>& unset,
                               const std::vector<std::pair<std::string, std::string>>& set,
                               bool inherit = true) {
  auto same_name = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  std::vector<std::wstring> dropped;
  for (std::string_view secret : kOwnSecretVariables) dropped.push_back(win32::widen(secret));
  for (const auto& u : unset) dropped.push_back(win32::widen(u));
  for (const auto& [k, v] : set) dropped.push_back(win32::widen(k));
  std::vector<std::wstring> entries;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
    std::wstring entry(e);
    // Entries of the drives' working folders ("=C:=C:\\x") start with "=".
    const std::size_t eq = entry.find(L'=', 1);
    const std::wstring name = entry.substr(0, eq);
    bool drop = !inherit && !same_name(name, L"SystemRoot");
    for (const auto& d : dropped) drop = drop || same_name(d, name);
    if (!drop) entries.push_back(std::move(entry));
  }
  if (env != nullptr) ::FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : set) entries.push_back(win32::widen(k) + L"=" + win32::widen(v));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Whether `program` names a batch file (".cmd" or ".bat", in any case), which only the command
// interpreter runs.
bool is_batch_file(std::string_view program) {
  if (program.size() < 4) return false;
  std::string suffix(program.substr(program.size() - 4));
  for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return suffix == ".cmd" || suffix == ".bat";
}

// The folders of the system itself (System32, then the Windows folder), which only an
// administrator may change.
std::vector<std::wstring> system_folders() {
  std::vector<std::wstring> out;
  wchar_t dir[MAX_PATH];
  if (const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH); n > 0 && n < MAX_PATH) {
    out.emplace_back(dir, n);
  }
  if (const UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH); n > 0 && n < MAX_PATH) {
    out.emplace_back(dir, n);
  }
  return out;
}

// The file a bare program name stands for: the first of the system's folders and then of the
// folders of PATH that holds it, ".exe" added when the name has no ending. The system's own
// search would try the caller's folder and the current folder first, where a checkout or a
// download may hold a program of the same name. Names with a folder are used as they are.
Result<std::string> find_program(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  const bool has_ending = program.find('.') != std::string::npos;
  const std::wstring name = win32::widen(has_ending ? program : program + ".exe");
  std::vector<std::wstring> folders = system_folders();
  for (const std::string& dir : split_path_list(process_env()("PATH").value_or(""))) {
    folders.push_back(win32::widen(dir));
  }
  for (const std::wstring& dir : folders) {
    const std::wstring candidate = dir + L"\\" + name;
    const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return win32::narrow(candidate);
    }
  }
  return io_error(ENOENT);
}

// The system's command interpreter, from the system folder (not from PATH or ComSpec).
Result<std::wstring> command_interpreter() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return last_error();
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// "cmd.exe /d /s /c "..."" running the batch file with its arguments. The interpreter reads
// the line once more for variables and operators, so a word that it would take for one (a quote,
// "%", "!", a line break) is refused rather than let an argument run a command; one holding an
// operator or a blank stands in double quotes, where the interpreter reads it as text.
Result<std::wstring> batch_command_line(std::string_view program,
                                        const std::vector<std::string>& args) {
  std::wstring inner;
  auto add = [&](std::string_view word, bool always_quote) -> Result<void> {
    const Result<std::string> quoted = cmd_literal(word);
    if (!quoted.ok() || word.find('!') != std::string_view::npos) {
      return Error::with(IoError{EINVAL},
                         "a batch file's argument holds a character that cmd.exe would run");
    }
    const bool quote = always_quote || word.empty() ||
                       word.find_first_of(" \t&|<>^(),;=") != std::string_view::npos;
    if (!inner.empty()) inner += L' ';
    inner += win32::widen(quote ? std::string_view(*quoted) : word);
    return ok();
  };
  VQ_TRY(add(program, true));
  for (const std::string& arg : args) VQ_TRY(add(arg, false));
  return L"cmd.exe /d /s /c \"" + inner + L"\"";
}

// Starts the child with these handles for its streams and these inherited, suspended so that
// it can be put in its job before it runs.
Result<PROCESS_INFORMATION> create_process(const Spawn& spawn, HANDLE in, HANDLE out, HANDLE err,
                                           std::vector<HANDLE> inherit, DWORD flags) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!inherit.empty() &&
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.lpAttributeList = attributes;
  if (in != nullptr || out != nullptr || err != nullptr) {
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
  }
  VQ_ASSIGN(const std::string program, find_program(spawn.program));
  std::wstring application;
  std::wstring line;
  if (spawn.raw_args) {
    line = win32::command_line(program, {}) + L" " + win32::widen(*spawn.raw_args);
  } else if (is_batch_file(program)) {
    VQ_ASSIGN(line, batch_command_line(program, spawn.args));
    VQ_ASSIGN(application, command_interpreter());
  } else {
    line = win32::command_line(program, spawn.args);
  }
  // A name found on PATH is started as that file, whatever the command line reads like.
  if (application.empty() && program != spawn.program) application = win32::widen(program);
  const std::wstring env = environment_block(spawn.unset_env, spawn.set_env, !spawn.clear_env);
  const std::wstring cwd = spawn.cwd.wstring();
  // A program's working folder, with the separator the system closes it with, must fit in
  // MAX_PATH, long paths or not: the system would refuse a longer one as a missing or misnamed
  // folder.
  if (!spawn.cwd.empty() && cwd.size() + 1 >= MAX_PATH) {
    return Error::with(IoError{ENAMETOOLONG},
                       win32::narrow(cwd) + " is too long for a program to run in (" +
                           std::to_string(cwd.size()) + " characters; Windows allows " +
                           std::to_string(MAX_PATH - 2) + ")");
  }
  PROCESS_INFORMATION pi{};
  flags |= CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A program with its folder needs no search (the system adds ".exe" where it is missing).
  if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                        nullptr, inherit.empty() ? FALSE : TRUE, flags,
                        const_cast<wchar_t*>(env.c_str()),
                        spawn.cwd.empty() ? nullptr : cwd.c_str(), &info.StartupInfo, &pi)) {
    return last_error();
  }
  return pi;
}

// The handle the child gets for one of its streams (`which`: STD_INPUT_HANDLE and the others).
Result<Handle> stream_handle(const ChildStream& stream, DWORD which) {
  switch (stream.kind) {
    case ChildStream::Kind::kNull:
      return null_device(which != STD_INPUT_HANDLE);
    case ChildStream::Kind::kInherit: {
      // A caller without that stream hands on none.
      auto copy = inheritable(::GetStdHandle(which));
      return copy ? std::move(copy).value() : Handle();
    }
    case ChildStream::Kind::kFile:
      if (stream.fd < 0) return io_error(EBADF);
      return inheritable(win32::handle_of(stream.fd));
  }
  return io_error(EINVAL);
}

// Reads what is there without blocking: the bytes read, 0 when nothing waits, none at the end.
std::optional<std::size_t> read_available(HANDLE pipe, char* buf, std::size_t size) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
  if (available == 0) return std::size_t{0};
  DWORD got = 0;
  if (!::ReadFile(pipe, buf, std::min<DWORD>(available, static_cast<DWORD>(size)), &got, nullptr)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(got);
}

// How long the output of a killed job is still collected before its pipes are given up.
constexpr auto kAfterKillGrace = std::chrono::milliseconds(500);

}  // namespace

Result<PipeEnds> create_pipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return last_error();
  Handle write_end(w);
  VQ_ASSIGN(File read_file, win32::adopt(r, _O_RDONLY | _O_BINARY));
  VQ_ASSIGN(File write_file, win32::adopt(write_end.release(), _O_WRONLY | _O_BINARY));
  return PipeEnds{std::move(read_file), std::move(write_file)};
}

std::optional<std::uint64_t> peak_memory_kib() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(counters.PeakWorkingSetSize / 1024);
}

std::string system_tool(std::string_view name) {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string(name) + ".exe";
  return win32::narrow(std::wstring(dir, n)) + "\\" + std::string(name) + ".exe";
}

void name_this_thread(const char* name) {
  // Looked up at run time: older systems have no thread names.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(::GetCurrentThread(), win32::widen(name).c_str());
}

// There is no SIGPIPE: a write to a pipe whose reader is gone fails on its own.
void block_sigpipe_on_this_thread() {}

void Process::release() {
  // Closing the handles leaves the child (and its job's processes) running.
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
  if (job_ != nullptr) ::CloseHandle(static_cast<HANDLE>(std::exchange(job_, nullptr)));
  pid_ = 0;
  status_.reset();
}

Result<std::optional<int>> Process::try_wait() {
  if (status_) return status_;
  if (handle_ == nullptr) return io_error(ECHILD);
  const DWORD rc = ::WaitForSingleObject(static_cast<HANDLE>(handle_), 0);
  if (rc == WAIT_TIMEOUT) return std::optional<int>();
  if (rc != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code)) return last_error();
  status_ = static_cast<int>(code);
  return status_;
}

Result<int> Process::wait() {
  if (status_) return *status_;
  if (handle_ == nullptr) return io_error(ECHILD);
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE) != WAIT_OBJECT_0) {
    return last_error();
  }
  VQ_ASSIGN(std::optional<int> code, try_wait());
  return code.value_or(-1);
}

Result<void> Process::kill() {
  if (handle_ == nullptr) return io_error(ESRCH);
  // The job outlives the child it was made for, so its helpers are reached after the child's
  // end too.
  if (job_ != nullptr) {
    if (!::TerminateJobObject(static_cast<HANDLE>(job_), kKilledExitCode)) return last_error();
    return ok();
  }
  if (status_) return ok();
  if (!::TerminateProcess(static_cast<HANDLE>(handle_), kKilledExitCode)) return last_error();
  return ok();
}

Result<Process> start(const Spawn& spawn) {
  VQ_ASSIGN(Handle in, stream_handle(spawn.in, STD_INPUT_HANDLE));
  VQ_ASSIGN(Handle out, stream_handle(spawn.out, STD_OUTPUT_HANDLE));
  VQ_ASSIGN(Handle err, stream_handle(spawn.err, STD_ERROR_HANDLE));
  std::vector<HANDLE> inherit;
  for (const Handle* h : {&in, &out, &err}) {
    if (h->valid()) inherit.push_back(h->get());
  }
  // Handles have no numbers of the child's choosing: each is inherited at its own value. One
  // made inheritable by inheritable_descriptor goes as it is, so that the value the child was
  // told is the one it has; any other goes as an inheritable copy.
  std::vector<Handle> copies;
  for (const auto& [child_fd, parent_fd] : spawn.fds) {
    (void)child_fd;
    HANDLE h = win32::handle_of(parent_fd);
    DWORD flags = 0;
    if (h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags) &&
        (flags & HANDLE_FLAG_INHERIT) != 0) {
      inherit.push_back(h);
      continue;
    }
    VQ_ASSIGN(Handle copy, inheritable(h));
    inherit.push_back(copy.get());
    copies.push_back(std::move(copy));
  }
  DWORD flags = 0;
  if (spawn.group == ChildGroup::kOwn) flags = CREATE_NEW_PROCESS_GROUP;
  // No console, and a process group of its own: the caller's Ctrl-C and the closing of its
  // console window do not reach it.
  if (spawn.group == ChildGroup::kDetached) {
    flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  }
  auto created = create_process(spawn, in.get(), out.get(), err.get(), inherit, flags);
  if (!created && spawn.group == ChildGroup::kDetached) {
    // A caller in a job that allows no breakaway keeps the child in it.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    created = create_process(spawn, in.get(), out.get(), err.get(), inherit, flags);
  }
  if (!created) return std::move(created).error();
  Handle process(created->hProcess);
  Handle thread(created->hThread);
  Handle job;
  if (spawn.group != ChildGroup::kCaller) {
    job = Handle(::CreateJobObjectW(nullptr, nullptr));
    // A caller inside a job that forbids nesting cannot give its child one: the child then
    // shares the caller's, and kill() ends the child alone.
    if (job.valid() && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  }
  ::ResumeThread(thread.get());
  Process started;
  started.pid_ = static_cast<int>(created->dwProcessId);
  started.own_group_ = spawn.group != ChildGroup::kCaller;
  started.handle_ = process.release();
  started.job_ = job.valid() ? job.release() : nullptr;
  return started;
}

Result<std::uint64_t> inheritable_descriptor(File& file, int child_fd) {
  (void)child_fd;
  HANDLE h = win32::handle_of(file);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return io_error(EBADF);
  if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}

std::optional<File> inherited_descriptor(std::uint64_t number) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
  DWORD flags = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetHandleInformation(h, &flags)) {
    return std::nullopt;
  }
  // What the child keeps for itself is not handed on to programs it starts.
  ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  auto file = win32::adopt(h, _O_BINARY);
  if (!file.ok()) return std::nullopt;
  return std::move(*file);
}

Result<bool> wait_readable(File& file, std::chrono::milliseconds timeout) {
  // An anonymous pipe has no readiness to wait for: what waits in it is looked at until the
  // time is up. A pipe whose writer is gone counts as ready, since a read then sees its end.
  HANDLE h = win32::handle_of(file);
  std::optional<Result<bool>> ready;
  const wait::SteadyClock& clock = wait::real_clock();
  wait::poll_until(clock, clock.after(timeout), wait::Backoff::fixed(std::chrono::milliseconds(2)),
                   [&] {
                     DWORD available = 0;
                     if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
                       const DWORD err = ::GetLastError();
                       if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
                         ready.emplace(true);
                       } else {
                         ready.emplace(win32::system_error(err));
                       }
                     } else if (available > 0) {
                       ready.emplace(true);
                     }
                     return ready.has_value();
                   });
  if (ready) return std::move(*ready);
  return false;
}

Result<RunResult> run(const RunCommand& command) {
  Spawn spawn = command;
  VQ_ASSIGN(PipeEnds out, create_pipe());
  VQ_ASSIGN(PipeEnds err, create_pipe());
  PipeEnds in;
  if (command.input) {
    VQ_ASSIGN(in, create_pipe());
    // Writes that do not fit return at once, so a child that does not read cannot stall us.
    DWORD nowait = PIPE_NOWAIT;
    ::SetNamedPipeHandleState(win32::handle_of(in.write), &nowait, nullptr, nullptr);
  }
  spawn.in = in.read.is_open() ? ChildStream::file(in.read.fd()) : ChildStream::null();
  spawn.out = ChildStream::file(out.write.fd());
  spawn.err = ChildStream::file(err.write.fd());
  spawn.group = ChildGroup::kOwn;
  VQ_ASSIGN(Process child, start(spawn));
  // Only the child keeps its ends, so the end of the output arrives when it (and its children)
  // exit.
  in.read = File();
  out.write = File();
  err.write = File();

  RunResult result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (command.timeout) deadline = std::chrono::steady_clock::now() + *command.timeout;
  const std::string_view input = command.input ? std::string_view(*command.input) : "";
  std::size_t written = 0;
  if (in.write.is_open() && input.empty()) in.write = File();
  char buf[65536];
  // Anonymous pipes cannot be waited on: while nothing moves the pauses grow to 20 ms, and any
  // progress starts them short again.
  wait::Backoff idle =
      wait::Backoff::doubling(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
  while (out.read.is_open() || err.read.is_open()) {
    bool progress = false;
    auto drain = [&](File& file, std::string& into) {
      if (!file.is_open()) return;
      auto got = read_available(win32::handle_of(file), buf, sizeof buf);
      if (!got) {
        file = File();
        return;
      }
      if (*got == 0) return;
      progress = true;
      const std::size_t room = command.max_output - std::min(command.max_output, into.size());
      into.append(buf, std::min(room, *got));
    };
    drain(out.read, result.out);
    drain(err.read, result.err);
    if (in.write.is_open()) {
      DWORD put = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 65536));
      if (::WriteFile(win32::handle_of(in.write), input.data() + written, chunk, &put, nullptr)) {
        written += put;
        progress = progress || put > 0;
        if (written == input.size()) in.write = File();
      } else {
        // The child stopped reading: what it did not take is lost, as with any pipe.
        in.write = File();
      }
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      if (result.timed_out) {
        // A process outside the job still holds a pipe; what it writes later is not waited for.
        break;
      }
      (void)child.kill();
      result.timed_out = true;
      in.write = File();
      deadline = std::chrono::steady_clock::now() + kAfterKillGrace;
      continue;
    }
    if (progress) {
      idle.reset();
    } else {
      wait::real_clock().sleep_for(idle.next_delay());
    }
  }
  VQ_ASSIGN(int code, child.wait());
  if (result.timed_out) {
    result.term_signal = 9;
  } else {
    result.exit_code = code;
  }
  return result;
}

namespace {

// Swallows Ctrl-C and Ctrl-Break while a foreground child owns the console.
BOOL WINAPI ignore_console_keys(DWORD type) {
  return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

Result<int> run_foreground(Spawn spawn) {
  spawn.in = spawn.out = spawn.err = ChildStream::inherit();
  spawn.group = ChildGroup::kCaller;
  ::SetConsoleCtrlHandler(ignore_console_keys, TRUE);
  auto child = start(spawn);
  Result<int> code = child ? child->wait() : Result<int>(std::move(child).error());
  ::SetConsoleCtrlHandler(ignore_console_keys, FALSE);
  return code;
}

int current_process_id() {
  return static_cast<int>(::GetCurrentProcessId());
}

bool running_as_superuser() {
  return false;
}

bool process_running(int pid) {
  if (pid <= 0) return false;
  Handle opened(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process that may not be opened is there all the same.
  if (!opened.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(opened.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::uint64_t> process_start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  Handle opened(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!opened.valid()) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(opened.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::optional<std::string> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vq::platform
