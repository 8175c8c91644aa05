// Lower case by the system's Unicode tables.
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace vq::platform {
namespace {

TEST(Text, LowerCaseFoldsLettersOutsideAscii) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"ÄNN@X.DE", "änn@x.de"},
           {"änn@x.de", "änn@x.de"},
           {"ΣΟΦΊΑ", "σοφία"},
           {"ЖУК 42", "жук 42"},
           {"", ""},
           {"a\xFF"
            "B",
            "a\xEF\xBF\xBD"
            "b"},
       }) {
    EXPECT_EQ(lower_case(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace vq::platform
