// The hook line that Claude Code's and Codex's cmd.exe runs, against the settings of cmd.exe that
// change what it reads: delayed expansion, which reads "!", and the short names that spare a path
// its "%" and "!".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text/path_text.hpp"
#include "observers/hook/hook_command.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/process.hpp"
#include "platform/shell_quote.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace {

namespace fs = std::filesystem;
using util::HookShell;

// Sets the user's DelayedExpansion for cmd.exe, and takes it away again at the end.
class DelayedExpansion {
 public:
  explicit DelayedExpansion(bool on) { set(on ? "1" : "0"); }
  ~DelayedExpansion() { reg({"delete", kKey, "/v", "DelayedExpansion", "/f"}); }

 private:
  static constexpr const char* kKey = "HKCU\\Software\\Microsoft\\Command Processor";
  static void reg(std::vector<std::string> args) {
    platform::RunCommand command;
    command.program = platform::system_tool("reg");
    command.args = std::move(args);
    auto ran = platform::run(command);
    ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error().to_string());
  }
  static void set(const char* value) {
    reg({"add", kKey, "/v", "DelayedExpansion", "/t", "REG_DWORD", "/d", value, "/f"});
  }
};

TEST(CmdHookLine, AnExclamationMarkIsRefusedOnlyWhileDelayedExpansionReadsIt) {
  testkit::TempDir tmp{"vq-hookline"};
  // No such folder, so no short name spares it its "!".
  const fs::path home = tmp.path() / "a!b";
  {
    DelayedExpansion off(false);
    EXPECT_FALSE(platform::cmd_delayed_expansion());
    auto line = util::format_hook_command("C:\\v.exe", "codex", "ses_1", home, HookShell::kCmd);
    ASSERT_TRUE(line) << line.error().to_string();
    EXPECT_TRUE(line->ends_with(" --home " + *platform::cmd_quote(path_lossy(home)))) << *line;
  }
  {
    DelayedExpansion on(true);
    EXPECT_TRUE(platform::cmd_delayed_expansion());
    auto line = util::format_hook_command("C:\\v.exe", "codex", "ses_1", home, HookShell::kCmd);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().to_string(), "cmd.exe would not read " + path_lossy(home) +
                                            " as it is: its delayed expansion is on and reads "
                                            "\"!\"");
    // A folder that is there is named by its short form where that has no "!".
    const fs::path real = tmp.path() / "long name with ! in it";
    fs::create_directories(real);
    auto short_form = platform::short_path_name(real);
    ASSERT_TRUE(short_form);
    if (path_lossy(*short_form).find('!') != std::string::npos) {
      GTEST_SKIP() << "the file system keeps no short name without \"!\" here";
    }
    auto spared = util::format_hook_command("C:\\v.exe", "codex", "ses_1", real, HookShell::kCmd);
    ASSERT_TRUE(spared) << spared.error().to_string();
    EXPECT_EQ(spared->find('!'), std::string::npos) << *spared;
  }
}

}  // namespace
}  // namespace vq::observers
