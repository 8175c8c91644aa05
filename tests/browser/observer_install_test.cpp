// Installing the browser observer and its native-messaging host, and undoing it: the steps
// recorded, the Windows `reg` calls through a fake runner, and sessions that overlap.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "browser/native_host/host_install.hpp"
#include "browser/native_host/owned_file.hpp"
#include "browser/native_host/pointer.hpp"
#include "browser/observer.hpp"
#include "ipc/transport.hpp"
#include "observers/install/install_txn.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

class FakeRunner final : public native_host::ProcessRunner {
 public:
  std::vector<std::vector<std::string>> calls;
  std::vector<std::uint32_t> codes;  // one per call, in order; 0 once they run out
  bool fail_start = false;

  Result<std::uint32_t> run(std::string_view program,
                            const std::vector<std::string>& args) override {
    std::vector<std::string> call{std::string(program)};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    if (fail_start) return platform::io_error(ENOENT);
    const std::size_t i = calls.size() - 1;
    return i < codes.size() ? codes[i] : 0u;
  }
};

std::string read(const fs::path& path) {
  return *platform::read_file(path);
}

// What `reg query` finds as the default value of `key` (the line that holds it, trimmed), or
// none when the key is not there.
std::optional<std::string> registry_default(const std::string& key) {
  platform::RunCommand query;
  query.program = platform::system_tool("reg");
  query.args = {"query", key, "/ve"};
  auto result = platform::run(query);
  if (!result.ok() || !result->success()) return std::nullopt;
  const std::size_t at = result->out.find("REG_SZ");
  if (at == std::string::npos) return std::string();
  std::string value = result->out.substr(at + 6);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

class BrowserInstall : public ::testing::Test {
 protected:
  TempDir home_;
  fs::path session_dir_ = home_.path() / "data" / "sessions" / "ses_abcde";
  fs::path browser_exe_ = home_.path() / "bin" / "chromium";

  void SetUp() override {
    fs::create_directories(browser_exe_.parent_path());
    std::ofstream(browser_exe_) << "#!/bin/sh\n";
    fs::create_directories(session_dir_);
  }

  observers::ObserverContext context(std::string_view config,
                                     std::string session = "ses_abcde") const {
    observers::ObserverContext ctx;
    ctx.session = std::move(session);
    ctx.observer.id = "browser";
    ctx.observer.config = *json::parse(config);
    ctx.home = home_.path();
    ctx.session_dir = session_dir_;
    ctx.exe = "/opt/it's/vantorque";
    return ctx;
  }
  BrowserObserver observer() const {
    return BrowserObserver(FoundBrowser{browser_exe_, false, BrowserKind::Chromium});
  }
  fs::path profile() const {
    return launch::profile_dir(BrowserKind::Chromium, home_.path(), session_dir_, "ses_abcde");
  }
  observers::ObserverList list() const { return {std::make_shared<BrowserObserver>(observer())}; }
  // Where a session's recorder would listen, in this system's form (on Windows a named pipe,
  // which every process of the machine sees: the name carries this process's id).
  ipc::Endpoint recorder_endpoint(const std::string& name) const {
    return ipc::endpoint_path(home_.path(),
                              name + "-" + std::to_string(platform::current_process_id()));
  }
  // Where this system's install puts the wrapper, and the manifest the user's browser reads.
  fs::path wrapper() const {
    return native_host::write_wrapper(kThisOs, BrowserKind::Chromium, home_.path(), "v").first;
  }
  fs::path user_manifest() const {
    fs::path name(native_host::kHostName);
    name += ".json";
    auto dir = native_host::manifest_dir(kThisOs, BrowserKind::Chromium, home_.path());
    return dir ? *dir / name : wrapper().parent_path() / name;
  }
};

const std::string kChromiumKey =
    "HKCU\\Software\\Chromium\\NativeMessagingHosts\\" + std::string(native_host::kHostName);

TEST_F(BrowserInstall, WithoutTheExtensionOnlyTheProfileIsPrepared) {
  observers::InstallTxn txn;
  ASSERT_TRUE(observer().install(context("null"), txn).ok());
  ASSERT_GE(txn.steps().size(), 1u);
  EXPECT_EQ(txn.steps().back(), observers::UndoStep(observers::RemoveDir{profile(), true}));
  for (const auto& step : txn.steps()) {
    EXPECT_FALSE(std::holds_alternative<observers::CustomStep>(step));
  }
  EXPECT_TRUE(fs::is_directory(profile()));
  EXPECT_FALSE(fs::exists(native_host::active_session_path(home_.path())));
  EXPECT_TRUE(txn.rollback(list()).empty());
  EXPECT_FALSE(fs::exists(profile()));
}

TEST_F(BrowserInstall, TheExtensionGetsWrapperManifestsAndPointerAndAllGoAgain) {
  observers::InstallTxn txn;
  auto installed = observer().install(context(R"({"extension":true,"origins":["a.test"]})"), txn);
  ASSERT_TRUE(installed.ok()) << installed.error().to_string();

  const fs::path wrapper = this->wrapper();
  if (kThisOs == TargetOs::Windows) {
    EXPECT_EQ(wrapper, home_.path() / ".vantorque" / "vantorque-native-host.bat");
    EXPECT_EQ(read(wrapper),
              "@echo off\r\nsetlocal DisableDelayedExpansion\r\n\"/opt/it's/vantorque\" "
              "native-host %*\r\n");
  } else {
    EXPECT_EQ(wrapper, home_.path() / ".vantorque" / "vantorque-native-host");
    EXPECT_EQ(read(wrapper), "#!/bin/sh\nexec '/opt/it'\\''s/vantorque' native-host \"$@\"\n");
  }
  if constexpr (platform::kPermissionBits) {
    struct stat st {};
    ASSERT_EQ(::stat(path_bytes(wrapper).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  const std::string manifest = std::string(native_host::kHostName) + ".json";
  const fs::path user_manifest = this->user_manifest();
  const fs::path profile_manifest = profile() / "NativeMessagingHosts" / manifest;
  EXPECT_EQ(read(user_manifest),
            "{\n  \"allowed_origins\": [\n    \"chrome-extension://" +
                std::string(native_host::kExtensionId) +
                "/\"\n  ],\n  \"description\": \"Vantorque session recorder\",\n  \"name\": \"" +
                std::string(native_host::kHostName) + "\",\n  \"path\": " +
                json::to_compact(json::Value(path_lossy(wrapper))) + ",\n  \"type\": \"stdio\"\n}");
  if (kThisOs == TargetOs::Windows) {
    // The browser finds the manifest through the registry: the real reg.exe wrote it there.
    EXPECT_EQ(registry_default(kChromiumKey), path_lossy(user_manifest));
  }
  EXPECT_EQ(read(profile_manifest), read(user_manifest));

  auto pointer = native_host::read_active_session(home_.path());
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->session, "ses_abcde");
  EXPECT_FALSE(pointer->socket);
  EXPECT_EQ(pointer->spool, session_dir_ / "native-host.ndjson");
  EXPECT_EQ(pointer->origins, std::vector<std::string>{"a.test"});

  EXPECT_TRUE(txn.rollback(list()).empty());
  EXPECT_TRUE(txn.steps().empty());
  for (const fs::path& gone : {wrapper, user_manifest, profile_manifest,
                               native_host::active_session_path(home_.path()), profile()}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
  EXPECT_FALSE(registry_default(kChromiumKey));
}

// What `start` adds once the browser observer is installed: the pointer completed with the
// endpoint the session's recorder listens on.
void point_here(observers::InstallTxn& txn, const fs::path& home, const std::string& session,
                const fs::path& socket) {
  auto active = native_host::read_active_session(home);
  ASSERT_TRUE(active && active->session == session);
  active->socket = socket;
  ASSERT_TRUE(owned_file::write(txn, native_host::active_session_path(home),
                                *active->serialize_pretty(),
                                owned_file::WriteOptions::for_pointer(session))
                  .ok());
}

// The pointer names the session and where its recorder listens: the user's alone, also where an
// earlier writer left it readable to others, and when `start` completes it.
TEST_F(BrowserInstall, ThePointerIsTheUsersAlone) {
  if constexpr (!platform::kPermissionBits) GTEST_SKIP() << "no permission bits on this system";
  const fs::path pointer = native_host::active_session_path(home_.path());
  const auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path_bytes(pointer).c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  fs::create_directories(pointer.parent_path());
  std::ofstream(pointer) << R"({"session": "ses_older"})";
  fs::permissions(pointer, fs::perms(0644));
  observers::InstallTxn txn;
  ASSERT_TRUE(observer().install(context(R"({"extension":true})"), txn).ok());
  EXPECT_EQ(mode(), 0600u);
  point_here(txn, home_.path(), "ses_abcde", home_.path() / "run" / "socket");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(txn.rollback(list()).empty());
  EXPECT_FALSE(fs::exists(pointer));
}

// Two sessions on one computer share the wrapper, the manifests and the pointer: the end of
// the first must leave what the second, still recording, uses; the end of the last leaves
// nothing; a file the user removed is simply done.
TEST_F(BrowserInstall, OverlappingSessionsKeepEachOthersFilesAndTheLastLeavesNone) {
  const ipc::Endpoint first_endpoint = recorder_endpoint("first");
  const ipc::Endpoint second_endpoint = recorder_endpoint("second");
  const fs::path first_socket = first_endpoint.path;
  const fs::path second_socket = second_endpoint.path;
  auto first_recorder = ipc::serve(first_endpoint);
  auto second_recorder = ipc::serve(second_endpoint);
  ASSERT_TRUE(first_recorder.ok() && second_recorder.ok());
  observers::InstallTxn first, second;
  ASSERT_TRUE(observer().install(context(R"({"extension":true})"), first).ok());
  point_here(first, home_.path(), "ses_abcde", first_socket);
  ASSERT_TRUE(
      observer()
          .install(context(R"({"extension":true,"origins":["b.test"]})", "ses_other"), second)
          .ok());
  point_here(second, home_.path(), "ses_other", second_socket);
  const fs::path pointer = native_host::active_session_path(home_.path());
  const fs::path wrapper = this->wrapper();
  const std::string seconds_pointer = read(pointer);
  const fs::path manifest = user_manifest();
  fs::remove(manifest);  // the user tidied up

  first_recorder->stop();
  EXPECT_TRUE(first.rollback(list()).empty());
  EXPECT_TRUE(first.steps().empty());
  EXPECT_EQ(read(pointer), seconds_pointer);
  EXPECT_TRUE(fs::exists(wrapper));

  // The pointer the second session found names a session that has ended: it does not come
  // back, and the shared files go with it.
  second_recorder->stop();
  EXPECT_TRUE(second.rollback(list()).empty());
  for (const fs::path& gone : {pointer, wrapper, manifest}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
}

// The later session ends first: the earlier one, still recording, gets its pointer back and
// keeps the shared files until it ends too.
TEST_F(BrowserInstall, TheLaterSessionEndingFirstGivesTheLiveEarlierOneItsPointerBack) {
  const ipc::Endpoint first_endpoint = recorder_endpoint("first");
  const fs::path first_socket = first_endpoint.path;
  const fs::path second_socket = recorder_endpoint("second").path;
  auto first_recorder = ipc::serve(first_endpoint);
  ASSERT_TRUE(first_recorder.ok());
  observers::InstallTxn first, second;
  ASSERT_TRUE(observer().install(context(R"({"extension":true})"), first).ok());
  point_here(first, home_.path(), "ses_abcde", first_socket);
  const fs::path pointer = native_host::active_session_path(home_.path());
  const std::string firsts_pointer = read(pointer);
  ASSERT_TRUE(observer().install(context(R"({"extension":true})", "ses_other"), second).ok());
  point_here(second, home_.path(), "ses_other", second_socket);

  EXPECT_TRUE(second.rollback(list()).empty());
  EXPECT_EQ(read(pointer), firsts_pointer);
  const fs::path wrapper = this->wrapper();
  EXPECT_TRUE(fs::exists(wrapper));

  first_recorder->stop();
  EXPECT_TRUE(first.rollback(list()).empty());
  EXPECT_FALSE(fs::exists(pointer));
  EXPECT_FALSE(fs::exists(wrapper));
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));
}

// The registry value, like the files, is the same for every session: its undo leaves it while
// the pointer names another session that still records.
TEST_F(BrowserInstall, TheRegistryValueStaysWhileAnotherLiveSessionUsesIt) {
  const ipc::Endpoint other_endpoint = recorder_endpoint("other");
  const fs::path other_socket = other_endpoint.path;
  auto other_recorder = ipc::serve(other_endpoint);
  ASSERT_TRUE(other_recorder.ok());
  observers::InstallTxn mine, other;
  FakeRunner runner;
  ASSERT_TRUE(native_host::install(mine, TargetOs::Windows, BrowserKind::Edge, home_.path(),
                                   "v.exe", "ses_abcde", {}, runner)
                  .ok());
  const json::Value mine_step = std::get<observers::CustomStep>(mine.steps().back()).data;
  ASSERT_TRUE(observer().install(context(R"({"extension":true})", "ses_other"), other).ok());
  point_here(other, home_.path(), "ses_other", other_socket);

  FakeRunner undo;
  EXPECT_TRUE(native_host::reg_undo(mine_step, undo).ok());
  EXPECT_TRUE(undo.calls.empty());
  // Once the other session has stopped recording, or for a step written before the pointer was
  // recorded with it, the key goes.
  other_recorder->stop();
  EXPECT_TRUE(native_host::reg_undo(mine_step, undo).ok());
  json::Value bare = json::Value::object();
  bare["key"] = "K";
  bare["op"] = "reg_delete";
  EXPECT_TRUE(native_host::reg_undo(bare, undo).ok());
  ASSERT_EQ(undo.calls.size(), 2u);
  EXPECT_EQ(undo.calls[0], (std::vector<std::string>{"reg", "delete", mine_step["key"], "/f"}));
  EXPECT_EQ(undo.calls[1], (std::vector<std::string>{"reg", "delete", "K", "/f"}));
  (void)other.rollback(list());
}

TEST_F(BrowserInstall, AnEarlierFileComesBackWhenStillAsWritten) {
  const fs::path pointer = native_host::active_session_path(home_.path());
  fs::create_directories(pointer.parent_path());
  std::ofstream(pointer) << "earlier";
  observers::InstallTxn txn;
  ASSERT_TRUE(observer().install(context(R"({"extension":true})"), txn).ok());
  EXPECT_NE(read(pointer), "earlier");
  EXPECT_TRUE(txn.rollback(list()).empty());
  EXPECT_EQ(read(pointer), "earlier");
}

TEST(HostInstall, WindowsEdgeRegistersThroughReg) {
  TempDir home;
  FakeRunner runner;
  observers::InstallTxn txn;
  ASSERT_TRUE(native_host::install(txn, TargetOs::Windows, BrowserKind::Edge, home.path(),
                                   "C:\\it's\\vantorque.exe", "ses_abcde", {}, runner)
                  .ok());
  const fs::path bat = home.path() / ".vantorque" / "vantorque-native-host.bat";
  const fs::path manifest =
      home.path() / ".vantorque" / (std::string(native_host::kHostName) + ".json");
  EXPECT_EQ(read(bat),
            "@echo off\r\nsetlocal DisableDelayedExpansion\r\n\"C:\\it's\\vantorque.exe\" "
            "native-host %*\r\n");
  EXPECT_TRUE(fs::exists(manifest));
  const std::string key = "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\" +
                          std::string(native_host::kHostName);
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"reg", "add", key, "/ve", "/t", "REG_SZ",
                                                       "/d", manifest.string(), "/f"}));
  ASSERT_FALSE(txn.steps().empty());
  const auto* step = std::get_if<observers::CustomStep>(&txn.steps().back());
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->observer, "browser");
  EXPECT_EQ(json::to_compact(step->data),
            "{\"key\":" + json::to_compact(key) + ",\"op\":\"reg_delete\",\"pointer\":" +
                json::to_compact(path_lossy(native_host::active_session_path(home.path()))) +
                ",\"session\":\"ses_abcde\"}");
}

TEST(HostInstall, RegFailuresAndDeletion) {
  TempDir home;
  FakeRunner failing;
  failing.codes = {1};
  observers::InstallTxn txn;
  auto r = native_host::install(txn, TargetOs::Windows, BrowserKind::Unknown, home.path(), "v.exe",
                                "ses_abcde", {}, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "reg add HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\" +
                std::string(native_host::kHostName) + " failed: exit code: 1");
  for (const auto& step : txn.steps()) {
    EXPECT_FALSE(std::holds_alternative<observers::CustomStep>(step) &&
                 std::get<observers::CustomStep>(step).data.contains("key"));
  }

  FakeRunner unstartable;
  unstartable.fail_start = true;
  auto e = native_host::reg_delete("K", unstartable);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().to_string().starts_with("run reg.exe: "));

  FakeRunner ok_runner;
  EXPECT_TRUE(native_host::reg_delete("K", ok_runner).ok());
  EXPECT_EQ(ok_runner.calls[0], (std::vector<std::string>{"reg", "delete", "K", "/f"}));

  // A key that is already gone counts as deleted; a refusal of an existing key does not.
  FakeRunner gone;
  gone.codes = {1, 1};
  EXPECT_TRUE(native_host::reg_delete("K", gone).ok());
  EXPECT_EQ(gone.calls[1], (std::vector<std::string>{"reg", "query", "K"}));
  FakeRunner refused;
  refused.codes = {0xC0000005u, 0};
  auto f = native_host::reg_delete("K", refused);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().to_string(), "reg delete K failed: exit code: 0xc0000005");
}

// Through the system's own reg.exe: the value is there after the install, the undo step takes
// the key away, and a key already gone counts as deleted.
TEST(HostInstall, TheRealRegAddsTheValueAndDeleteTakesTheKey) {
  if (kThisOs != TargetOs::Windows) GTEST_SKIP() << "reg.exe is a program of Windows";
  TempDir home;
  observers::InstallTxn txn;
  const std::string key = "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\" +
                          std::string(native_host::kHostName);
  // A value left from before the session is overwritten.
  platform::RunCommand earlier;
  earlier.program = platform::system_tool("reg");
  earlier.args = {"add", key, "/ve", "/t", "REG_SZ", "/d", "C:\\earlier.json", "/f"};
  ASSERT_TRUE(platform::run(earlier)->success());
  auto installed = native_host::install(txn, TargetOs::Windows, BrowserKind::Edge, home.path(),
                                        "C:\\Program Files\\v\\vantorque.exe", "ses_abcde");
  ASSERT_TRUE(installed.ok()) << installed.error().to_string();
  const fs::path manifest =
      home.path() / ".vantorque" / (std::string(native_host::kHostName) + ".json");
  EXPECT_EQ(registry_default(key), path_lossy(manifest));
  const auto* step = std::get_if<observers::CustomStep>(&txn.steps().back());
  ASSERT_NE(step, nullptr);
  ASSERT_TRUE(BrowserObserver().uninstall(step->data).ok());
  EXPECT_FALSE(registry_default(key));
  EXPECT_TRUE(native_host::reg_delete(key).ok());
  // The rest of the transaction: the registry step again (the key is gone, which counts as
  // deleted), then the files.
  EXPECT_TRUE(txn.rollback({std::make_shared<BrowserObserver>()}).empty());
  EXPECT_FALSE(fs::exists(manifest));
}

TEST(HostInstall, PlacesByKindAndSystem) {
  const fs::path h = "/h";
  EXPECT_EQ(native_host::write_wrapper(TargetOs::Linux, BrowserKind::ChromiumSnap, h, "/v").first,
            fs::path("/h/snap/chromium/common/vantorque/vantorque-native-host"));
  EXPECT_EQ(native_host::manifest_dir(TargetOs::Linux, BrowserKind::ChromiumSnap, h),
            fs::path("/h/snap/chromium/common/chromium/NativeMessagingHosts"));
  EXPECT_EQ(native_host::manifest_dir(TargetOs::MacOs, BrowserKind::Unknown, h),
            fs::path("/h/Library/Application Support/Google/Chrome/NativeMessagingHosts"));
  EXPECT_EQ(native_host::manifest_dir(TargetOs::Linux, BrowserKind::Brave, h),
            fs::path("/h/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"));
  EXPECT_FALSE(native_host::manifest_dir(TargetOs::Windows, BrowserKind::Chrome, h));
  // A path with no UTF-8 form: bytes that are none (POSIX), a lone surrogate (Windows).
  const fs::path bad = kThisOs == TargetOs::Windows ? fs::path(std::wstring(L"/bad") + L'\xD800')
                                                    : fs::path("/bad\xff");
  EXPECT_FALSE(native_host::manifest_json(bad, {"x"}).ok());
}

// On Windows the browser starts the host through cmd.exe, with the manifest's path in one pair of
// quotes: two "%" there could enclose a variable's name, and start says the extension goes
// unrecorded.
TEST(HostInstall, APathCmdWouldExpandIsAProblemOnlyOnWindows) {
  testkit::TempDir home;
  EXPECT_EQ(native_host::host_start_problem(TargetOs::Windows, home.path()), std::nullopt);
  const fs::path manifest = home.path() / ".vantorque" / "com.vantorque.recorder.json";
  fs::create_directories(manifest.parent_path());
  struct Case {
    std::string path;
    bool problem;
  };
  for (const Case& c : {Case{R"(C:\u\100%\.vantorque\vantorque-native-host.bat)", false},
                        Case{R"(C:\u\a%OS%b\.vantorque\vantorque-native-host.bat)", true}}) {
    json::Value doc = json::Value::object();
    doc["path"] = c.path;
    std::ofstream(manifest, std::ios::binary) << json::to_pretty(doc);
    const auto problem = native_host::host_start_problem(TargetOs::Windows, home.path());
    EXPECT_EQ(problem.has_value(), c.problem) << c.path;
    if (problem) {
      EXPECT_EQ(*problem,
                "the recorder extension cannot be recorded (the browser starts its native host "
                "through cmd.exe): cmd.exe would not read " +
                    c.path + " as it is");
    }
    EXPECT_EQ(native_host::host_start_problem(TargetOs::Linux, home.path()), std::nullopt);
  }
}

TEST_F(BrowserInstall, DetectNotesAndFlags) {
  auto detect = [&](BrowserObserver o, std::string_view config) {
    return o.detect(context(config));
  };
  auto good = detect(observer(), "null");
  EXPECT_TRUE(good.found && good.ready);
  EXPECT_EQ(good.notes,
            std::vector<std::string>{"browser: " + browser_exe_.string() + " (Chromium)"});

  auto bad = detect(observer(), R"({"nope":1})");
  EXPECT_TRUE(bad.found);
  EXPECT_FALSE(bad.ready);
  ASSERT_EQ(bad.notes.size(), 2u);
  EXPECT_TRUE(bad.notes[0].starts_with("config: browser observer config: unknown field `nope`"));

  auto missing =
      detect(BrowserObserver(FoundBrowser{"/no/chrome", true, BrowserKind::ChromiumSnap}), "null");
  EXPECT_FALSE(missing.found || missing.ready);
  EXPECT_EQ(missing.notes,
            (std::vector<std::string>{
                "/no/chrome does not exist",
                "Snap Chromium: profile is kept under ~/snap/chromium/common/vantorque.",
                "browser: /no/chrome (ChromiumSnap)"}));
}

TEST_F(BrowserInstall, UninstallAndCanary) {
  const BrowserObserver o = observer();
  EXPECT_TRUE(o.uninstall(json::Value("x")).ok());
  EXPECT_TRUE(o.uninstall(*json::parse(R"({"op":"other"})")).ok());
  auto canary = o.canary(context("null"));
  ASSERT_TRUE(canary);
  EXPECT_EQ(canary->to_json().find("\"payload\":{\"type\":\"canary\"}") != std::string::npos, true);
  EXPECT_EQ(canary->source, "browser");
  EXPECT_EQ(canary->surface, schema::Surface::Cdp);
  EXPECT_EQ(canary->session, "ses_abcde");
}

}  // namespace
}  // namespace vq::browser
