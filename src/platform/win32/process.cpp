// Processes on Windows. Every child is started suspended inside a job object of its own, which
// plays the part of its process group (kill_group ends the job, helpers included), then resumed.
// Its process and job handles stay in a table until a wait reports its end, as a zombie waits
// for its parent on POSIX systems, so that its exit code can still be read.
//
// A child inherits exactly the handles it is given (a handle list), never whatever else of the
// caller happens to be inheritable.
#include "platform/process.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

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

struct Started {
  Handle process;
  Handle job;
};

std::mutex g_children_mutex;
std::map<int, Started>& children() {
  static std::map<int, Started> table;
  return table;
}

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

// The caller's environment (only its SystemRoot when `inherit` is false) as a sorted block of
// "NAME=value" strings, with `unset` removed and `set` added or replaced. Names compare without
// regard to case, as the system does.
std::wstring environment_block(const std::vector<std::string>& unset,
                               const std::vector<std::pair<std::string, std::string>>& set,
                               bool inherit = true) {
  auto same_name = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  std::vector<std::wstring> dropped;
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

struct Launch {
  std::string program;
  std::vector<std::string> args;
  const std::string* raw_args = nullptr;  // in place of args, as written
  std::vector<HANDLE> inherit;  // handles the child gets, the three streams first when set
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  DWORD flags = 0;
  const std::wstring* cwd = nullptr;
  const std::wstring* env = nullptr;
  bool own_job = true;

  // A launch of the program whose three streams are these handles, the only ones inherited.
  Launch(std::string program_, std::vector<std::string> args_, HANDLE in_, HANDLE out_, HANDLE err_)
      : program(std::move(program_)), args(std::move(args_)), in(in_), out(out_), err(err_) {
    for (HANDLE h : {in, out, err}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) inherit.push_back(h);
    }
  }
};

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

// Starts the launch; the table keeps its handles under the returned pid.
Result<Child> start(const Launch& launch) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_error();
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  std::vector<HANDLE> handles = launch.inherit;
  if (!handles.empty() &&
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.lpAttributeList = attributes;
  if (launch.in != nullptr || launch.out != nullptr || launch.err != nullptr) {
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = launch.in;
    info.StartupInfo.hStdOutput = launch.out;
    info.StartupInfo.hStdError = launch.err;
  }
  VQ_ASSIGN(const std::string program, find_program(launch.program));
  std::wstring application;
  std::wstring line;
  if (launch.raw_args != nullptr) {
    line = win32::command_line(program, {}) + L" " + win32::widen(*launch.raw_args);
  } else if (is_batch_file(program)) {
    VQ_ASSIGN(line, batch_command_line(program, launch.args));
    VQ_ASSIGN(application, command_interpreter());
  } else {
    line = win32::command_line(program, launch.args);
  }
  // A name found on PATH is started as that file, whatever the command line reads like.
  if (application.empty() && program != launch.program) application = win32::widen(program);
  PROCESS_INFORMATION pi{};
  const DWORD flags =
      launch.flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A program with its folder needs no search (the system adds ".exe" where it is missing).
  if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                        nullptr, handles.empty() ? FALSE : TRUE, flags,
                        launch.env != nullptr ? const_cast<wchar_t*>(launch.env->c_str()) : nullptr,
                        launch.cwd != nullptr ? launch.cwd->c_str() : nullptr, &info.StartupInfo,
                        &pi)) {
    return last_error();
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  Handle job;
  if (launch.own_job) {
    job = Handle(::CreateJobObjectW(nullptr, nullptr));
    // A caller inside a job that forbids nesting cannot give its child one: the child then
    // shares the caller's, and kill_group ends the child alone.
    if (job.valid() && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  }
  ::ResumeThread(thread.get());
  const int pid = static_cast<int>(pi.dwProcessId);
  std::lock_guard lock(g_children_mutex);
  children()[pid] = Started{std::move(process), std::move(job)};
  return Child{pid};
}

// The process handle of a child of the table, or of any process the caller may wait for.
HANDLE process_of(int pid, Handle& opened) {
  {
    std::lock_guard lock(g_children_mutex);
    auto it = children().find(pid);
    if (it != children().end()) return it->second.process.get();
  }
  opened = Handle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                                FALSE, static_cast<DWORD>(pid)));
  return opened.get();
}

// The exit code of an ended child; its table entry goes.
Result<int> reap(int pid, HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return last_error();
  std::lock_guard lock(g_children_mutex);
  children().erase(pid);
  return static_cast<int>(code);
}

Result<std::optional<int>> wait_for(const Child& child, DWORD ms) {
  Handle opened;
  HANDLE process = process_of(child.pid, opened);
  if (process == nullptr) return io_error(ECHILD);
  const DWORD rc = ::WaitForSingleObject(process, ms);
  if (rc == WAIT_TIMEOUT) return std::optional<int>();
  if (rc != WAIT_OBJECT_0) return last_error();
  VQ_ASSIGN(int code, reap(child.pid, process));
  return std::optional<int>(code);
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

Result<Child> spawn_detached(const DetachedCommand& command) {
  if (command.stderr_fd < 0) return Error("no descriptor for standard error");
  VQ_ASSIGN(Handle in, null_device(false));
  VQ_ASSIGN(Handle out, null_device(true));
  VQ_ASSIGN(Handle err, inheritable(win32::handle_of(command.stderr_fd)));
  Launch launch(command.program, command.args, in.get(), out.get(), err.get());
  // No console, and a process group of its own: the caller's Ctrl-C and the closing of its
  // console window do not reach it.
  launch.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  auto started = start(launch);
  if (!started) {
    // A caller in a job that allows no breakaway keeps the child in it.
    launch.flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started = start(launch);
  }
  return started;
}

Result<std::optional<int>> try_wait(const Child& child) {
  return wait_for(child, 0);
}

Result<int> wait_child(const Child& child) {
  VQ_ASSIGN(std::optional<int> code, wait_for(child, INFINITE));
  return code.value_or(-1);
}

Result<void> kill_group(const Child& child) {
  {
    std::lock_guard lock(g_children_mutex);
    auto it = children().find(child.pid);
    if (it != children().end()) {
      if (it->second.job.valid()) {
        if (!::TerminateJobObject(it->second.job.get(), kKilledExitCode)) return last_error();
        return ok();
      }
      if (!::TerminateProcess(it->second.process.get(), kKilledExitCode)) return last_error();
      return ok();
    }
  }
  Handle opened(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.pid)));
  if (!opened.valid()) return last_error();
  if (!::TerminateProcess(opened.get(), kKilledExitCode)) return last_error();
  return ok();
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return true;
      return win32::system_error(err);
    }
    if (available > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<Child> spawn_with_fds(const FdCommand& command) {
  VQ_ASSIGN(Handle in, null_device(false));
  VQ_ASSIGN(Handle out, null_device(true));
  VQ_ASSIGN(Handle err, null_device(true));
  // Handles have no numbers of the child's choosing: each is inherited at its own value. One
  // made inheritable by inheritable_descriptor goes as it is, so that the value the child was
  // told is the one it has; any other goes as an inheritable copy.
  std::vector<Handle> copies;
  std::vector<HANDLE> passed;
  for (const auto& [child_fd, parent_fd] : command.fds) {
    (void)child_fd;
    HANDLE h = win32::handle_of(parent_fd);
    DWORD flags = 0;
    if (h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags) &&
        (flags & HANDLE_FLAG_INHERIT) != 0) {
      passed.push_back(h);
      continue;
    }
    VQ_ASSIGN(Handle copy, inheritable(h));
    passed.push_back(copy.get());
    copies.push_back(std::move(copy));
  }
  Launch launch(command.program, command.args, in.get(), out.get(), err.get());
  for (HANDLE h : passed) launch.inherit.push_back(h);
  const std::wstring env = environment_block({}, command.set_env);
  if (!command.set_env.empty()) launch.env = &env;
  launch.flags = CREATE_NEW_PROCESS_GROUP;
  return start(launch);
}

Result<RunResult> run(const RunCommand& command) {
  VQ_ASSIGN(PipeEnds out, create_pipe());
  VQ_ASSIGN(PipeEnds err, create_pipe());
  VQ_ASSIGN(Handle child_out, inheritable(win32::handle_of(out.write)));
  VQ_ASSIGN(Handle child_err, inheritable(win32::handle_of(err.write)));
  out.write = File();
  err.write = File();
  Handle child_in;
  PipeEnds in;
  if (command.input) {
    VQ_ASSIGN(in, create_pipe());
    VQ_ASSIGN(child_in, inheritable(win32::handle_of(in.read)));
    in.read = File();
    // Writes that do not fit return at once, so a child that does not read cannot stall us.
    DWORD nowait = PIPE_NOWAIT;
    ::SetNamedPipeHandleState(win32::handle_of(in.write), &nowait, nullptr, nullptr);
  } else {
    VQ_ASSIGN(child_in, null_device(false));
  }
  const std::wstring env =
      environment_block(command.unset_env, command.set_env, !command.clear_env);
  const std::wstring cwd = command.cwd.wstring();
  Launch launch(command.program, command.args, child_in.get(), child_out.get(), child_err.get());
  if (command.raw_args) launch.raw_args = &*command.raw_args;
  launch.flags = CREATE_NEW_PROCESS_GROUP;
  launch.env = &env;
  launch.cwd = command.cwd.empty() ? nullptr : &cwd;
  VQ_ASSIGN(Child child, start(launch));
  // Only the child keeps its ends, so the end of the output arrives when it (and its children)
  // exit.
  child_in.reset();
  child_out.reset();
  child_err.reset();

  RunResult result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (command.timeout) deadline = std::chrono::steady_clock::now() + *command.timeout;
  const std::string_view input = command.input ? std::string_view(*command.input) : "";
  std::size_t written = 0;
  if (in.write.is_open() && input.empty()) in.write = File();
  char buf[65536];
  auto idle = std::chrono::milliseconds(1);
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
      (void)kill_group(child);
      result.timed_out = true;
      in.write = File();
      deadline = std::chrono::steady_clock::now() + kAfterKillGrace;
      continue;
    }
    if (progress) {
      idle = std::chrono::milliseconds(1);
    } else {
      std::this_thread::sleep_for(idle);
      idle = std::min(idle * 2, std::chrono::milliseconds(20));
    }
  }
  VQ_ASSIGN(int code, wait_child(child));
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

Result<int> run_foreground(const ForegroundCommand& command) {
  std::vector<Handle> streams;
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    auto copy = inheritable(::GetStdHandle(which));
    streams.push_back(copy ? std::move(copy).value() : Handle());
  }
  const std::wstring env = environment_block({}, command.set_env);
  const std::wstring cwd = command.cwd.wstring();
  Launch launch(command.program, command.args, streams[0].get(), streams[1].get(),
                streams[2].get());
  launch.env = &env;
  launch.cwd = command.cwd.empty() ? nullptr : &cwd;
  launch.own_job = false;
  ::SetConsoleCtrlHandler(ignore_console_keys, TRUE);
  auto child = start(launch);
  Result<int> code = child ? wait_child(*child) : Result<int>(std::move(child).error());
  ::SetConsoleCtrlHandler(ignore_console_keys, FALSE);
  return code;
}

int current_process_id() {
  return static_cast<int>(::GetCurrentProcessId());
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
