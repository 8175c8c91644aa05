// The dispatcher's own decisions, through the built executable and directly.
#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cli/args.hpp"
#include "cli/command_table.hpp"
#include "cli/options.hpp"
#include "support.hpp"

namespace vq::cli::testing {
namespace {

TEST(Dispatch, AgentTimeout) {
  const Spec<AgentOptions> agent =
      Spec<AgentOptions>("agent", "", nullptr).opt("timeout", "S", "", &AgentOptions::timeout);
  auto timeout = [&](std::vector<std::string> words) {
    auto args = parse_args_by_hand(words);
    EXPECT_TRUE(args.ok());
    return agent_timeout(agent.fill(given_after(*args, 1)).timeout);
  };
  EXPECT_EQ(timeout({"agent", "--bootstrap"}), 300u);
  EXPECT_EQ(timeout({"agent", "--bootstrap", "--timeout", "abc"}), 300u);
  EXPECT_EQ(timeout({"agent", "--bootstrap", "--timeout", "+20"}), 20u);
  EXPECT_EQ(timeout({"agent", "--bootstrap", "--timeout", "-5"}), 300u);
  EXPECT_EQ(timeout({"agent", "--bootstrap", "--timeout=45"}), 45u);
  EXPECT_EQ(timeout({"agent", "--bootstrap", "--timeout", "+"}), 300u);
}

// A command without a run would leave the dispatcher nothing to call, a record whose name
// another record already has would never be reached, and a conflict with an option the command
// does not have would never be checked.
TEST(Dispatch, EveryCommandRecordHasAHandlerAndItsOwnName) {
  std::set<std::string> names;
  const std::function<void(const Command&)> expect_runs = [&](const Command& c) {
    if (c.subcommands.empty()) {
      EXPECT_TRUE(c.run) << c.name;
    }
    for (const Arg& a : c.args) {
      for (const std::string& other : a.conflicts_with)
        EXPECT_NE(c.find_long(other), nullptr) << c.name << " --" << a.id << " / " << other;
    }
    for (const Command& sub : c.subcommands) expect_runs(sub);
  };
  for (const auto& record : command_records()) {
    expect_runs(record.grammar);
    EXPECT_TRUE(names.insert(record.grammar.name).second) << record.grammar.name;
  }
  EXPECT_TRUE(names.count("mcp") && names.count("start") && names.count("members"));
}

TEST(Dispatch, ExitCodesOfTheFixedSteps) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the report, or a prefix of the parser's text
  };
  const std::vector<Case> cases = {
      {{"hook"}, 0, ""},
      {{"HOOK"}, 2, "error: unrecognized subcommand 'HOOK'"},
      {{"daemon", "--session"}, 2, "x --session needs a value\n"},
      {{"dev", "frob"}, 2, "error: unrecognized subcommand 'frob'"},
      {{"start", "--home", "D", "--bogus"}, 2, "error: unexpected argument '--bogus' found"},
      {{"start", "--home", "D"}, 2, "x There is no session to resume on this computer.\n"},
      {{"mcp", "--color", "always", "--session", "ses_abcde", "--json"},
       2,
       "x unknown option --json\n"},
      {{"agent", "--bootstrap", "--frob"}, 2, "x unknown option --frob\n"},
      {{"shell-init", "bash"}, 4, "x no session to record\n"},
      {{"native-host"}, 0, ""},
      {{"completions", "bash"}, 0, ""},
      {{"jobs", "list"}, 3, "x not logged in to "},
  };
  for (const auto& c : cases) {
    RunResult r = run_vantorque(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << ::testing::PrintToString(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
    }
  }
}

TEST(Dispatch, CompletionsWriteTheScript) {
  RunResult r = run_vantorque({"completions", "fish"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("# fish completion for vantorque\n", 0), 0u);
  auto bad = print_completions("cmd");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid variant: cmd");
}

}  // namespace
}  // namespace vq::cli::testing
