// agent --bootstrap's choice of road from the VM's files and variables, with the start it runs
// replaced.
#include "cli/start/bootstrap.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "schema/manifest/manifest.hpp"
#include "session/record.hpp"
#include "support/temp_dir.hpp"

namespace vq::cli::start {
namespace {

namespace fs = std::filesystem;

struct Vm {
  testkit::TempDir dir;
  std::map<std::string, std::string> env;
  std::vector<vq::start::StartArgs> started;
  VmLayout layout;

  Vm() {
    layout.api_file = dir.path() / "etc-api";
    layout.reattach_file = dir.path() / "reattach-url";
    layout.boot_token_files = {dir.path() / "run-boot-token", dir.path() / "etc-boot-token"};
    layout.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    layout.run_start = [this](const vq::start::StartArgs& args) -> Result<int> {
      started.push_back(args);
      return 0;
    };
  }
  session::DataHome home() const { return session::DataHome::with_root(dir.path() / "data"); }
  void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
};

TEST(AgentBootstrap, BootTokenRoad) {
  Vm vm;
  vm.write(vm.layout.api_file, "  https://api.example/ \n");
  vm.env["VANTORQUE_BOOT_TOKEN"] = " boot_1 ";
  vm.env["VANTORQUE_SESSION"] = "ses_ignored";  // only read beside a re-attach URL
  auto r = agent_bootstrap(vm.home(), std::nullopt, 300, vm.layout);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(vm.started.size(), 1u);
  const auto& args = vm.started[0];
  EXPECT_EQ(args.session, "boot_1");
  EXPECT_EQ(args.api, "https://api.example/");
  EXPECT_FALSE(args.resume_id);
  EXPECT_TRUE(args.yes && args.vm);
  EXPECT_FALSE(args.json || args.verbose);

  // Files polled in order; a blank one counts as missing.
  Vm files;
  files.write(files.layout.boot_token_files[0], " \n\t");
  files.write(files.layout.boot_token_files[1], "boot_2\n");
  ASSERT_TRUE(agent_bootstrap(files.home(), "https://given", 0, files.layout).ok());
  EXPECT_EQ(files.started.at(0).session, "boot_2");
  EXPECT_EQ(files.started.at(0).api, "https://given");

  Vm none;
  auto missing = agent_bootstrap(none.home(), std::nullopt, 0, none.layout);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "no boot token: set VANTORQUE_BOOT_TOKEN or write /run/vantorque/boot-token or "
            "/etc/vantorque/boot-token");
  EXPECT_TRUE(none.started.empty());
}

TEST(AgentBootstrap, LocalStateSurvivedOrTheIdIsRefused) {
  Vm vm;
  // A re-attach URL nobody answers: the local state makes it unnecessary.
  vm.write(vm.layout.reattach_file, "http://127.0.0.1:9/vm/x\n");
  vm.env["VANTORQUE_SESSION"] = "ses_kept";
  schema::Manifest m;
  m.session = "ses_kept";
  auto record = session::SessionRecord::create("ses_kept", m, "/bin/vantorque");
  ASSERT_TRUE(record.save(session::paths::state_file(vm.home(), "ses_kept")).ok());
  ASSERT_TRUE(agent_bootstrap(vm.home(), std::nullopt, 0, vm.layout).ok());
  ASSERT_EQ(vm.started.size(), 1u);
  EXPECT_EQ(vm.started[0].resume_id, "ses_kept");
  EXPECT_EQ(vm.started[0].session, "ses_kept");

  vm.env["VANTORQUE_SESSION"] = "../elsewhere";
  auto refused = agent_bootstrap(vm.home(), std::nullopt, 0, vm.layout);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "invalid session id \"../elsewhere\"");
}

TEST(AgentBootstrap, AnUnreachableReattachFailsAtTheDeadline) {
  Vm vm;
  vm.env["VANTORQUE_REATTACH_URL"] = "http://127.0.0.1:9/vm/x?sig=SECRET";
  auto r = agent_bootstrap(vm.home(), std::nullopt, 0, vm.layout);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().to_string().rfind("re-attach failed: cannot reach http://127.0.0.1:9/vm/x: ", 0),
      0u)
      << r.error().to_string();
  EXPECT_TRUE(vm.started.empty());
}

}  // namespace
}  // namespace vq::cli::start
