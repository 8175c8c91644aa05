#include "observers/probe.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace vq::observers::util {

namespace fs = std::filesystem;

namespace {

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
    fs::path dir =
        base / path_from_text(("vantorque-probe-" + std::to_string(platform::current_process_id()) +
                               "-" + std::to_string(probe_counter.fetch_add(1))));
    auto made = platform::create_private_dir(dir);
    if (made.ok()) return dir;
    if (platform::io_error_code(made.error()) != EEXIST) return std::nullopt;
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
  for (const std::string& dir : platform::split_path_list(*path)) {
    // A relative entry names a folder under whatever folder the caller runs in (a workspace the
    // candidate controls), which no search of ours takes a program from.
    const fs::path folder = path_from_text(dir);
    if (!folder.is_absolute()) continue;
    for (const char* suffix : {".exe", ".cmd", ""}) {
      fs::path candidate = folder / path_from_text(std::string(program) + suffix);
      if (platform::is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> probe_version(const fs::path& program,
                                         std::chrono::milliseconds timeout) {
  std::optional<fs::path> dir = make_probe_dir();
  if (!dir) return std::nullopt;
  platform::RunCommand command;
  command.program = path_bytes(program);
  command.args = {"--version"};
  command.set_env = {{"CODEX_HOME", path_bytes(*dir)}};
  command.timeout = timeout;
  command.max_output = kProbeOutputCap;
  auto result = platform::run(command);
  (void)platform::remove_tree(*dir);
  if (!result || result->timed_out) return std::nullopt;
  return first_line(result->out);
}

}  // namespace vq::observers::util
