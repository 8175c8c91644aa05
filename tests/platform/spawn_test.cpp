// One description of a child and its start, through real children: this test binary started
// again runs the disabled helper below, which reports what it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text/path_text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {
// The helpers' names stay apart from those of the other tests built in the same batch.
namespace spawn_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHelperFilter = "--gtest_filter=SpawnChild.DISABLED_Reports";

// Reads a whole file; empty when it cannot.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The helper's arguments: the two that pick it, the report file, then the case's own words.
// It writes "out" to standard output and "err" to standard error, copies standard input into its
// report, writes "extra" to the descriptor that VQ_SPAWN_HANDLE numbers, and waits first for the
// file that VQ_SPAWN_GO names. The report is NUL-separated pairs of a name and a value.
TEST(SpawnChild, DISABLED_Reports) {
  std::vector<std::string> given = ::testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (std::string& arg : given) argv.push_back(arg.data());
  const std::vector<std::string> args =
      program_arguments(static_cast<int>(argv.size()), argv.data());
  if (args.size() < 3) std::_Exit(2);
  if (const auto go = process_env()("VQ_SPAWN_GO")) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(*go) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::cout << "out" << std::flush;
  std::cerr << "err" << std::flush;
  const std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  std::string extra = "(none)";
  if (const auto number = process_env()("VQ_SPAWN_HANDLE")) {
    auto file = inherited_descriptor(std::stoull(*number));
    extra = file && write_all(real_file_ops(), *file, "extra").ok() ? "written" : "(failed)";
  }
  std::string report;
  auto put = [&](const std::string& name, const std::string& value) {
    report += name + '\0' + value + '\0';
  };
  for (std::size_t i = 3; i < args.size(); ++i) put("arg", args[i]);
  put("cwd", path_lossy(fs::current_path()));
  for (const char* name : {"VQ_SPAWN_KEPT", "VQ_SPAWN_SET", "VQ_SPAWN_GONE", "VANTORQUE_TOKEN",
                           "VANTORQUE_ORG_TOKEN"}) {
    put(name, process_env()(name).value_or("(unset)"));
  }
  put("in", input);
  put("extra", extra);
  // Whole or not at all, for a parent that looks while it is written.
  const fs::path out = path_from_text(args[2]);
  fs::path part = out;
  part += ".part";
  std::ofstream(part, std::ios::binary) << report;
  std::error_code ec;
  fs::rename(part, out, ec);
  std::_Exit(ec ? 6 : 5);
}

std::multimap<std::string, std::string> parse_report(const std::string& text) {
  std::multimap<std::string, std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t name_end = text.find('\0', at);
    if (name_end == std::string::npos) break;
    const std::size_t value_end = text.find('\0', name_end + 1);
    if (value_end == std::string::npos) break;
    out.emplace(text.substr(at, name_end - at),
                text.substr(name_end + 1, value_end - name_end - 1));
    at = value_end + 1;
  }
  return out;
}

std::vector<std::string> all_of(const std::multimap<std::string, std::string>& report,
                                const std::string& name) {
  std::vector<std::string> out;
  for (auto [it, end] = report.equal_range(name); it != end; ++it) out.push_back(it->second);
  return out;
}

std::string one_of(const std::multimap<std::string, std::string>& report, const std::string& name) {
  auto it = report.find(name);
  return it == report.end() ? "(missing)" : it->second;
}

// What one case hands the child and what the parent keeps to look at afterwards.
struct Fixture {
  fs::path dir;
  Spawn spawn;
  std::vector<PipeEnds> pipes;  // the parent's ends, read after the start
  std::vector<File> files;      // descriptors the child is handed
};

struct Case {
  const char* what;
  std::function<void(Fixture&)> arrange;
  std::function<void(Fixture&, const std::multimap<std::string, std::string>&)> check;
};

const std::vector<std::string> kHostileWords = {"a b",
                                                "q\"uote",
                                                "tail\\",
                                                "back\\\\\" slash",
                                                "",
                                                "two  blanks",
                                                "tab\there",
                                                "$HOME",
                                                "%PATH%",
                                                "!x!",
                                                "*?[",
                                                "semi;colon&|<>^()",
                                                "'single'",
                                                "-c",
                                                "\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"};

std::string read_end(File& file) {
  auto text = read_rest(real_file_ops(), file);
  return text ? *text : "(unreadable)";
}

TEST(Spawn, EachPartOfTheDescriptionReachesTheChild) {
  const std::vector<Case> cases = {
      {"words with characters a shell or a command line would take for its own",
       [](Fixture& f) {
         f.spawn.args.insert(f.spawn.args.end(), kHostileWords.begin(), kHostileWords.end());
       },
       [](Fixture&, const auto& report) { EXPECT_EQ(all_of(report, "arg"), kHostileWords); }},
      {"a working folder with a blank and a letter outside ASCII",
       [](Fixture& f) {
         f.spawn.cwd = f.dir / path_from_text("work \xC3\xA9");
         fs::create_directories(f.spawn.cwd);
       },
       [](Fixture& f, const auto& report) {
         std::error_code ec;
         EXPECT_TRUE(fs::equivalent(path_from_text(one_of(report, "cwd")), f.spawn.cwd, ec))
             << one_of(report, "cwd");
       }},
      {"variables kept, replaced and removed",
       [](Fixture& f) {
         f.spawn.unset_env = {"VQ_SPAWN_GONE"};
         f.spawn.set_env = {{"VQ_SPAWN_SET", "new = value"}};
       },
       [](Fixture&, const auto& report) {
         EXPECT_EQ(one_of(report, "VQ_SPAWN_KEPT"), "kept");
         EXPECT_EQ(one_of(report, "VQ_SPAWN_SET"), "new = value");
         EXPECT_EQ(one_of(report, "VQ_SPAWN_GONE"), "(unset)");
       }},
      {"the program's own tokens stay behind when nothing else changes", [](Fixture&) {},
       [](Fixture&, const auto& report) {
         EXPECT_EQ(one_of(report, "VQ_SPAWN_KEPT"), "kept");
         EXPECT_EQ(one_of(report, "VANTORQUE_TOKEN"), "(unset)");
         EXPECT_EQ(one_of(report, "VANTORQUE_ORG_TOKEN"), "(unset)");
       }},
      {"the program's own tokens stay behind unless one is handed on by name",
       [](Fixture& f) {
         f.spawn.set_env = {{"VANTORQUE_ORG_TOKEN", "given"}};
       },
       [](Fixture&, const auto& report) {
         EXPECT_EQ(one_of(report, "VANTORQUE_TOKEN"), "(unset)");
         EXPECT_EQ(one_of(report, "VANTORQUE_ORG_TOKEN"), "given");
       }},
      {"an environment started from nothing",
       [](Fixture& f) {
         f.spawn.clear_env = true;
         f.spawn.set_env = {{"VQ_SPAWN_SET", "only"}};
       },
       [](Fixture&, const auto& report) {
         EXPECT_EQ(one_of(report, "VQ_SPAWN_KEPT"), "(unset)");
         EXPECT_EQ(one_of(report, "VQ_SPAWN_GONE"), "(unset)");
         EXPECT_EQ(one_of(report, "VQ_SPAWN_SET"), "only");
       }},
      {"standard output to a pipe, standard error to a file, input from a file",
       [](Fixture& f) {
         f.pipes.push_back(create_pipe().value());
         f.spawn.out = ChildStream::file(f.pipes[0].write.fd());
         f.files.push_back(create_owner_only(f.dir / "err.txt").value());
         f.spawn.err = ChildStream::file(f.files[0].fd());
         std::ofstream(f.dir / "in.txt", std::ios::binary) << "given\ninput";
         f.files.push_back(real_file_ops().open(f.dir / "in.txt", OpenMode::kRead).value());
         f.spawn.in = ChildStream::file(f.files[1].fd());
       },
       [](Fixture& f, const auto& report) {
         // After what the test framework prints of its own.
         const std::string out = read_end(f.pipes[0].read);
         EXPECT_TRUE(out.ends_with("\nout")) << out;
         EXPECT_EQ(slurp(f.dir / "err.txt"), "err");
         EXPECT_EQ(one_of(report, "in"), "given\ninput");
       }},
      {"standard output and input on the null device",
       [](Fixture& f) {
         f.files.push_back(create_owner_only(f.dir / "both.txt").value());
         f.spawn.out = ChildStream::null();
         f.spawn.err = ChildStream::file(f.files[0].fd());
       },
       [](Fixture& f, const auto& report) {
         EXPECT_EQ(slurp(f.dir / "both.txt"), "err");
         EXPECT_EQ(one_of(report, "in"), "");
       }},
      {"an extra descriptor handed on at the number the child is told",
       [](Fixture& f) {
         f.pipes.push_back(create_pipe().value());
         const std::uint64_t number = inheritable_descriptor(f.pipes[0].write, 3).value();
         f.spawn.fds = {{3, f.pipes[0].write.fd()}};
         f.spawn.set_env = {{"VQ_SPAWN_HANDLE", std::to_string(number)}};
       },
       [](Fixture& f, const auto& report) {
         EXPECT_EQ(one_of(report, "extra"), "written");
         EXPECT_EQ(read_end(f.pipes[0].read), "extra");
       }},
  };
  testkit::ScopedEnv kept("VQ_SPAWN_KEPT", "kept");
  testkit::ScopedEnv set("VQ_SPAWN_SET", "old");
  testkit::ScopedEnv gone("VQ_SPAWN_GONE", "old");
  testkit::ScopedEnv token("VANTORQUE_TOKEN", "vqk_secret");
  testkit::ScopedEnv org_token("VANTORQUE_ORG_TOKEN", "org_secret");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir tmp("vq-spawn");
    Fixture f;
    f.dir = tmp.path();
    const fs::path report = f.dir / "report";
    f.spawn.program = current_executable().value_or("");
    f.spawn.args = {"--gtest_also_run_disabled_tests", kHelperFilter, path_lossy(report)};
    c.arrange(f);
    auto child = start(f.spawn);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    // The child holds its own copies of what it was handed.
    for (PipeEnds& p : f.pipes) p.write = File();
    f.files.clear();
    const auto code = child->wait();
    ASSERT_TRUE(code.ok()) << code.error().to_string();
    EXPECT_EQ(*code, 5);
    c.check(f, parse_report(slurp(report)));
  }
}

// The process object owns the child: its status stays readable after the end, a move hands the
// child on, and kill reaches a child that would run on.
TEST(Spawn, TheProcessObjectOwnsItsChild) {
  testkit::TempDir tmp("vq-spawn");
  const fs::path report = tmp.path() / "report";
  Spawn spawn;
  spawn.program = current_executable().value_or("");
  spawn.args = {"--gtest_also_run_disabled_tests", kHelperFilter, path_lossy(report)};
  // Held back until the go file appears, which it never does here.
  spawn.set_env = {{"VQ_SPAWN_GO", (tmp.path() / "never").string()}};
  auto started = start(spawn);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  const int pid = started->pid();
  EXPECT_GT(pid, 0);
  Process child = std::move(*started);
  EXPECT_FALSE(started->valid());
  EXPECT_FALSE(started->try_wait().ok());
  EXPECT_FALSE(started->kill().ok());
  EXPECT_EQ(child.pid(), pid);
  auto running = child.try_wait();
  ASSERT_TRUE(running.ok()) << running.error().to_string();
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child.kill().ok());
  EXPECT_EQ(child.wait().value_or(-1), 128 + 9);
  // Once it has ended its status stays, and a kill sends nothing to whatever has its id now.
  EXPECT_EQ(child.try_wait().value_or(std::nullopt), std::optional<int>(128 + 9));
  EXPECT_EQ(child.wait().value_or(-1), 128 + 9);
  EXPECT_TRUE(child.kill().ok());
  EXPECT_FALSE(fs::exists(report));

  Spawn missing = spawn;
  missing.program = (tmp.path() / "no-such-program").string();
  auto failed = start(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(is_not_found(failed.error())) << failed.error().to_string();
}

// A detached child runs on after its process object is gone.
TEST(Spawn, ADetachedChildOutlivesItsProcessObject) {
  testkit::TempDir tmp("vq-spawn");
  const fs::path report = tmp.path() / "report";
  const fs::path go = tmp.path() / "go";
  {
    Spawn spawn;
    spawn.program = current_executable().value_or("");
    spawn.args = {"--gtest_also_run_disabled_tests", kHelperFilter, path_lossy(report), "detached"};
    spawn.set_env = {{"VQ_SPAWN_GO", go.string()}};
    spawn.group = ChildGroup::kDetached;
    auto child = start(spawn);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
  }
  std::ofstream(go) << "go";
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::string text;
  while ((text = slurp(report)).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(all_of(parse_report(text), "arg"), std::vector<std::string>{"detached"});
}

}  // namespace spawn_test
}  // namespace
}  // namespace vq::platform
