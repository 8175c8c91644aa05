// The native host's wrapper, run as the browser runs it (cmd.exe on Windows, the script itself
// elsewhere) with the fake tool in place of the program, from folders whose names cmd would
// otherwise read in another code page or expand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text/path_text.hpp"
#include "browser/devtools/launch.hpp"
#include "browser/native_host/host_install.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser::native_host {
namespace {

namespace fs = std::filesystem;

TEST(HostWrapper, StartsTheProgramWhateverItsFolderIsNamed) {
  const char* folders[] = {"n\xC3\xA9", "a%b%c", "a%1b", "100%", "x & y", "p!q"};
  for (const char* folder : folders) {
    testkit::TempDir home;
    const fs::path dir = home.path() / path_from_text(folder);
    fs::create_directories(dir);
    const fs::path exe = dir / ("vantorque" + std::string(platform::kExecutableSuffix));
    fs::copy_file(testkit::fake_agent_binary(), exe);
    const auto [wrapper, text] = write_wrapper(kThisOs, BrowserKind::Chromium, home.path(), exe);
    fs::create_directories(wrapper.parent_path());
    std::ofstream(wrapper, std::ios::binary) << text;
    ASSERT_TRUE(platform::make_executable(wrapper).ok());

    const fs::path log = home.path() / "host.log";
    platform::RunCommand cmd;
    if (kThisOs == TargetOs::Windows) {
      // As the browser starts a host: cmd.exe /d /c with the wrapper and the caller's origin.
      cmd.program = "cmd.exe";
      cmd.raw_args = "/d /s /c \"\"" + path_lossy(wrapper) + "\" chrome-extension://abc/\"";
    } else {
      cmd.program = path_lossy(wrapper);
      cmd.args = {"chrome-extension://abc/"};
    }
    cmd.set_env = {{"VQ_FAKE_AGENT_HOOK_LOG", path_lossy(log)}};
    auto ran = platform::run(cmd);
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    EXPECT_EQ(ran->exit_code, 0) << folder << ": " << ran->out << ran->err;
    auto logged = platform::read_file(log);
    ASSERT_TRUE(logged.ok()) << folder << ": the program did not start; " << ran->err;
    const nlohmann::json line = nlohmann::json::parse(*logged);
    EXPECT_EQ(line["args"], nlohmann::json::array({"native-host", "chrome-extension://abc/"}))
        << folder;
  }
}

}  // namespace
}  // namespace vq::browser::native_host
