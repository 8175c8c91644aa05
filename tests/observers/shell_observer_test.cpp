// The shell observer: detection by the login shell, and the three scripts written through the
// install transaction, which a rollback takes away again.
#include "observers/shell/observer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "observers/install/install_txn.hpp"
#include "observers/shell/integration.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace shell_observer_test {
namespace {

namespace fs = std::filesystem;

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShellObserver, DetectionNotesALoginShellWithoutIntegration) {
  ObserverContext ctx;
  const std::string note = " has no integration; `vantorque shell` starts zsh, bash or PowerShell";
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> notes;
  };
  std::vector<Case> cases = {{{}, {}}};
  testkit::TempDir tmp("vq-shell-login");
  if constexpr (platform::kShellFamily == platform::ShellFamily::kPosix) {
    cases.push_back({{{"SHELL", "/bin/zsh"}}, {}});
    cases.push_back({{{"SHELL", "/usr/bin/fish"}}, {"login shell \"/usr/bin/fish\"" + note}});
    cases.push_back(
        {{{"SHELL", "/opt/a\"b\\c\x1b"}}, {"login shell \"/opt/a\\\"b\\\\c\\u001b\"" + note}});
  } else {
    // A POSIX shell's own name for its program names nothing to Windows: it is passed over.
    std::ofstream(tmp.path() / "fish.exe") << "";
    const std::string fish = path_lossy(tmp.path() / "fish.exe");
    std::string quoted;
    json::write_string(fish, quoted);
    cases.push_back({{{"SHELL", "/usr/bin/fish"}}, {}});
    cases.push_back({{{"SHELL", path_lossy(tmp.path() / "missing" / "fish.exe")}}, {}});
    cases.push_back({{{"SHELL", fish}}, {"login shell " + quoted + note}});
    // Named without ".exe", it is the program Windows would run.
    cases.push_back(
        {{{"SHELL", path_lossy(tmp.path() / "fish")}}, {"login shell " + quoted + note}});
  }
  for (const auto& c : cases) {
    Detection d = ShellObserver(env_of(c.env)).detect(ctx);
    EXPECT_TRUE(d.found);
    EXPECT_TRUE(d.ready);
    EXPECT_FALSE(d.version.has_value());
    EXPECT_EQ(d.notes, c.notes);
  }
}

TEST(ShellObserver, InstallWritesTheThreeScriptsAndRollbackRemovesThem) {
  testkit::TempDir tmp("vq-shell-observer");
  ObserverContext ctx;
  ctx.session = "ses_shell_obs";
  ctx.session_dir = tmp.path() / "sessions" / "ses_shell_obs";
  ctx.exe = "/opt/vantorque";
  fs::create_directories(ctx.session_dir);
  auto txn = InstallTxn::load(ctx.session_dir / "install.json");
  ASSERT_TRUE(txn) << txn.error().to_string();
  // A relative override is written absolute, so the hook reaches it from any directory.
  const ShellObserver observer(env_of({{"VANTORQUE_HOME", "rel/home"}}));
  ASSERT_TRUE(observer.install(ctx, *txn));

  const fs::path shell_dir = ctx.session_dir / "shell";
  const std::string home = (fs::current_path() / "rel" / "home").string();
  for (auto kind : {shell::ShellKind::Zsh, shell::ShellKind::Bash, shell::ShellKind::PowerShell}) {
    const fs::path file = shell_dir / std::string(shell::script_file_name(kind));
    // Windows PowerShell reads a script as UTF-8 only after a byte-order mark.
    const std::string bom = kind == shell::ShellKind::PowerShell ? "\xEF\xBB\xBF" : "";
    EXPECT_EQ(slurp(file), bom + shell::render_script(kind, ctx.exe, ctx.session, home)) << file;
  }
  // The folder first, then the three files in the order zsh, bash, PowerShell.
  ASSERT_EQ(txn->steps().size(), 4u);
  EXPECT_EQ(std::get<RemoveDir>(txn->steps()[0]).path, shell_dir);
  EXPECT_EQ(std::get<RestoreFile>(txn->steps()[1]).path, shell_dir / "vantorque.zsh");
  EXPECT_EQ(std::get<RestoreFile>(txn->steps()[3]).path, shell_dir / "vantorque.ps1");

  ObserverList observers{std::make_shared<ShellObserver>()};
  EXPECT_TRUE(txn->rollback(observers).empty());
  EXPECT_FALSE(fs::exists(shell_dir));
}

}  // namespace
}  // namespace shell_observer_test
}  // namespace vq::observers
