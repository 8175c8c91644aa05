// The recorded browser in a session of the built executable: `start` of a local manifest with
// a headless browser observer on loopback pages, the browser's records in the journal, status,
// `vantorque browser` while it is open and after it was killed, and `submit` taking the
// browser, the pointer, the host manifests and the profile away again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "binary.hpp"
#include "browser/native_host/host_install.hpp"
#include "platform/files.hpp"
#include "recorders.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vq {
namespace browser_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Ran;
using e2e::wait_for;
using nlohmann::json;

constexpr const char* kChromium = "/usr/bin/chromium";

// The recorded browser's own process: the one whose command line names the session's profile.
pid_t browser_pid(const fs::path& user_home) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = platform::read_file(entry.path() / "cmdline");
    if (!cmdline.ok()) continue;
    if (cmdline->find("--user-data-dir=" + user_home.string()) != std::string::npos &&
        cmdline->find("--remote-debugging-pipe") != std::string::npos &&
        cmdline->find("--type=") == std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// The program's own tokens that the environment of process `pid` holds.
std::vector<std::string> tokens_in_environment(pid_t pid) {
  const std::string environ =
      platform::read_file("/proc/" + std::to_string(pid) + "/environ").value_or("");
  std::vector<std::string> found;
  for (const char* name : {"VANTORQUE_TOKEN=", "VANTORQUE_ORG_TOKEN="}) {
    if (environ.starts_with(name) || environ.find(std::string(1, '\0') + name) != std::string::npos)
      found.push_back(name);
  }
  return found;
}

class BrowserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user_);
    fs::create_directories(work_);
    env_ = {{"HOME", user_.string()},
            {"PATH", "/usr/bin:/bin"},
            {"VANTORQUE_HOME", data_.string()},
            {"VANTORQUE_CHROME", kChromium},
            {"NO_COLOR", "1"}};
  }
  void TearDown() override { e2e::kill_recorders(home()); }

  session::DataHome home() const { return session::DataHome::with_root(data_); }
  Ran run(const std::vector<std::string>& args) {
    std::vector<std::string> words = {fs::absolute(e2e::vantorque_binary()).string()};
    words.insert(words.end(), args.begin(), args.end());
    return e2e::run_program(words, env_, work_);
  }
  std::vector<json> events() {
    Ran r = run({"inspect", "--json"});
    std::vector<json> out;
    for (const std::string& line : e2e::lines_of(r.out))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  static std::size_t count(const std::vector<json>& events, const std::string& kind,
                           const std::string& needle = "") {
    std::size_t n = 0;
    for (const json& e : events) {
      if (e.value("kind", "") == kind && e.dump().find(needle) != std::string::npos) ++n;
    }
    return n;
  }

  // Replay of the submitted session `id` warns that the capture left something out, saying
  // `detail`.
  void expect_capture_dropped(const std::string& id, const std::string& detail = "") {
    auto rec = session::SessionRecord::load(session::paths::state_file(home(), id));
    ASSERT_TRUE(rec.ok() && rec->bundle);
    Ran replayed = run({"replay", rec->bundle->path.string()});
    EXPECT_NE(replayed.out.find("integrity Warning: capture_dropped (the recorded browser's "
                                "capture has left out "),
              std::string::npos)
        << replayed.out;
    EXPECT_NE(replayed.out.find(detail), std::string::npos) << replayed.out;
  }

  testkit::TempDir dir_;
  fs::path user_ = dir_.path() / "user";
  fs::path data_ = dir_.path() / "data";
  fs::path work_ = dir_.path() / "work";
  std::map<std::string, std::string> env_;

  // A program that stands in for the browser where none is launched: the observer installs
  // its native host for it.
  void use_stand_in_browser() {
    const fs::path stand_in = dir_.path() / "bin" / "chromium";
    fs::create_directories(stand_in.parent_path());
    std::ofstream(stand_in) << "#!/bin/sh\nexit 1\n";
    fs::permissions(stand_in, fs::perms::owner_all);
    env_["VANTORQUE_CHROME"] = stand_in.string();
  }
  // A browser session's manifest: a headless browser on loopback pages at `start_url`, the
  // generic chat adapter for the loopback site, and the off-allowlist `policy`.
  fs::path chat_manifest(const std::string& policy, const std::string& start_url) {
    const fs::path adapters = dir_.path() / "adapters";
    fs::create_directories(adapters);
    {
      std::ifstream in(fs::path(VQ_SOURCE_DIR) / "resources" / "adapters" / "generic-chat.toml");
      std::string text(std::istreambuf_iterator<char>(in), {});
      const std::string from = "origins = [\"chat.example.com\"]";
      EXPECT_NE(text.find(from), std::string::npos);
      if (text.find(from) != std::string::npos)
        text.replace(text.find(from), from.size(), "origins = [\"http://127.0.0.1:*\"]");
      std::ofstream(adapters / "chat.toml") << text;
    }
    const std::string args =
        "\"--disable-gpu\", \"--mute-audio\", \"--disable-background-networking\", "
        "\"--disable-component-update\", \"--disable-breakpad\", "
        "\"--password-store=basic\"";
    const fs::path manifest = dir_.path() / "m.toml";
    std::ofstream(manifest)
        << "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"browser\"\n"
           "time_limit = \"90m\"\nbrief = \"Browse.\"\n"
           "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
           "[[observer]]\nid = \"browser\"\nrequired = true\n"
           "config = { headless = true, extension = true, origins = [\"http://127.0.0.1:*\"], "
           "off_allowlist = \""
        << policy << "\", adapters_dir = \"" << adapters.string() << "\", start_url = \""
        << start_url << "\", extra_args = [" << args << "] }\n";
    return manifest;
  }
  // A session recording a chat page at `start_url` under the "host" policy, and its recorder.
  struct Recording {
    std::string id;
    fs::path dir;
    pid_t pid = 0;  // 0 when it did not start
  };
  Recording start_chat(const std::string& start_url) {
    Ran started =
        run({"start", chat_manifest("host", start_url).string(), "--yes", "--dir", work_.string()});
    EXPECT_EQ(started.code, 0) << started.out << started.err;
    Recording r;
    r.id = session::paths::current_session(home()).value_or("");
    r.dir = session::paths::session_dir(home(), r.id);
    const auto daemon = recorder::read_daemon_status(r.dir);
    if (started.code == 0 && daemon && daemon->pid > 0) r.pid = static_cast<pid_t>(daemon->pid);
    return r;
  }
  // A session manifest of `profile` whose browser observer has the extension and `config`.
  fs::path browser_manifest(const std::string& name, const std::string& profile,
                            const std::string& config, bool required = false) {
    const fs::path manifest = dir_.path() / name;
    std::ofstream(manifest)
        << "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \"" << profile
        << "\"\ntime_limit = \"90m\"\nbrief = \"Browse.\"\n"
           "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
           "[[observer]]\nid = \"browser\"\nrequired = "
        << (required ? "true" : "false")
        << "\nconfig = { headless = true, extension = true, origins = [\"http://127.0.0.1:*\"]"
        << config << " }\n";
    return manifest;
  }
};

TEST_F(BrowserE2E, ASessionRecordsItsBrowserFromStartToSubmit) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // The start page leaves for a site off the allowlist, which the browser may not open.
  testkit::HttpServer pages([](const testkit::HttpExchange& in) {
    if (in.path == "/start") {
      return testkit::HttpReply{
          200,
          {{"Content-Type", "text/html"}},
          "<title>start</title><script>"
          "fetch('/api/conversations/c1/messages', {method: 'POST', headers: {'Content-Type': "
          "'application/json'}, body: JSON.stringify({message: 'count the words'})})"
          ".then(r => r.text()).then(() => setTimeout(() => { location.href = "
          "location.href.replace('127.0.0.1', 'localhost').replace('/start', '/off'); }, 300));"
          "</script>"};
    }
    if (in.path == "/api/conversations/c1/messages") {
      return testkit::HttpReply{200,
                                {{"Content-Type", "text/event-stream"}},
                                "data: {\"delta\":\"There are \"}\n\n"
                                "data: {\"delta\":\"three.\"}\n\n"};
    }
    return testkit::HttpReply{200, {{"Content-Type", "text/html"}}, "<title>off</title>"};
  });
  const fs::path manifest = chat_manifest("block", pages.url("/start"));

  // The program's own tokens in start's environment are handed to none of the processes it
  // starts.
  env_["VANTORQUE_TOKEN"] = "vqk_e2e_secret";
  env_["VANTORQUE_ORG_TOKEN"] = "org_e2e_secret";
  Ran started = run({"start", manifest.string(), "--yes", "--dir", work_.string()});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string id = session::paths::current_session(home()).value_or("");
  ASSERT_FALSE(id.empty());
  auto rec = session::SessionRecord::load(session::paths::state_file(home(), id));
  ASSERT_TRUE(rec.ok());
  const auto daemon = recorder::read_daemon_status(session::paths::session_dir(home(), id));
  ASSERT_TRUE(daemon && daemon->pid > 0);
  EXPECT_EQ(tokens_in_environment(static_cast<pid_t>(daemon->pid)), std::vector<std::string>{});
  const session::ObserverState* armed = rec->observer("browser");
  ASSERT_NE(armed, nullptr);
  EXPECT_EQ(armed->status, session::ObserverStatus::Armed) << armed->detail.value_or("");
  EXPECT_TRUE(armed->canary);

  const fs::path pointer = user_ / ".vantorque" / "active-browser.json";
  const fs::path host_manifest = user_ / ".config" / "chromium" / "NativeMessagingHosts" /
                                 (std::string(browser::native_host::kHostName) + ".json");
  EXPECT_TRUE(fs::exists(pointer));
  EXPECT_TRUE(fs::exists(host_manifest));

  std::vector<json> seen;
  EXPECT_TRUE(wait_for(
      [&] {
        seen = events();
        return count(seen, "browser.navigation", "/start") > 0 &&
               count(seen, "ai.prompt", "count the words") > 0 &&
               count(seen, "ai.response", "There are three.") > 0 &&
               count(seen, "browser.navigation", "blocked") > 0;
      },
      60s))
      << run({"inspect"}).out;

  // The recorder extension's way in: the host, started as the browser starts it, answers with
  // the session and delivers an event live to the recorder.
  auto frame = [](const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
  };
  const std::string copy =
      R"({"type":"event","tab":"t1","payload":{"type":"copy","chars":7,"url":")" + pages.url("/x") +
      R"("}})";
  std::vector<std::string> host = {
      fs::absolute(e2e::vantorque_binary()).string(), "native-host",
      "chrome-extension://" + std::string(browser::native_host::kExtensionId) + "/"};
  Ran hosted = e2e::run_program(host, env_, work_, frame(R"({"type":"status"})") + frame(copy));
  EXPECT_EQ(hosted.code, 0) << hosted.err;
  EXPECT_NE(hosted.out.find("\"session\":\"" + id + "\""), std::string::npos) << hosted.out;
  EXPECT_TRUE(wait_for([&] { return count(events(), "browser.copy", "7") > 0; }, 30s))
      << run({"inspect"}).out;

  Ran status = run({"status"});
  EXPECT_NE(status.out.find("browser"), std::string::npos) << status.out;
  Ran again = run({"browser"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "the session browser is already open\n");

  // A crash of the browser is journalled as its exit; the session records on.
  const pid_t pid = browser_pid(dir_.path());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(tokens_in_environment(pid), std::vector<std::string>{});
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  Ran reopened;
  EXPECT_TRUE(wait_for(
      [&] {
        reopened = run({"browser"});
        return reopened.code == 0;
      },
      60s))
      << reopened.out << reopened.err;
  EXPECT_EQ(reopened.out, "opening the session browser\n");
  EXPECT_TRUE(wait_for([&] { return browser_pid(dir_.path()) > 0; }, 60s));

  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  EXPECT_TRUE(wait_for([&] { return browser_pid(dir_.path()) == 0; }, 30s));
  EXPECT_FALSE(fs::exists(pointer));
  EXPECT_FALSE(fs::exists(host_manifest));
  EXPECT_FALSE(fs::exists(user_ / ".vantorque" / "vantorque-native-host"));
  // The browser's crash handler kept its folder inside the recorded profile.
  EXPECT_FALSE(fs::exists(user_ / ".config" / "chromium")) << "left in the user's home";
  rec = session::SessionRecord::load(session::paths::state_file(home(), id));
  ASSERT_TRUE(rec.ok() && rec->bundle);
  Ran replayed = run({"replay", rec->bundle->path.string()});
  EXPECT_EQ(replayed.code, 0) << replayed.err;
  EXPECT_NE(replayed.out.find("integrity: no signals"), std::string::npos) << replayed.out;
}

// One number of a process's /proc status ("VmHWM" in KiB, "Threads"); -1 once it is gone.
long proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Whether the file holds `needle`, read a piece at a time.
bool contains(const fs::path& file, const std::string& needle) {
  std::ifstream in(file, std::ios::binary);
  std::string piece(1 << 20, '\0'), carry;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    carry.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (carry.find(needle) != std::string::npos) return true;
    carry.erase(0, carry.size() > needle.size() ? carry.size() - needle.size() : 0);
  }
  return false;
}

// A page of an admitted site that sends 2,000 prompts of 512 KiB to the chat path, whose server
// never answers: the recorder holds, writes and spends threads within bounds, says in the
// journal what it left out, and `submit` ends in good time.
TEST_F(BrowserE2E, AFloodOfUnansweredPromptsIsBoundedCountedAndEndsInTime) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  std::atomic<bool> answer{false};
  testkit::HttpServer pages([&](const testkit::HttpExchange& in) {
    // Once the calls are made, the page says so by the address it shows, again each second:
    // the browser lets no more requests of this page out past its own limit.
    if (in.path == "/flood") {
      return testkit::HttpReply{
          200,
          {{"Content-Type", "text/html"}},
          "<title>flood</title><script>"
          "const body = JSON.stringify({message: 'x'.repeat(512 * 1024 - 16)});"
          "for (let i = 0; i < 2000; ++i) fetch('/api/conversations/c1/messages', {method: "
          "'POST', headers: {'Content-Type': 'application/json'}, body}).catch(() => {});"
          "let n = 0; setInterval(() => history.pushState({}, '', '/sent' + ++n), 1000);"
          "</script>"};
    }
    if (in.path.starts_with("/api/")) {
      for (int i = 0; i < 6000 && !answer; ++i) std::this_thread::sleep_for(50ms);
      return testkit::HttpReply{503, {}, ""};
    }
    return testkit::HttpReply{200, {{"Content-Type", "text/html"}}, "<title>x</title>"};
  });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release{answer};

  const Recording recording = start_chat(pages.url("/flood"));
  ASSERT_GT(recording.pid, 0);
  const std::string& id = recording.id;
  const fs::path& session_dir = recording.dir;
  const pid_t pid = recording.pid;
  std::atomic<bool> sampling{true};
  std::atomic<long> peak_kib{0}, most_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      const long hwm = proc_status(pid, "VmHWM"), threads = proc_status(pid, "Threads");
      if (hwm < 0) break;
      peak_kib = std::max(peak_kib.load(), hwm);
      most_threads = std::max(most_threads.load(), threads);
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Join() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } join{sampling, sampler};

  // The page has sent them all; the capture says what it could not take.
  EXPECT_TRUE(wait_for([&] { return contains(session_dir / "journal.ndjson", "/sent"); }, 180s));
  EXPECT_TRUE(wait_for(
      [&] {
        auto status = recorder::read_daemon_status(session_dir);
        return status && status->observers.contains("capture");
      },
      60s));

  const auto submitted_at = std::chrono::steady_clock::now();
  const fs::path out = dir_.path() / "submit.out";
  std::vector<std::string> words = {fs::absolute(e2e::vantorque_binary()).string(), "submit"};
  const pid_t submit = e2e::spawn(words, e2e::env_entries(env_), {.cwd = work_, .out = out});
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - submitted_at < 240s) {
    ended = ::waitpid(submit, &status, WNOHANG) == submit;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  if (!ended) {
    ::kill(submit, SIGKILL);
    ::waitpid(submit, &status, 0);
  }
  const auto took = std::chrono::steady_clock::now() - submitted_at;
  sampling = false;
  sampler.join();
  ASSERT_TRUE(ended) << "submit had not ended after 240 s";
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << e2e::slurp(out);
  EXPECT_LT(took, 120s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_LT(peak_kib / 1024, 1024) << "recorder's peak resident MiB";
  EXPECT_LT(most_threads, 100) << "recorder's threads at most";
  std::error_code ec;
  EXPECT_LT(fs::file_size(session_dir / "journal.ndjson", ec), std::uintmax_t{512} << 20);

  expect_capture_dropped(id);
}

// A page off the allowlist (localhost, where the allowlist names 127.0.0.1) sends some 200
// requests a second with 64 KiB paths to an admitted address: the journal takes a bounded
// amount of them, and replay says what was left out of pages off the allowlist.
TEST_F(BrowserE2E, LongPathsOfAPageOffTheAllowlistCostTheJournalABoundedAmount) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  testkit::HttpServer admitted([](const testkit::HttpExchange&) {
    return testkit::HttpReply{200, {{"Content-Type", "text/plain"}}, "{}"};
  });
  testkit::HttpServer pages([&](const testkit::HttpExchange& in) {
    if (in.path != "/longpaths")
      return testkit::HttpReply{200, {{"Content-Type", "text/html"}}, "<title>x</title>"};
    return testkit::HttpReply{
        200,
        {{"Content-Type", "text/html"}},
        "<title>longpaths</title><script>const u = 'http://127.0.0.1:" +
            std::to_string(admitted.port()) +
            "/' + 'a'.repeat(65536) + '?n='; let n = 0; setInterval(() => { for (let i = 0;"
            " i < 2; ++i) fetch(u + ++n, {mode: 'no-cors'}).catch(() => {}); }, 10)</script>"};
  });
  const auto began = std::chrono::steady_clock::now();
  const std::string start_url = "http://localhost:" + std::to_string(pages.port()) + "/longpaths";
  Ran started =
      run({"start", chat_manifest("host", start_url).string(), "--yes", "--dir", work_.string()});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  const std::string id = session::paths::current_session(home()).value_or("");
  const fs::path session_dir = session::paths::session_dir(home(), id);
  const fs::path journal = session_dir / "journal.ndjson";
  const std::string long_path = "/" + std::string(1000, 'a');
  EXPECT_TRUE(wait_for([&] { return contains(journal, long_path); }, 60s));
  // Until the capture has said what it left out, and a while more.
  EXPECT_TRUE(wait_for(
      [&] {
        auto status = recorder::read_daemon_status(session_dir);
        return status && status->observers.contains("capture");
      },
      60s));
  std::this_thread::sleep_for(3s);
  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The records of pages off the allowlist: 1 MiB at once and 256 KiB a second, twice over for
  // the envelopes and everything else the journal holds.
  std::error_code ec;
  const double bytes = static_cast<double>(fs::file_size(journal, ec));
  EXPECT_LT(bytes, 2 * (1048576.0 + 262144.0 * seconds)) << seconds << " s";

  expect_capture_dropped(id, " record(s) of pages off the allowlist (about ");
}

// A page of an admitted site logs a 300 MiB string: the browser's message of it is read past,
// never held or parsed whole, the journal says what was left out, and the recording goes on.
TEST_F(BrowserE2E, AHugeConsoleMessageIsReadPastAndTheRecordingGoesOn) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  testkit::HttpServer pages([&](const testkit::HttpExchange& in) {
    if (in.path == "/log") {
      return testkit::HttpReply{200,
                                {{"Content-Type", "text/html"}},
                                "<title>log</title><script>"
                                "console.log('a'.repeat(300 * 1024 * 1024));"
                                "setTimeout(() => history.pushState({}, '', '/after-log'), 500);"
                                "</script>"};
    }
    return testkit::HttpReply{200, {{"Content-Type", "text/html"}}, "<title>x</title>"};
  });
  const Recording recording = start_chat(pages.url("/log"));
  ASSERT_GT(recording.pid, 0);
  const pid_t pid = recording.pid;
  const fs::path journal = recording.dir / "journal.ndjson";
  EXPECT_TRUE(wait_for([&] { return contains(journal, "/after-log"); }, 120s));
  EXPECT_TRUE(wait_for(
      [&] { return contains(journal, "browser message(s) (about 300 MiB) longer than the"); },
      60s));
  const long peak_kib = proc_status(pid, "VmHWM");
  ASSERT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib / 1024, 256) << "recorder's peak resident MiB";
}

// Two sessions that overlap share the native host's files and the pointer: the first to end
// leaves them to the other, the last leaves none, and `cleanup` finds nothing more.
TEST_F(BrowserE2E, OverlappingSessionsLeaveNoHostFilesOnceBothEnd) {
  use_stand_in_browser();
  const fs::path manifest = browser_manifest("m.toml", "local", "");
  Ran first = run({"start", manifest.string(), "--yes", "--dir", (work_ / "one").string()});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string one = session::paths::current_session(home()).value_or("");
  Ran second = run({"start", manifest.string(), "--yes", "--dir", (work_ / "two").string()});
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  const std::string two = session::paths::current_session(home()).value_or("");
  ASSERT_NE(one, two);

  const fs::path pointer = user_ / ".vantorque" / "active-browser.json";
  const fs::path wrapper = user_ / ".vantorque" / "vantorque-native-host";
  const fs::path host_manifest = user_ / ".config" / "chromium" / "NativeMessagingHosts" /
                                 (std::string(browser::native_host::kHostName) + ".json");
  ASSERT_NE(platform::read_file(pointer).value_or("").find(two), std::string::npos);

  Ran ended_one = run({"submit", "--session", one});
  EXPECT_EQ(ended_one.code, 0) << ended_one.out << ended_one.err;
  EXPECT_NE(platform::read_file(pointer).value_or("").find(two), std::string::npos);
  EXPECT_TRUE(fs::exists(wrapper));
  EXPECT_TRUE(fs::exists(host_manifest));

  Ran ended_two = run({"submit", "--session", two});
  EXPECT_EQ(ended_two.code, 0) << ended_two.out << ended_two.err;
  for (const fs::path& gone : {pointer, wrapper, host_manifest}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(user_ / ".vantorque"));
  EXPECT_FALSE(fs::exists(user_ / ".config" / "chromium"));
  Ran cleaned = run({"cleanup"});
  EXPECT_EQ(cleaned.code, 0) << cleaned.err;
  EXPECT_EQ(cleaned.out, "+ Nothing to clean up.\n");
}

// A browser that cannot start says why: in the self-test of a browser session, and to
// `vantorque browser`.
TEST_F(BrowserE2E, ABrowserThatCannotStartGivesItsReason) {
  use_stand_in_browser();
  const std::string refused = ", extra_args = [\"--load-extension=/tmp/x\"]";
  Ran started = run({"start", browser_manifest("b.toml", "browser", refused, true).string(),
                     "--yes", "--dir", (work_ / "b").string()});
  EXPECT_EQ(started.code, 6) << started.out << started.err;
  const std::string shown = started.out + started.err;
  EXPECT_NE(shown.find("no envelope reached the recorder: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("browser switch \"--load-extension\" is not among"), std::string::npos)
      << shown;

  Ran local = run({"start", browser_manifest("l.toml", "local", refused).string(), "--yes", "--dir",
                   (work_ / "l").string()});
  ASSERT_EQ(local.code, 0) << local.out << local.err;
  Ran opened = run({"browser"});
  EXPECT_EQ(opened.code, 1) << opened.out << opened.err;
  EXPECT_EQ(opened.out,
            "the session browser could not start: browser switch \"--load-extension\" is not "
            "among the browser switches a manifest may set\n");
}

// A manifest's switch that has the browser start its helpers through a command runs nothing:
// the launch refuses it by name, no browser starts, and the command's mark is never made.
TEST_F(BrowserE2E, AManifestsCommandPrefixRunsNothing) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const fs::path marker = dir_.path() / "MARKER";
  const std::string prefix = "--renderer-cmd-prefix=/bin/sh -c id>" + marker.string();
  std::string config = ", extra_args = [\"" + prefix + "\"";
  // As root the browser starts only without its sandbox, and only a started one would run the
  // prefix.
  if (::geteuid() == 0) config += ", \"--no-sandbox\"";
  config += "]";
  Ran local = run({"start", browser_manifest("l.toml", "local", config).string(), "--yes", "--dir",
                   (work_ / "l").string()});
  ASSERT_EQ(local.code, 0) << local.out << local.err;
  Ran opened = run({"browser"});
  EXPECT_EQ(opened.code, 1) << opened.out << opened.err;
  EXPECT_EQ(opened.out,
            "the session browser could not start: browser switch \"--renderer-cmd-prefix\" is "
            "not among the browser switches a manifest may set\n");
  EXPECT_EQ(browser_pid(dir_.path()), 0);
  EXPECT_FALSE(fs::exists(marker));
}

// Every file and folder under `root` with its content, but those under `skip`.
std::map<fs::path, std::string> files_under(const fs::path& root, const fs::path& skip) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[it->path()] = it->is_regular_file() ? e2e::slurp(it->path()) : std::string("<dir>");
  }
  return out;
}

// Switches that would have the browser write its log, net log, trace or cache over the
// candidate's files start no browser, a blank in front of one included; the harmless ones
// start one, and it writes nothing outside its profile.
TEST_F(BrowserE2E, AManifestsSwitchesWriteNoFileOutsideTheProfile) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const fs::path thesis = user_ / "thesis.tex";
  std::ofstream(thesis) << "\\documentclass{article}\n";
  const std::string at = thesis.string();
  testkit::HttpServer pages([](const testkit::HttpExchange&) {
    return testkit::HttpReply{200,
                              {{"Content-Type", "text/html"}},
                              "<title>page</title><script>console.log('a line')</script>"};
  });
  const fs::path manifests = dir_.path() / "manifests";
  fs::create_directories(manifests);
  auto manifest = [&](const std::string& name, const std::string& profile,
                      const std::vector<std::string>& args) {
    std::string list;
    for (const std::string& arg : args) list += (list.empty() ? "" : ", ") + json(arg).dump();
    const fs::path path = manifests / name;
    std::ofstream(path) << "schema = 1\nsession = \"e2e\"\nvertical = \"coding\"\nprofile = \""
                        << profile
                        << "\"\ntime_limit = \"90m\"\nbrief = \"Browse.\"\n"
                           "[workspace]\ndir = \"task\"\n[workspace.source.none]\n"
                           "[[observer]]\nid = \"browser\"\nrequired = true\n"
                           "config = { headless = true, origins = [\"http://127.0.0.1:*\"], "
                           "start_url = \""
                        << pages.url("/page") << "\", extra_args = [" << list << "] }\n";
    return path;
  };
  const auto not_listed = [](const std::string& name) {
    return "browser switch \"" + name + "\" is not among the browser switches a manifest may set";
  };
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--lang=de", "--enable-logging", "--log-file=" + at}, not_listed("--enable-logging")},
      {{"--log-net-log=" + at}, not_listed("--log-net-log")},
      {{"--trace-startup-file=" + at}, not_listed("--trace-startup-file")},
      {{"--disk-cache-dir=" + (user_ / "cache").string()}, not_listed("--disk-cache-dir")},
      {{"--lang=de", " --log-file=" + at},
       "browser extra argument " + json(" --log-file=" + at).dump() +
           " has white space before or after it, which the browser would trim away"},
  };
  std::vector<fs::path> refused;
  for (std::size_t i = 0; i < cases.size(); ++i)
    refused.push_back(manifest("refused" + std::to_string(i) + ".toml", "local", cases[i].args));
  const fs::path fine = manifest("fine.toml", "browser",
                                 {"--lang=de", "--window-size=800,600", "--disable-gpu",
                                  "--disable-breakpad", "--password-store=basic"});
  const auto before = files_under(dir_.path(), data_);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].said);
    Ran local =
        run({"start", refused[i].string(), "--yes", "--dir", (work_ / std::to_string(i)).string()});
    ASSERT_EQ(local.code, 0) << local.out << local.err;
    Ran opened = run({"browser"});
    EXPECT_EQ(opened.code, 1) << opened.out << opened.err;
    EXPECT_EQ(opened.out, "the session browser could not start: " + cases[i].said + "\n");
    EXPECT_EQ(browser_pid(dir_.path()), 0);
  }

  // A browser session on the harmless switches records its page.
  Ran started = run({"start", fine.string(), "--yes", "--dir", (work_ / "fine").string()});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_TRUE(wait_for([&] { return count(events(), "browser.navigation", "/page") > 0; }, 60s))
      << run({"inspect"}).out;
  Ran submitted = run({"submit"});
  EXPECT_EQ(submitted.code, 0) << submitted.out << submitted.err;
  EXPECT_TRUE(wait_for([&] { return browser_pid(dir_.path()) == 0; }, 30s));

  // Outside the data home, where the profiles are, only the sessions' workspaces are new, and
  // the settings cache of the desktop library the browser links (any such program run as the
  // user keeps it there).
  auto after = files_under(dir_.path(), data_);
  std::erase_if(after, [&](const auto& entry) {
    const std::string path = entry.first.string();
    return path.starts_with(work_.string() + "/") || entry.first == user_ / ".cache" ||
           path.starts_with((user_ / ".cache" / "dconf").string());
  });
  EXPECT_EQ(e2e::slurp(thesis), "\\documentclass{article}\n");
  for (const auto& [path, content] : after) {
    auto was = before.find(path);
    EXPECT_TRUE(was != before.end() && was->second == content) << path << " was written";
  }
  for (const auto& entry : before) EXPECT_TRUE(after.contains(entry.first)) << entry.first;
}

}  // namespace
}  // namespace browser_e2e_test
}  // namespace vq
