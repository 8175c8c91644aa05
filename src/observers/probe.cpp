#include "observers/probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace vq::observers::util {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Output beyond this is drained and dropped: only the first line matters.
constexpr std::size_t kProbeOutputCap = 64 * 1024;

// Every probe of the process takes the next number, so concurrent probes never share a folder.
std::atomic<std::uint64_t> probe_counter{0};

// A new private folder for the probe, never one that somebody else made first in the shared
// temporary directory; none when that cannot be had.
std::optional<fs::path> make_probe_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / ("vantorque-probe-" + std::to_string(::getpid()) + "-" +
                           std::to_string(probe_counter.fetch_add(1)));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> first_line(std::string_view out) {
  std::string_view line = out.substr(0, out.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string text = utf8::lossy(line);
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<fs::path> which(std::string_view program, const platform::EnvLookup& env) {
  std::optional<std::string> path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      for (const char* suffix : {".exe", ".cmd", ""}) {
        fs::path candidate = fs::path(dir) / (std::string(program) + suffix);
        if (is_executable_file(candidate)) return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> probe_version(const fs::path& program,
                                         std::chrono::milliseconds timeout) {
  std::optional<fs::path> dir = make_probe_dir();
  if (!dir) return std::nullopt;
  platform::RunCommand command;
  command.program = program.string();
  command.args = {"--version"};
  command.set_env = {{"CODEX_HOME", dir->string()}};
  command.timeout = timeout;
  command.max_output = kProbeOutputCap;
  auto result = platform::run(command);
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (!result || result->timed_out) return std::nullopt;
  return first_line(result->out);
}

}  // namespace vq::observers::util
