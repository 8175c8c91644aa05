// The environment's system rules: setting a variable and splitting a search path.
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vq::platform {
namespace {

TEST(Env, SetVariableIsSeenByTheProcess) {
  const std::string value = "v\xC3\xA9 x=y";  // outside ASCII, with a blank and "="
  ASSERT_TRUE(set_env("VQ_ENV_TEST_VALUE", value).ok());
  EXPECT_EQ(process_env()("VQ_ENV_TEST_VALUE"), value);
  ASSERT_TRUE(set_env("VQ_ENV_TEST_VALUE", "").ok());
  EXPECT_EQ(process_env()("VQ_ENV_TEST_VALUE"), std::string());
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

}  // namespace
}  // namespace vq::platform
