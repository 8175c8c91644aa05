#include "browser/devtools/launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text/path_text.hpp"
#include "browser/stand_in.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(FindBrowser, TheEnvironmentPathIsTrimmedAndClassifiedFromItsTextOnly) {
  struct Case {
    std::string value;
    std::string path;
    BrowserKind kind;
  };
  const std::vector<Case> cases = {
      {"  C:\\Tools\\chromium-dev\\my.exe  ", "C:\\Tools\\chromium-dev\\my.exe",
       BrowserKind::Chromium},
      {"D:\\browsers\\EdgeChrome\\run.exe", "D:\\browsers\\EdgeChrome\\run.exe",
       BrowserKind::Chrome},
      {"/opt/BRAVE/b", "/opt/BRAVE/b", BrowserKind::Brave},
      {"/opt/x/msedge", "/opt/x/msedge", BrowserKind::Edge},
      {"/opt/other/browser", "/opt/other/browser", BrowserKind::Unknown},
      {"/snap/bin/anything", "/snap/bin/anything", BrowserKind::ChromiumSnap},
  };
  for (const auto& c : cases) {
    auto found =
        launch::find_browser("/home/u", TargetOs::Linux, env_of({{"VANTORQUE_CHROME", c.value}}));
    ASSERT_TRUE(found) << c.value;
    EXPECT_EQ(found->path, fs::path(c.path));
    EXPECT_TRUE(found->from_env);
    EXPECT_EQ(found->kind, c.kind) << c.value;
  }
  // Blanks only: the candidate search runs; on Windows without bases nothing is found.
  EXPECT_FALSE(
      launch::find_browser("/home/u", TargetOs::Windows, env_of({{"VANTORQUE_CHROME", "  \t "}})));
}

TEST(FindBrowser, ASnapWrapperScriptIsRecognisedFromItsFirstBytes) {
  testkit::TempDir dir;
  const fs::path script = dir.path() / "chromium";
  write_file(script, "#!/bin/sh\nexec snap run chromium \"$@\"\n");
  auto found = launch::find_browser("/home/u", TargetOs::Linux,
                                    env_of({{"VANTORQUE_CHROME", script.string()}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, BrowserKind::ChromiumSnap);
  EXPECT_EQ(launch::profile_dir(found->kind, "/home/u", "/data/ses_1", "ses_1"),
            fs::path("/home/u/snap/chromium/common/vantorque/ses_1"));
  // The same text without "#!" is not a script; a link into /snap counts by its target.
  write_file(script, "exec snap run chromium\n");
  EXPECT_EQ(
      launch::find_browser("/h", TargetOs::Linux, env_of({{"VANTORQUE_CHROME", script.string()}}))
          ->kind,
      BrowserKind::Chromium);
  EXPECT_EQ(
      launch::classify_browser(BrowserKind::Chromium, "/usr/bin/chromium",
                               fs::path("/snap/chromium/current/usr/lib/chromium"), std::nullopt),
      BrowserKind::ChromiumSnap);
  EXPECT_EQ(launch::classify_browser(BrowserKind::Chrome, "/usr/bin/snapshot", std::nullopt,
                                     std::nullopt),
            BrowserKind::Chrome);
}

TEST(CandidatePaths, WindowsTakesSuffixBySuffixAndBaseByBase) {
  auto only_local = launch::candidate_paths(
      TargetOs::Windows, "", env_of({{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local\\\\"}}));
  ASSERT_EQ(only_local.size(), 4u);
  EXPECT_EQ(only_local[0].first.string(),
            "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(only_local[3].second, BrowserKind::Brave);
  auto all = launch::candidate_paths(
      TargetOs::Windows, "",
      env_of({{"ProgramFiles", "P"}, {"ProgramFiles(x86)", ""}, {"LOCALAPPDATA", "L"}}));
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[1].first.string(), "\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(all[3].first.string(), "P\\Chromium\\Application\\chrome.exe");
  EXPECT_EQ(all[3].second, BrowserKind::Chromium);
  auto mac = launch::candidate_paths(TargetOs::MacOs, "/Users/u", env_of({}));
  ASSERT_EQ(mac.size(), 14u);
  EXPECT_EQ(mac[1].first,
            fs::path("/Users/u/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"));
  auto linux_paths = launch::candidate_paths(TargetOs::Linux, "/h", env_of({}));
  ASSERT_EQ(linux_paths.size(), 11u);
  EXPECT_EQ(linux_paths[7],
            std::make_pair(fs::path("/snap/bin/chromium"), BrowserKind::ChromiumSnap));
}

TEST(CandidatePaths, ADirectoryOfACandidatesNameIsSkipped) {
  testkit::TempDir dir;
  // Here the backslashes are part of the file names: the candidates lie in the folder.
  fs::create_directories(dir.path() / "base\\Google\\Chrome\\Application\\chrome.exe");
  const fs::path chromium = dir.path() / "base\\Chromium\\Application\\chrome.exe";
  fs::create_directories(chromium.parent_path());  // on Windows the backslashes make folders
  write_file(chromium, "x");
  auto found = launch::find_browser("", TargetOs::Windows,
                                    env_of({{"LOCALAPPDATA", (dir.path() / "base").string()}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, BrowserKind::Chromium);
  EXPECT_FALSE(found->from_env);
}

TEST(Profile, NamesAndPlaces) {
  EXPECT_EQ(launch::sanitize_profile_name("ab/c d"), "ab_c_d");
  EXPECT_EQ(launch::sanitize_profile_name("\xc3\xa9"
                                          "1"),
            "_1");
  EXPECT_EQ(launch::sanitize_profile_name("ses_A-9"), "ses_A-9");
  EXPECT_EQ(launch::profile_dir(BrowserKind::ChromiumSnap, "/h", "/s", ""),
            fs::path("/h/snap/chromium/common/vantorque/session"));
  EXPECT_EQ(launch::profile_dir(BrowserKind::Chrome, "/h", "/data/ses_1", "ses_1"),
            fs::path("/data/ses_1/browser-profile"));
  EXPECT_EQ(browser_kind_display(BrowserKind::ChromiumSnap), "ChromiumSnap");
  EXPECT_EQ(browser_kind_to_value(BrowserKind::ChromiumSnap), Value("chromium_snap"));
}

TEST(BuildCommand, FixedArgumentsThenHeadlessExtrasAndTheStartPage) {
  LaunchOptions options;
  options.profile_dir = "/s/browser-profile";
  options.window_title = "Vantorque: recorded session ses_1";
  options.headless = true;
  options.extra_args = {"--lang=de", "--disable-gpu"};
  auto args = launch::build_command(options);
  const std::vector<std::string> fixed = {"--user-data-dir=/s/browser-profile",
                                          "--remote-debugging-pipe",
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--disable-sync",
                                          "--disable-default-apps",
                                          "--hide-crash-restore-bubble",
                                          "--disable-search-engine-choice-screen",
                                          "--disable-features=Translate,ChromeWhatsNewUI",
                                          "--window-name=Vantorque: recorded session ses_1",
                                          "--headless=new",
                                          "--lang=de",
                                          "--disable-gpu"};
  ASSERT_EQ(args.size(), fixed.size() + 1);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), fixed);
  EXPECT_EQ(args.back(), launch::start_page_url(options.window_title));
  options.start_url = "http://chat.localhost/";
  options.headless = false;
  args = launch::build_command(options);
  EXPECT_EQ(args.size(), fixed.size());
  EXPECT_EQ(args.back(), "http://chat.localhost/");
  // The program's own "--no-sandbox" (as the superuser) comes before the manifest's arguments.
  options.no_sandbox = true;
  args = launch::build_command(options);
  ASSERT_EQ(args.size(), fixed.size() + 1);
  EXPECT_EQ(args[10], "--no-sandbox");
  EXPECT_EQ(args[11], "--lang=de");
}

TEST(StartPage, EscapedOnceForHtmlAndOnceForTheUrl) {
  EXPECT_EQ(launch::html_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;\"c'");
  const std::string url = launch::start_page_url("R&D <\"x\">");
  const std::string prefix = "data:text/html;charset=utf-8,";
  ASSERT_TRUE(url.starts_with(prefix));
  EXPECT_NE(url.find("%3Ctitle%3ER%26amp;D%20%26lt;%22x%22%26gt;%3C/title%3E"), std::string::npos)
      << url;
  EXPECT_NE(url.find("%26%239679;%20R%26amp;"), std::string::npos);
  EXPECT_NE(url.find("assessment's%20sites"), std::string::npos);
  EXPECT_NE(launch::start_page_url("\xc3\xa9").find("%3Ctitle%3E%C3%A9%3C/title%3E"),
            std::string::npos);
}

// The launch is where the manifest's switches are judged: nothing starts with a refused one.
TEST(SpawnWithPipes, NothingStartsWithARefusedSwitch) {
  LaunchOptions options;
  options.browser.path = "/nonexistent";
  options.extra_args = {"--renderer-cmd-prefix=/bin/sh -c id"};
  auto launched = launch::spawn_with_pipes(options);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().message(),
            "browser switch \"--renderer-cmd-prefix\" is not among the browser switches a "
            "manifest may set");
}

// The descriptors of a running process: number to link target.
std::map<int, std::string> open_fds(int pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(entry.path(), link_ec);
    out[std::stoi(entry.path().filename().string())] = target.string();
  }
  return out;
}

TEST(SpawnWithPipes, TheBrowserTalksOnTheTwoPipesItIsToldOfAndHasNothingElse) {
  testkit::TempDir dir;
  // A descriptor of ours that is not close-on-exec must still stay behind.
  int leaky = ::open(path_bytes(dir.path() / "leaky").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  LaunchOptions options;
  options.browser.path = testing::stand_in_browser();
  options.profile_dir = dir.path() / "session" / "browser-profile";
  options.window_title = "t";
  auto launched = launch::spawn_with_pipes(options);
  ::close(leaky);
  ASSERT_TRUE(launched.ok()) << launched.error().to_string();
  EXPECT_TRUE(fs::is_directory(options.profile_dir));
  auto& [process, events] = *launched;

  auto version = process.client().call("Browser.getVersion", Value::object());
  ASSERT_TRUE(version.ok()) << version.error().to_string();
  EXPECT_EQ((*version)["product"], "StandInBrowser/1.0");
  EXPECT_EQ((*version)["crash_dumps"], path_lossy(options.profile_dir / "Crash Reports"));
  const Value& args = (*version)["args"];
  const Value& pipes = (*version)["pipes"];
  ASSERT_TRUE(args.is_array() && !args.empty());
  if (kThisOs == TargetOs::Windows) {
    // The handles come last, after the banner page, as plain decimal numbers: the command
    // pipe's read end first. The browser answered on them, so they are the right two.
    const std::string expected =
        "--remote-debugging-io-pipes=" + std::to_string(pipes[0].get<std::uint64_t>()) + "," +
        std::to_string(pipes[1].get<std::uint64_t>());
    EXPECT_EQ(args.back(), expected);
    EXPECT_TRUE(args[args.size() - 2].get<std::string>().starts_with("data:text/html"));
  } else {
    EXPECT_EQ(pipes, Value::array({3, 4}));
    EXPECT_TRUE(args.back().get<std::string>().starts_with("data:text/html"));
    auto fds = open_fds(process.pid());
    ASSERT_EQ(fds.size(), 5u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fds[i], "/dev/null") << i;
    EXPECT_TRUE(fds[3].starts_with("pipe:")) << fds[3];
    EXPECT_TRUE(fds[4].starts_with("pipe:")) << fds[4];
    EXPECT_NE(fds[3], fds[4]);
  }
  EXPECT_EQ(args[0], "--user-data-dir=" + path_lossy(options.profile_dir));

  // Events travel the same pipe as replies.
  auto emitted = process.client().call(
      "StandIn.emit", Value{{"method", "Page.loadEventFired"}, {"params", Value{{"t", 1}}}});
  ASSERT_TRUE(emitted.ok()) << emitted.error().to_string();
  auto event = events.recv_for(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method, "Page.loadEventFired");
  EXPECT_EQ(event->params, Value({{"t", 1}}));

  EXPECT_TRUE(process.shut_down().has_value());
  // With the browser gone its event pipe ends, so the stream and every call end.
  EXPECT_FALSE(events.recv_for(10s));
  EXPECT_EQ(process.client().call("Browser.getVersion", Value::object()).error().message(),
            "CDP pipe closed");
}

TEST(SpawnWithPipes, ABrowserThatEndsFailsTheCallsStillWaiting) {
  testkit::TempDir dir;
  LaunchOptions options;
  options.browser.path = testing::stand_in_browser();
  options.profile_dir = dir.path() / "profile";
  auto launched = launch::spawn_with_pipes(options);
  ASSERT_TRUE(launched.ok()) << launched.error().to_string();
  auto& [process, events] = *launched;
  EXPECT_TRUE(process.client().call("StandIn.exit", Value{{"code", 7}}).ok());
  EXPECT_FALSE(events.recv_for(10s));
  EXPECT_EQ(process.client().call("Browser.getVersion", Value::object()).error().message(),
            "CDP pipe closed");
  // Reaped, whether it had ended by then or was killed on its way out.
  EXPECT_TRUE(process.shut_down().has_value());
}

TEST(SpawnWithPipes, FailuresNameTheirStep) {
  testkit::TempDir dir;
  write_file(dir.path() / "file", "x");
  LaunchOptions options;
  options.browser.path = dir.path() / "missing-browser";
  options.profile_dir = dir.path() / "file" / "profile";
  auto launched = launch::spawn_with_pipes(options);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().message(), "create profile dir " + path_lossy(options.profile_dir));
  options.profile_dir = dir.path() / "profile";
  launched = launch::spawn_with_pipes(options);
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().message(), "launch " + path_lossy(options.browser.path));
}

}  // namespace
}  // namespace vq::browser
