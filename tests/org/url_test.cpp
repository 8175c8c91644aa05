#include "org/url.hpp"

#include <gtest/gtest.h>

namespace vq::org {
namespace {

TEST(EscapePathSegment, Table) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"ses_1-x", "ses_1-x"},
      {"a b/c", "a%20b%2Fc"},
      {"é", "%C3%A9"},
      {"../x?y#z%", "%2E%2E%2Fx%3Fy%23z%25"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_path_segment(c.id), c.want) << c.id;
}

TEST(EncodeQuery, FormEncodingInOrder) {
  EXPECT_EQ(encode_query({{"limit", "10"}, {"cursor", "a b&c"}}), "limit=10&cursor=a+b%26c");
  EXPECT_EQ(encode_query({{"q", "x=y+z/é"}, {"q", ""}}), "q=x%3Dy%2Bz%2F%C3%A9&q=");
  EXPECT_EQ(encode_query({}), "");
}

}  // namespace
}  // namespace vq::org
