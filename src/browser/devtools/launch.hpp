// Finding the recorded browser, telling which kind it is, its profile directory, its argument
// list with the banner start page, and starting it with the DevTools protocol on two pipes.
//
// Nothing here keeps state between calls; the started browser belongs to its BrowserProcess.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/sync/sync.hpp"
#include "browser/devtools/cdp.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace vq::browser {

// In this order; the order is the number wherever a kind is stored.
enum class BrowserKind { Chrome, Chromium, ChromiumSnap, Edge, Brave, Unknown };

// The variant name ("ChromiumSnap"), shown in notes.
std::string_view browser_kind_display(BrowserKind kind);
// The JSON text ("chromium_snap").
std::string_view browser_kind_name(BrowserKind kind);
json::Value browser_kind_to_value(BrowserKind kind);

// Chooses the table of candidate paths.
enum class TargetOs { MacOs, Linux, Windows };
// The system this program runs on.
inline constexpr TargetOs kThisOs = platform::kOsName == "windows" ? TargetOs::Windows
                                    : platform::kOsName == "macos" ? TargetOs::MacOs
                                                                   : TargetOs::Linux;

struct FoundBrowser {
  std::filesystem::path path;  // as found, not canonicalised
  bool from_env = false;       // the path came from VANTORQUE_CHROME
  BrowserKind kind = BrowserKind::Unknown;
};

struct LaunchOptions {
  FoundBrowser browser;
  std::filesystem::path profile_dir;
  std::string window_title;  // --window-name and the banner page's title and heading
  std::vector<std::string> extra_args;
  std::optional<std::string> start_url;  // in the banner page's place when present
  bool headless = false;
  // "--no-sandbox", which the browser needs to start at all when it runs as the superuser; the
  // program's own choice, never a manifest's.
  bool no_sandbox = false;
};

// The started browser with its DevTools client. Destroying it kills the browser's process group
// when it still runs and waits for it.
class BrowserProcess {
 public:
  BrowserProcess(platform::Process child, CdpClient client)
      : child_(std::move(child)), client_(std::move(client)) {}
  BrowserProcess(BrowserProcess&& other) noexcept
      : child_(std::move(other.child_)), client_(other.client_) {}
  BrowserProcess& operator=(BrowserProcess&& other) noexcept {
    if (this != &other) {
      shut_down();
      child_ = std::move(other.child_);
      client_ = other.client_;
    }
    return *this;
  }
  BrowserProcess(const BrowserProcess&) = delete;
  ~BrowserProcess() { shut_down(); }

  const CdpClient& client() const { return client_; }
  // The browser's process id; 0 once it was shut down.
  int pid() const { return child_.pid(); }
  // Kills the browser's process group when it still runs and reaps it; the exit status, or none
  // when it was already reaped.
  std::optional<int> shut_down();

 private:
  platform::Process child_;
  CdpClient client_;
};

namespace launch {

// The environment variable's value, or none when it is absent or not valid UTF-8.
std::optional<std::string> read_env(const platform::EnvLookup& env, const char* name);

// The candidates of one system's table, in search order.
std::vector<std::pair<std::filesystem::path, BrowserKind>> candidate_paths(
    TargetOs os, const std::filesystem::path& home, const platform::EnvLookup& env);

BrowserKind classify_browser(BrowserKind hint, const std::filesystem::path& path,
                             const std::optional<std::filesystem::path>& canonical,
                             const std::optional<std::string>& head);

// VANTORQUE_CHROME when set to more than blanks (trimmed, not checked), else the first candidate
// of `os` that is a regular file; classified from its path, its resolved path and its first
// 512 bytes (no program is run). Never fails.
std::optional<FoundBrowser> find_browser(const std::filesystem::path& home, TargetOs os,
                                         const platform::EnvLookup& env = platform::process_env());
// The table of the system this program runs on.
std::optional<FoundBrowser> find_browser(const std::filesystem::path& home);

std::filesystem::path profile_dir(BrowserKind kind, const std::filesystem::path& home,
                                  const std::filesystem::path& session_dir,
                                  std::string_view session_id);
// ASCII letters, digits and "-" kept; every other character, however many bytes, one "_".
std::string sanitize_profile_name(std::string_view text);

// The browser's arguments, without the program itself.
std::vector<std::string> build_command(const LaunchOptions& options);

// The banner page as a data URL.
std::string start_page_url(std::string_view title);
std::string html_escape(std::string_view text);
std::string html_escape_char(char c);

// Starts the browser reading DevTools commands on its descriptor 3 and writing on 4
// ("--remote-debugging-pipe"), with /dev/null on 0 to 2 and nothing else inherited, its crash
// reports kept inside the profile, and connects the client. Errors: the refused extra argument,
// "create profile dir {}", "create command pipe", "create event pipe", "launch {}".
Result<std::pair<BrowserProcess, sync::Receiver<CdpEvent>>> spawn_with_pipes(
    const LaunchOptions& options);

}  // namespace launch
}  // namespace vq::browser
