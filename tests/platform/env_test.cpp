// The environment's system rules: setting a variable, splitting a search path, and the
// program's own arguments (this test binary started again runs the disabled test below).
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text/path_rules.hpp"
#include "base/text/path_text.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace vq::platform {
namespace {

TEST(Env, SetVariableIsSeenByTheProcess) {
  const std::string value = "v\xC3\xA9 x=y";  // outside ASCII, with a blank and "="
  ASSERT_TRUE(set_env("VQ_ENV_TEST_VALUE", value).ok());
  EXPECT_EQ(process_env()("VQ_ENV_TEST_VALUE"), value);
  ASSERT_TRUE(set_env("VQ_ENV_TEST_VALUE", "").ok());
  EXPECT_EQ(process_env()("VQ_ENV_TEST_VALUE"), std::string());
}

TEST(Env, MachineRootIsTheSystemsFolderForMachineWideFiles) {
  const std::filesystem::path& root = machine_root();
  EXPECT_TRUE(std::filesystem::is_directory(root)) << root.string();
  if (kOsName != "windows") {
    EXPECT_EQ(root, std::filesystem::path("/"));
    return;
  }
  // The system gives every program the same folder in its environment.
  const std::optional<std::string> program_data = process_env()("ProgramData");
  ASSERT_TRUE(program_data);
  EXPECT_EQ(path_compare_key(path_lossy(root), PathRules::kWindows),
            path_compare_key(*program_data, PathRules::kWindows));
}

TEST(Env, SearchPathSplitsByTheSystemsRule) {
  const std::string s(1, kPathListSeparator);
  EXPECT_EQ(split_path_list(""), std::vector<std::string>{});
  EXPECT_EQ(split_path_list("one"), std::vector<std::string>{"one"});
  EXPECT_EQ(split_path_list(s + "a" + s + s + "b c" + s), (std::vector<std::string>{"a", "b c"}));
  const std::vector<std::string> quoted = split_path_list("\"q d\"" + s + "e");
  if (kPathListQuotes) {
    EXPECT_EQ(quoted, (std::vector<std::string>{"q d", "e"}));
  } else {
    EXPECT_EQ(quoted, (std::vector<std::string>{"\"q d\"", "e"}));
  }
}

// Writes its arguments, each ended by a NUL, to the file VQ_TEST_ARGS names.
TEST(ProgramArgumentsChild, DISABLED_WritesWhatItWasGiven) {
  const auto out = process_env()("VQ_TEST_ARGS");
  if (!out) std::_Exit(2);
  // What main was handed, as the test framework kept it.
  std::vector<std::string> given = ::testing::internal::GetArgvs();
  std::vector<char*> argv;
  for (std::string& arg : given) argv.push_back(arg.data());
  std::ofstream file(*out, std::ios::binary);
  for (const std::string& arg : program_arguments(static_cast<int>(argv.size()), argv.data())) {
    file << arg << '\0';
  }
  file.close();
  std::_Exit(file ? 0 : 3);
}

// Each argument arrives whole and as it was given: text outside any code page, blanks, quotes,
// backslashes before a quote and at the end, and an empty word.
TEST(ProgramArguments, ReachTheProgramAsTheyWereGiven) {
  testkit::TempDir dir;
  const std::vector<std::string> sent = {"\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9",  // 日本 é
                                         "a\"b",
                                         "ends\\",
                                         "back\\\\slash \\\"q",
                                         "",
                                         "two  blanks",
                                         "tab\there"};
  Spawn command;
  command.program = current_executable().value_or("");
  command.args = {"--gtest_also_run_disabled_tests",
                  "--gtest_filter=ProgramArgumentsChild.DISABLED_WritesWhatItWasGiven"};
  command.args.insert(command.args.end(), sent.begin(), sent.end());
  const auto out = dir.path() / "args";
  command.set_env = {{"VQ_TEST_ARGS", out.string()}};
  auto child = start(command);
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  ASSERT_EQ(child->wait().value(), 0);
  std::ifstream in(out, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> got;
  for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
       start = end + 1) {
    got.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(got.size(), sent.size() + 2) << text;
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), sent);
}

}  // namespace
}  // namespace vq::platform
