// Paths that are no text, in the form this system's paths take: bytes.
#include <gtest/gtest.h>

#include "schema/manifest/active_session.hpp"

namespace vq::schema {
namespace {

TEST(ActiveSession, APathOfBytesThatAreNoUtf8IsRefused) {
  ActiveSession a;
  a.session = "ses_1";
  a.spool = std::filesystem::path("/bad\xff");
  EXPECT_EQ(a.serialize_pretty().error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace vq::schema
