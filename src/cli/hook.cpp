#include "cli/hook.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "ipc/transport.hpp"
#include "observers/hook_envelope.hpp"
#include "platform/files.hpp"

namespace vq::cli {

namespace {

// The fixed session id of `dev observe`, whose pipe hooks may be pointed at by hand.
constexpr std::string_view kDevSession = "dev";

[[noreturn]] void quiet_exit(int) {
  ::_exit(0);
}
[[noreturn]] void quiet_terminate() {
  ::_exit(0);
}

// Whatever goes wrong from here on, the tool's terminal sees nothing and the exit code is 0.
void silence_process() {
  std::set_terminate(quiet_terminate);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction fault {};
  fault.sa_handler = quiet_exit;
  sigemptyset(&fault.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &fault, nullptr);
  // Library diagnostics (allocator faults, for one) write to standard error directly.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd != STDERR_FILENO) ::close(null_fd);
  }
}

// Standard input up to the limit; none on a read error.
std::optional<std::string> read_stdin_limited() {
  std::string data;
  char buf[65536];
  while (data.size() < kMaxHookInput) {
    std::size_t want = std::min(sizeof buf, kMaxHookInput - data.size());
    ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

int open_for_append(const std::filesystem::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                static_cast<mode_t>(platform::kPrivateFileMode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool accepted_session(std::string_view id) {
  return session::paths::is_session_id(id) || id == kDevSession;
}

bool deliver_line(const session::DataHome& home, std::string_view session_id,
                  std::string_view line) {
  if (!accepted_session(session_id)) return false;
  ipc::Endpoint endpoint{session::paths::control_endpoint(home, session_id)};
  if (ipc::send_line(endpoint, line, kDeliveryTimeout)) return true;
  (void)spool_line(home, session_id, line);
  return false;
}

std::string envelope_line(const schema::Envelope& envelope) {
  std::string line;
  line.reserve(128);
  schema::write_json(envelope, line);
  return line;
}

void hook_body(int argc, char** argv) {
  std::vector<std::string_view> words;
  for (int i = 2; i < argc; ++i) words.emplace_back(argv[i]);
  HookArgs args = parse_hook_args(words);
  if (args.source.empty() || !args.session || args.session->empty()) return;
  // The id names files and the socket: only the session-id form gets that far.
  if (!accepted_session(*args.session)) return;

  std::optional<std::string> text = std::move(args.payload);
  if (!text) {
    if (::isatty(STDIN_FILENO)) return;
    text = read_stdin_limited();
    if (!text) return;
  }
  Result<json::Value> payload = json::parse(*text, json::Input::Bytes);
  if (!payload) return;
  text.reset();

  schema::Envelope envelope = observers::hook_envelope(
      std::move(args.source), std::move(payload).value(), observers::agent_env());
  envelope.session = *args.session;
  const std::string line = envelope_line(envelope);

  // Both make the root absolute, so a hook run from any folder reaches the same home.
  session::DataHome home = args.home && !args.home->empty()
                               ? session::DataHome::with_root(*args.home)
                               : session::DataHome::from_env();
  (void)deliver_line(home, *args.session, line);
}

}  // namespace

HookArgs parse_hook_args(const std::vector<std::string_view>& args) {
  HookArgs out;
  bool have_source = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "--home") {
      if (i + 1 < args.size()) out.home = std::string(args[++i]);
    } else if (word == "--session") {
      if (i + 1 < args.size()) out.session = std::string(args[++i]);
    } else if (word.starts_with("--session=")) {
      out.session = std::string(word.substr(10));
    } else if (word.starts_with("--")) {
      // Options of later versions (and "--home=DIR") are skipped, not refused.
    } else if (!have_source) {
      out.source = std::string(word);
      have_source = true;
    } else {
      out.payload = std::string(word);
    }
  }
  return out;
}

int run_hook(int argc, char** argv) noexcept {
  silence_process();
  try {
    hook_body(argc, argv);
  } catch (...) {
    // Nothing may reach the tool: a hook that cannot deliver simply ends.
  }
  return 0;
}

bool deliver_envelope(const session::DataHome& home, std::string_view session_id,
                      const schema::Envelope& envelope) {
  try {
    return deliver_line(home, session_id, envelope_line(envelope));
  } catch (...) {
    return false;
  }
}

bool spool_line(const session::DataHome& home, std::string_view session_id, std::string_view line) {
  try {
    if (!accepted_session(session_id)) return false;
    const std::filesystem::path file = session::paths::spool_file(home, session_id);
    int fd = open_for_append(file);
    // The folder is usually there already; make it only when the file cannot be opened.
    if (fd < 0 && errno == ENOENT) {
      if (!platform::create_private_dirs(session::paths::spool_dir(home))) return false;
      fd = open_for_append(file);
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

}  // namespace vq::cli
