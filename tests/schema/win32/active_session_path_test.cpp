// Paths that are no text, in the form this system's paths take: UTF-16 with an unpaired
// surrogate, which has no UTF-8 form.
#include <gtest/gtest.h>

#include "schema/manifest/active_session.hpp"

namespace vq::schema {
namespace {

TEST(ActiveSession, APathWithAnUnpairedSurrogateIsRefused) {
  ActiveSession a;
  a.session = "ses_1";
  a.spool = std::filesystem::path(std::wstring(L"C:\\bad") + wchar_t(0xD800));
  auto r = a.serialize_pretty();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  a.spool = std::filesystem::path(L"C:\\sp\u00e9");
  EXPECT_NE(a.serialize_pretty()->find("\"C:\\\\sp\xc3\xa9\""), std::string::npos);
}

}  // namespace
}  // namespace vq::schema
