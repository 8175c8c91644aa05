// The advice a failed invite open or claim gives, by backend code and status.
#include "session/claim_messages.hpp"

#include <gtest/gtest.h>

#include "session/api.hpp"
#include "session/http.hpp"
#include "support/env.hpp"

namespace vq::session::resolve {
namespace {

const std::string kUsed =
    "This invite has already been used to start a session. If that was you on another computer, "
    "continue there; otherwise ask the company that invited you for a new link.";
const std::string kBrowser =
    "This session starts in the browser: open the invite link from your email.";
const std::string kExpired =
    "This invite link has expired or was withdrawn. Ask the company that invited you for a new "
    "one.";
const std::string kEarlyUnknown =
    "Your interview isn't open yet. Run the same command again closer to its start time.";
const std::string kNotFound =
    "This invite wasn't found. Check that you copied the whole command from your invite (it ends "
    "with the part after `#`), or ask the company that invited you for a new link.";
const std::string kTooMany = "Too many attempts. Wait a minute, then run the same command again.";
const std::string kBusy =
    "Vantorque couldn't answer just now. Wait a minute, then run the same command again; your "
    "invite still works.";

// Local time two hours ahead of UTC for the test's duration.
class ClaimErrorMessage : public ::testing::Test {
 protected:
  testkit::ScopedEnv tz_{"TZ", "XXX-2"};
};

TEST_F(ClaimErrorMessage, AdviceByCodeAndStatus) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {409, "conflict", "session runs in the browser", kBrowser},
      {409, "conflict", "Browser only", kUsed},  // the test is case-sensitive
      {410, "conflict", "", kExpired},
      {500, "conflict", "", kBusy},
      {400, "conflict", "", std::nullopt},
      {400, "invite_used_cli", "", kUsed},
      {409, "invite_used", "", kUsed},
      {400, "invite_expired", "", kExpired},
      {425, "too_early", "opens at 2030-05-07T09:30:00Z",
       "Your interview isn't open yet. You can start from Tue 7 May at 11:30 (10 minutes before "
       "it begins); run the same command then."},
      {425, "too_early", "opens at 2030-05-07T09:30:00Z.", kEarlyUnknown},
      {410, "too_early", "opens at 2030-05-07T09:30:00Z", kExpired},
      {400, "not_found", "", kNotFound},
      {404, std::nullopt, "", kNotFound},
      {502, std::nullopt, "", kBusy},
      {429, std::nullopt, "", kTooMany},
      {401, std::nullopt, "", std::nullopt},
      {410, "session_closed", "", kExpired},
      {400, "session_closed", "", std::nullopt},
  };
  for (const auto& c : cases) {
    http::ApiFailure failure{c.status, c.code, c.message};
    // The failure is found under any context a caller added.
    Error error = failure.to_error().context("claim");
    EXPECT_EQ(claim_error_message(error), c.text)
        << c.status << " " << c.code.value_or("-") << " " << c.message;
  }
  EXPECT_EQ(claim_error_message(Error("connection refused").context("cannot reach x")),
            std::nullopt);
  EXPECT_EQ(format_local_time(time::parse_rfc3339("2025-03-04T07:30:00Z").value()),
            "Tue 4 Mar at 09:30");
}

TEST(ClaimResponseParse, CopiesTheWorkspaceCredential) {
  const std::string manifest =
      R"({"schema":1,"session":"s","vertical":"v","profile":"local","time_limit":"1h"})";
  const std::string head = R"({"session":"ses_1","credential":"c","manifest":)" + manifest +
                           R"(,"server_time":"2025-01-01T00:00:00Z")";
  auto none = parse_claim_response(head + "}");
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_FALSE(none->workspace);
  auto with = parse_claim_response(
      head +
      R"(,"workspace":{"remote":"r","commit":"c","branch":"b","token":"t","expires_at":"2025-01-01T00:00:00Z"}})");
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->workspace, with->response.workspace);
  auto bad = parse_claim_response("{}");
  EXPECT_EQ(bad.error().to_string(),
            "bad claim response: missing field `session` at line 1 column 2");
}

}  // namespace
}  // namespace vq::session::resolve
