// The version probe and the PATH search with tools that are batch files, as the Cursor CLI's
// `cursor-agent.cmd` is: cmd.exe runs them.
#include "observers/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "observers/fs_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace {

namespace fs = std::filesystem;
using testing::put;

TEST(BatchFileTool, AnswersTheProbeThroughCmd) {
  testkit::TempDir tmp{"vq-probe"};
  put(tmp.path() / "v.cmd", "@echo off\r\necho  tool 1.2.3 \r\necho more\r\n");
  EXPECT_EQ(util::probe_version(tmp.path() / "v.cmd"), "tool 1.2.3");
  put(tmp.path() / "silent.cmd", "@echo off\r\n");
  EXPECT_EQ(util::probe_version(tmp.path() / "silent.cmd"), std::nullopt);

  // The tool sees the probe's own CODEX_HOME, which is gone afterwards.
  put(tmp.path() / "home.cmd", "@echo off\r\nif exist \"%CODEX_HOME%\" echo %CODEX_HOME%\r\n");
  const std::optional<std::string> home = util::probe_version(tmp.path() / "home.cmd");
  ASSERT_TRUE(home);
  EXPECT_NE(home->find("vantorque-probe-"), std::string::npos) << *home;
  EXPECT_FALSE(fs::exists(fs::path(*home)));

  // Found on PATH by its bare name.
  const std::string dir = tmp.path().string();
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "PATH") return dir;
    return std::nullopt;
  };
  EXPECT_EQ(util::which("v", env), tmp.path() / "v.cmd");
}

}  // namespace
}  // namespace vq::observers
