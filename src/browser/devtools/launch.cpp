#include "browser/devtools/launch.hpp"

#include <array>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "browser/devtools/switches.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace vq::browser {

namespace {
constexpr std::array<std::string_view, 6> kDisplay = {"Chrome", "Chromium", "ChromiumSnap",
                                                      "Edge",   "Brave",    "Unknown"};
constexpr std::array<std::string_view, 6> kJson = {"chrome", "chromium", "chromium_snap",
                                                   "edge",   "brave",    "unknown"};
}  // namespace

std::string_view browser_kind_display(BrowserKind kind) {
  return kDisplay[static_cast<std::size_t>(kind)];
}
std::string_view browser_kind_name(BrowserKind kind) {
  return kJson[static_cast<std::size_t>(kind)];
}
json::Value browser_kind_to_value(BrowserKind kind) {
  return json::Value(std::string(browser_kind_name(kind)));
}

std::optional<int> BrowserProcess::shut_down() {
  if (!child_.valid()) return std::nullopt;
  platform::Process child = std::move(child_);
  auto done = child.try_wait();
  if (done.ok() && *done) return **done;
  (void)child.kill();
  auto status = child.wait();
  if (!status.ok()) return std::nullopt;
  return *status;
}

namespace launch {
namespace {

using Kind = BrowserKind;
namespace fs = std::filesystem;

struct Suffix {
  std::string_view text;
  Kind kind;
};

constexpr std::array<Suffix, 4> kWindowsSuffixes = {{
    {"Google\\Chrome\\Application\\chrome.exe", Kind::Chrome},
    {"Chromium\\Application\\chrome.exe", Kind::Chromium},
    {"Microsoft\\Edge\\Application\\msedge.exe", Kind::Edge},
    {"BraveSoftware\\Brave-Browser\\Application\\brave.exe", Kind::Brave},
}};

constexpr std::array<Suffix, 11> kLinux = {{
    {"/usr/bin/google-chrome", Kind::Chrome},
    {"/usr/bin/google-chrome-stable", Kind::Chrome},
    {"/opt/google/chrome/chrome", Kind::Chrome},
    {"/usr/bin/google-chrome-beta", Kind::Chrome},
    {"/usr/bin/chromium", Kind::Chromium},
    {"/usr/bin/chromium-browser", Kind::Chromium},
    {"/usr/lib/chromium/chromium", Kind::Chromium},
    {"/snap/bin/chromium", Kind::ChromiumSnap},
    {"/usr/bin/microsoft-edge", Kind::Edge},
    {"/usr/bin/microsoft-edge-stable", Kind::Edge},
    {"/usr/bin/brave-browser", Kind::Brave},
}};

constexpr std::array<Suffix, 7> kMacBundles = {{
    {"Google Chrome.app/Contents/MacOS/Google Chrome", Kind::Chrome},
    {"Google Chrome Beta.app/Contents/MacOS/Google Chrome Beta", Kind::Chrome},
    {"Google Chrome Dev.app/Contents/MacOS/Google Chrome Dev", Kind::Chrome},
    {"Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary", Kind::Chrome},
    {"Chromium.app/Contents/MacOS/Chromium", Kind::Chromium},
    {"Microsoft Edge.app/Contents/MacOS/Microsoft Edge", Kind::Edge},
    {"Brave Browser.app/Contents/MacOS/Brave Browser", Kind::Brave},
}};

bool starts_with_snap(const fs::path& path) {
  auto it = path.begin();
  if (it == path.end() || *it != "/") return false;
  ++it;
  return it != path.end() && *it == "snap";
}

std::optional<std::string> read_head(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

bool copied_in_url(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!'()*,-./:;=_~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> read_env(const platform::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !utf8::valid(*value)) return std::nullopt;
  return value;
}

std::vector<std::pair<fs::path, Kind>> candidate_paths(TargetOs os, const fs::path& home,
                                                       const platform::EnvLookup& env) {
  std::vector<std::pair<fs::path, Kind>> out;
  switch (os) {
    case TargetOs::Windows: {
      std::vector<std::string> bases;
      for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        auto base = read_env(env, name);
        if (!base) continue;
        while (!base->empty() && base->back() == '\\') base->pop_back();
        bases.push_back(std::move(*base));
      }
      for (const auto& suffix : kWindowsSuffixes)
        for (const auto& base : bases)
          out.emplace_back(base + "\\" + std::string(suffix.text), suffix.kind);
      break;
    }
    case TargetOs::Linux:
      for (const auto& c : kLinux) out.emplace_back(path_from_text(c.text), c.kind);
      break;
    case TargetOs::MacOs:
      for (const auto& c : kMacBundles) {
        out.emplace_back(fs::path("/Applications") / path_from_text(c.text), c.kind);
        out.emplace_back(home / "Applications" / path_from_text(c.text), c.kind);
      }
      break;
  }
  return out;
}

Kind classify_browser(Kind hint, const fs::path& path, const std::optional<fs::path>& canonical,
                      const std::optional<std::string>& head) {
  if (starts_with_snap(path)) return Kind::ChromiumSnap;
  if (canonical && starts_with_snap(*canonical)) return Kind::ChromiumSnap;
  if (head && head->starts_with("#!")) {
    const std::string text = utf8::lossy(*head);
    if (text.find("/snap/bin/chromium") != std::string::npos ||
        text.find("snap run chromium") != std::string::npos)
      return Kind::ChromiumSnap;
  }
  if (hint == Kind::Unknown) {
    const std::string lower = utf8::ascii_lower(path_lossy(path));
    if (lower.find("chromium") != std::string::npos) return Kind::Chromium;
    if (lower.find("chrome") != std::string::npos) return Kind::Chrome;
    if (lower.find("edge") != std::string::npos) return Kind::Edge;
    if (lower.find("brave") != std::string::npos) return Kind::Brave;
    return Kind::Unknown;
  }
  return hint;
}

std::optional<FoundBrowser> find_browser(const fs::path& home, TargetOs os,
                                         const platform::EnvLookup& env) {
  FoundBrowser found;
  Kind hint = Kind::Unknown;
  auto from_env = read_env(env, "VANTORQUE_CHROME");
  std::string_view trimmed = from_env ? utf8::trim(*from_env) : std::string_view();
  if (!trimmed.empty()) {
    found.path = path_from_text(trimmed);
    found.from_env = true;
  } else {
    bool any = false;
    for (auto& [path, kind] : candidate_paths(os, home, env)) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) continue;
      found.path = path;
      hint = kind;
      any = true;
      break;
    }
    if (!any) return std::nullopt;
  }
  std::error_code ec;
  std::optional<fs::path> canonical;
  if (fs::path c = fs::canonical(found.path, ec); !ec) canonical = c;
  found.kind = classify_browser(hint, found.path, canonical, read_head(found.path));
  return found;
}

std::optional<FoundBrowser> find_browser(const fs::path& home) {
  return find_browser(home, kThisOs);
}

fs::path profile_dir(Kind kind, const fs::path& home, const fs::path& session_dir,
                     std::string_view session_id) {
  if (kind == Kind::ChromiumSnap) {
    std::string name = sanitize_profile_name(session_id);
    if (name.empty()) name = "session";
    return home / "snap/chromium/common/vantorque" / path_from_text(name);
  }
  return session_dir / "browser-profile";
}

std::string sanitize_profile_name(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  char32_t c = 0;
  while (utf8::next(text, pos, c)) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

std::vector<std::string> build_command(const LaunchOptions& options) {
  std::vector<std::string> args = {
      "--user-data-dir=" + path_bytes(options.profile_dir),
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-default-apps",
      "--hide-crash-restore-bubble",
      "--disable-search-engine-choice-screen",
      "--disable-features=Translate,ChromeWhatsNewUI",
      "--window-name=" + options.window_title,
  };
  if (options.headless) args.emplace_back("--headless=new");
  if (options.no_sandbox) args.emplace_back("--no-sandbox");
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.push_back(options.start_url ? *options.start_url : start_page_url(options.window_title));
  return args;
}

std::string html_escape_char(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return std::string(1, c);
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += html_escape_char(c);
  return out;
}

std::string start_page_url(std::string_view title) {
  const std::string escaped = html_escape(title);
  std::string html = "<!doctype html><meta charset=utf-8><title>";
  html += escaped;
  html +=
      "</title><body style=\"font:16px system-ui;margin:3rem;max-width:40rem\"><h1 "
      "style=\"color:#b00\">&#9679; ";
  html += escaped;
  html +=
      "</h1><p>Everything you do in this browser window on the assessment's sites is recorded "
      "for this Vantorque session. Your own browser and its logins are not used or "
      "observed.</p>";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "data:text/html;charset=utf-8,";
  for (unsigned char c : html) {
    if (copied_in_url(c)) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 0xF]);
    }
  }
  return url;
}

Result<std::pair<BrowserProcess, sync::Receiver<CdpEvent>>> spawn_with_pipes(
    const LaunchOptions& options) {
  VQ_TRY(check_extra_args(options.extra_args));
  std::error_code ec;
  fs::create_directories(options.profile_dir, ec);
  if (ec)
    return Error(ec.message()).context("create profile dir " + path_lossy(options.profile_dir));
  auto command = platform::create_pipe();
  if (!command.ok()) return std::move(command).error().context("create command pipe");
  auto event = platform::create_pipe();
  if (!event.ok()) return std::move(event).error().context("create event pipe");

  // The browser reads commands on 3 and writes replies and events on 4; on Windows, where the
  // two handles keep their own values, it is told them after every other argument.
  auto command_end = platform::inheritable_descriptor(command->read, 3);
  auto event_end = platform::inheritable_descriptor(event->write, 4);
  if (!command_end.ok())
    return std::move(command_end).error().context("make pipe handles inheritable");
  if (!event_end.ok()) return std::move(event_end).error().context("make pipe handles inheritable");
  platform::Spawn spawn;
  spawn.program = path_lossy(options.browser.path);
  spawn.args = build_command(options);
  if (kThisOs == TargetOs::Windows) {
    spawn.args.push_back("--remote-debugging-io-pipes=" + std::to_string(*command_end) + "," +
                         std::to_string(*event_end));
  }
  spawn.fds = {{3, command->read.fd()}, {4, event->write.fd()}};
  // Its crash handler would write into the user's own browser folder, which outlives the
  // session: crash reports stay in the recorded profile and go with it.
  spawn.set_env = {{"BREAKPAD_DUMP_LOCATION", path_lossy(options.profile_dir / "Crash Reports")}};
  auto child = platform::start(spawn);
  if (!child.ok()) return std::move(child).error().context("launch " + spawn.program);
  // Our copies of the browser's ends go now, so its exit is our end of input.
  command->read = platform::File();
  event->write = platform::File();
  auto [client, events] = CdpClient::connect(std::move(event->read), std::move(command->write));
  return std::pair<BrowserProcess, sync::Receiver<CdpEvent>>(
      BrowserProcess(std::move(*child), std::move(client)), std::move(events));
}

}  // namespace launch
}  // namespace vq::browser
