#include "observers/probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "observers/fs_fixture.hpp"
#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace vq::observers {
namespace {

namespace fs = std::filesystem;
using testing::put;

class ProbeTest : public ::testing::Test {
 protected:
  fs::path tool(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    put(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms(0755));
    return p;
  }
  platform::EnvLookup path_env(std::string path) {
    return [path](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "PATH") return path;
      return std::nullopt;
    };
  }

  testkit::TempDir tmp_{"vq-probe"};
  fs::path dir_ = tmp_.path();
};

TEST_F(ProbeTest, FirstLineOfTheAnswerTrimmed) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"true", std::nullopt},
      {"printf '  \\t\\n'", std::nullopt},
      {"printf ' tool 1.2.3 \\r\\nmore\\n'", "tool 1.2.3"},
      {"echo 'tool 2.0'; exit 3", "tool 2.0"},
      {"printf '\\nv9\\n'", std::nullopt},
      {"printf 'no newline'", "no newline"},
      {"printf 'bad \\377 byte\\n'", "bad \xEF\xBF\xBD byte"},
      {"echo \"got $1\" ; echo noise >&2", "got --version"},
      // More output than a pipe holds: it is drained while the tool runs, so the tool finishes.
      {"echo 'big 1'; head -c 4000000 /dev/zero | tr '\\0' x", "big 1"},
  };
  int i = 0;
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(util::probe_version(tool("t" + std::to_string(i++), body)), expected);
  }
  EXPECT_EQ(util::probe_version(dir_ / "missing"), std::nullopt);
}

TEST_F(ProbeTest, RunsInAFreshPrivateCodexHomeThatGoesAfterwards) {
  const fs::path t = tool("codex", "[ -d \"$CODEX_HOME\" ] && echo \"$CODEX_HOME\"");
  auto first = util::probe_version(t);
  auto second = util::probe_version(t);
  ASSERT_TRUE(first && second);
  const std::string prefix =
      (fs::temp_directory_path() / ("vantorque-probe-" + std::to_string(::getpid()) + "-"))
          .string();
  ASSERT_TRUE(first->starts_with(prefix)) << *first;
  ASSERT_TRUE(second->starts_with(prefix)) << *second;
  EXPECT_EQ(std::stoull(second->substr(prefix.size())),
            std::stoull(first->substr(prefix.size())) + 1);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_FALSE(fs::exists(*second));
}

TEST_F(ProbeTest, AHungToolIsKilledAtTheBound) {
  using namespace std::chrono;
  for (const char* body : {"echo 'v1'; sleep 60",
                           // A grandchild in a session of its own keeps the pipe open.
                           "setsid sleep 20 & echo 'v1'; sleep 60"}) {
    SCOPED_TRACE(body);
    const auto started = steady_clock::now();
    EXPECT_EQ(util::probe_version(tool("hang", body), milliseconds(300)), std::nullopt);
    EXPECT_LT(steady_clock::now() - started, seconds(15));
  }
}

TEST_F(ProbeTest, WhichTakesDirectoriesInOrderAndSuffixesWithin) {
  const fs::path a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
  tool("a/tool.exe", "");
  tool("a/tool.cmd", "");
  tool("a/tool", "");
  tool("b/other.cmd", "");
  tool("c/other.exe", "");
  fs::create_directories(dir_ / "d" / "dirname");
  put(dir_ / "d" / "plain", "not executable");
  const std::string sep(1, platform::kPathListSeparator);
  const std::string path =
      sep + (dir_ / "d").string() + sep + a.string() + sep + b.string() + sep + c.string() + sep;
  EXPECT_EQ(util::which("tool", path_env(path)), a / "tool.exe");
  EXPECT_EQ(util::which("other", path_env(path)), b / "other.cmd");
  EXPECT_EQ(util::which("dirname", path_env(path)), std::nullopt);
  EXPECT_EQ(util::which("plain", path_env(path)), std::nullopt);
  EXPECT_EQ(util::which("nothing", path_env(path)), std::nullopt);
  EXPECT_EQ(util::which("tool", [](const char*) { return std::optional<std::string>(); }),
            std::nullopt);

  // An empty entry does not mean the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(a);
  EXPECT_EQ(util::which("tool", path_env(":")), std::nullopt);
  // Nor does a relative one mean a folder under it.
  fs::current_path(dir_);
  EXPECT_EQ(util::which("tool", path_env("a" + sep + "." + sep + "b")), std::nullopt);
  EXPECT_EQ(util::which("other", path_env("a" + sep + b.string())), b / "other.cmd");
  fs::current_path(cwd);
}

}  // namespace
}  // namespace vq::observers
