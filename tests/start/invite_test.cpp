// When the consent given before the claim still covers the claimed session.
#include "start/invite.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "session/http.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/backend_double.hpp"
#include "support/temp_dir.hpp"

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

// Shows nothing; enough for the claim.
class QuietScreen final : public Screen {
  class Quiet final : public Progress {
    void finish(Outcome, std::string) override {}
  };

 public:
  std::unique_ptr<Progress> begin(std::string) override { return std::make_unique<Quiet>(); }
  void line(std::string_view) override {}
  void bullet(std::string_view) override {}
  void warning(std::string_view) override {}
  void offline_session(std::string_view, const std::filesystem::path&) override {}
  void detail(std::string_view) override {}
  void observers(const session::SessionRecord&) override {}
  bool agree(std::string_view, const std::optional<std::string>&,
             const std::vector<arm::ToolProbe>&) override {
    return true;
  }
};

// A claim answered with a session that already has a folder here fails saying so, and the
// folder made for the claim's key is gone.
TEST(ClaimInvite, ASessionWithAFolderHereIsRefusedWithItsReason) {
  testkit::BackendDouble backend;
  const testkit::Invite invite = backend.create_invite({.manifest = {{"schema", 1},
                                                                     {"session", "x"},
                                                                     {"vertical", "coding"},
                                                                     {"profile", "local"},
                                                                     {"time_limit", "45m"}},
                                                        .session_id = "ses_here1"});
  testkit::TempDir dir;
  const session::DataHome home{dir.path() / "user", dir.path() / "home"};
  const std::filesystem::path existing = session::paths::session_dir(home, invite.session);
  std::filesystem::create_directories(existing);
  std::ofstream(existing / "kept.txt") << "earlier\n";
  QuietScreen screen;
  auto claimed = claim_invite(home, dir.path() / "vantorque", screen, backend.url(), std::nullopt,
                              invite.token, false);
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(claimed.error().to_string(),
            "session ses_here1 already has a folder on this computer, " + existing.string() +
                "; `vantorque start ses_here1` resumes it");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(session::paths::sessions_dir(home)))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ses_here1"});
  EXPECT_TRUE(std::filesystem::exists(existing / "kept.txt"));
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
