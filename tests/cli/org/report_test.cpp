#include "cli/org/report.hpp"

#include <gtest/gtest.h>

namespace vq::cli::org {
namespace {

using ::vq::org::OrgError;

TEST(OrgExitCode, ByCodeThenStatus) {
  struct Case {
    OrgError e;
    int code;
  };
  for (const Case& c : {
           Case{OrgError::make("usage", "--limit must be 1 to 100"), 2},
           Case{OrgError{"bad", "m", 400}, 2},
           Case{OrgError{"bad", "m", 422}, 2},
           Case{OrgError::make("not_logged_in", "m"), 3},
           Case{OrgError{"unauthorized", "m", 401}, 3},
           Case{OrgError{"insufficient_scope", "m", 403}, 3},
           Case{OrgError{"http_404", "m", 404}, 4},
           Case{OrgError{"conflict", "m", 409}, 5},
           Case{OrgError{"http_429", "m", 429}, 5},
           Case{OrgError{"http_402", "m", 402}, 5},
           Case{OrgError::make("network", "m"), 5},
       }) {
    EXPECT_EQ(org_exit_code(c.e), c.code) << c.e.code;
  }
}

}  // namespace
}  // namespace vq::cli::org
