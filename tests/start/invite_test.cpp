// When the consent given before the claim still covers the claimed session.
#include "start/invite.hpp"

#include <gtest/gtest.h>

#include "session/http.hpp"
#include "session/record.hpp"

namespace vq::start {
namespace {

session::SessionRecord claimed(std::vector<std::string> observers, schema::ContentLevel content,
                               std::string time_limit) {
  schema::Manifest m;
  m.session = "ses_1";
  m.time_limit = std::move(time_limit);
  m.capture.content = content;
  for (auto& id : observers) m.observer.push_back(schema::ObserverSpec{id, false, {}, {}});
  auto r = session::SessionRecord::create("ses_1", std::move(m), "/bin/vantorque");
  r.offline = false;
  r.api = "https://api.example";
  return r;
}

TEST(WithinAgreed, OnlyWhatWasAgreedOrLess) {
  using schema::ContentLevel;
  AgreedConsent agreed;
  agreed.observers = {"shell", "claude-code"};
  agreed.content = ContentLevel::Redacted;
  agreed.time_limit_secs = 3600;
  agreed.destination = "https://api.example";
  struct Case {
    session::SessionRecord record;
    bool within;
  };
  std::vector<Case> cases = {
      {claimed({"claude-code", "shell"}, ContentLevel::Redacted, "1h"), true},  // any order
      {claimed({"shell"}, ContentLevel::Redacted, "1h"), false},
      {claimed({"claude-code", "shell", "browser"}, ContentLevel::Redacted, "1h"), false},
      {claimed({"claude-code", "shell"}, ContentLevel::Metadata, "30m"), true},  // less
      {claimed({"claude-code", "shell"}, ContentLevel::Full, "1h"), false},
      {claimed({"claude-code", "shell"}, ContentLevel::Redacted, "61m"), false},
      {claimed({"claude-code", "shell"}, ContentLevel::Redacted, ""), false},  // no limit now
      {claimed({"claude-code", "shell"}, ContentLevel::Redacted, "1 hour"), false},
  };
  auto elsewhere = claimed({"claude-code", "shell"}, ContentLevel::Redacted, "1h");
  elsewhere.api = "https://other.example";
  cases.push_back({elsewhere, false});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(within_agreed(agreed, cases[i].record), cases[i].within) << "case " << i;
  }
  // A text that stated no limit agreed to any.
  agreed.time_limit_secs = 0;
  EXPECT_TRUE(
      within_agreed(agreed, claimed({"claude-code", "shell"}, ContentLevel::Redacted, "9h")));
}

TEST(OpenInviteFailed, AdviceOrTheError) {
  const Error used = session::http::ApiFailure{409, "invite_used", "used"}.to_error();
  EXPECT_EQ(open_invite_failed(used, false).substr(0, 39),
            "This invite has already been used to st");
  EXPECT_EQ(open_invite_failed(used, true).substr(open_invite_failed(used, true).find('\n')),
            "\n(used (invite_used, HTTP 409))");
  EXPECT_EQ(open_invite_failed(Error("refused").context("cannot reach https://x"), true),
            "Couldn't open your invite: cannot reach https://x: refused");
}

}  // namespace
}  // namespace vq::start
