// `vantorque doctor`: checks this computer before a recording session and says what to fix.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "browser/devtools/launch.hpp"
#include "cli/doctor/check.hpp"
#include "cli/options.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"
#include "platform/terminal.hpp"
#include "session/paths.hpp"

namespace vq::cli::doctor {

// A sample session id shaped like the backend's, for the control endpoint's length.
inline constexpr std::string_view kSampleSessionId = "ses_0123456789abcdef01234567";

// Where the recorded browser would be found for a user home; none when nowhere.
using BrowserFinder =
    std::function<std::optional<browser::FoundBrowser>(const std::filesystem::path& home)>;

// What the checks read from outside the arguments; the defaults are the real ones.
struct DoctorEnv {
  platform::EnvLookup env = platform::process_env();
  platform::Terminal* terminal = &platform::real_terminal();
  // The working directory; none when it cannot be determined. Unset: the process's own.
  std::optional<std::optional<std::filesystem::path>> cwd;
  std::filesystem::path machine_root = platform::machine_root();
  // Where the desktop app keeps its bundled Codex, taken when `codex` is not on PATH.
  std::filesystem::path codex_app_path =
      "/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex";
  BrowserFinder find_browser = [](const std::filesystem::path& home) {
    return browser::launch::find_browser(home);
  };
  std::chrono::milliseconds connection_timeout = std::chrono::seconds(5);
};

// The result of a located AI tool (its version, or "version unknown", and the path) or of a
// missing one (warn, with the install hint for the tool).
DoctorCheck check_agent_tool(std::string_view name,
                             const std::optional<std::filesystem::path>& path);

// The nine local checks, in their fixed order.
std::vector<DoctorCheck> local_checks(const session::DataHome& home, const DoctorEnv& denv);

// The handler: exit code 6 when a check failed, else 0.
Result<int> run_doctor(const session::DataHome& home, const DoctorOptions& options,
                       const DoctorEnv& denv);

}  // namespace vq::cli::doctor
