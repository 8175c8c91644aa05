// `record` through the built executable against the fake backend: the link of a session recorded
// online, the choice of session without a current one, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "binary.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "support/backend_double.hpp"
#include "support/temp_dir.hpp"

namespace vq::e2e {
namespace record_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RecordE2E : public ::testing::Test {
 protected:
  RecordE2E() {
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", tmp_.path().string()},
            {"VANTORQUE_HOME", data().string()},
            {"NO_COLOR", "1"}};
  }

  fs::path data() const { return tmp_.path() / "data"; }
  session::DataHome home() const { return session::DataHome::with_root(data()); }

  Ran run(std::vector<std::string> words) {
    words.insert(words.begin(), vantorque_binary().string());
    return run_program(words, env_);
  }

  // A session the backend claimed, recorded here online with its credential, created `age_secs`
  // ago.
  std::string online_session(schema::Profile profile = schema::Profile::Local,
                             std::int64_t age_secs = 0, bool current = false) {
    testkit::Invite invite = backend_.create_invite({.manifest = json::object()});
    const std::string credential = "cred_" + invite.session;
    backend_.update_session(invite.session, [&](testkit::BackendSession& s) {
      s.credential = credential;
      s.state = "finished";
    });
    session::SessionRecord r = session::SessionRecord::create(invite.session, {}, "vantorque");
    r.manifest.profile = profile;
    r.offline = false;
    r.api = backend_.url();
    r.credential = credential;
    r.created_at = time::add(time::now_utc(), std::chrono::seconds(-age_secs));
    save(r, current);
    return invite.session;
  }
  void save(const session::SessionRecord& r, bool current) {
    fs::create_directories(session::paths::session_dir(home(), r.session));
    ASSERT_TRUE(r.save(session::paths::state_file(home(), r.session)).ok());
    if (current) {
      ASSERT_TRUE(session::paths::set_current(home(), r.session).ok());
    }
  }

  testkit::TempDir tmp_;
  testkit::BackendDouble backend_;
  std::map<std::string, std::string> env_;
};

TEST_F(RecordE2E, PrintsTheLinkOfTheCurrentSessionAsTextAndJson) {
  const std::string id = online_session(schema::Profile::Local, 0, true);
  Ran text = run({"record"});
  ASSERT_EQ(text.code, 0) << text.err;
  const std::string url = backend_.url("/record/" + id);
  EXPECT_NE(text.out.find("Your record and scorecard: " + url + "\n"), std::string::npos)
      << text.out;
  const std::string until = "The link works until ";
  const auto at = text.out.find(until);
  ASSERT_NE(at, std::string::npos) << text.out;
  // A date a week ahead in UTC, then the fixed wording.
  EXPECT_EQ(text.out.substr(at + until.size() + 10),
            " and replaces any earlier one. Keep it private: it opens your record.\n");
  const auto requests = backend_.requests(testkit::BackendDouble::kRecordLink);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer cred_" + id);

  Ran as_json = run({"record", "--json"});
  ASSERT_EQ(as_json.code, 0) << as_json.err;
  const json doc = json::parse(as_json.out);
  ASSERT_EQ(doc.size(), 3u) << as_json.out;
  EXPECT_EQ(doc["session"], id);
  EXPECT_EQ(doc["url"], url);
  EXPECT_TRUE(time::parse_rfc3339(doc["expires_at"].get<std::string>()).ok());
  EXPECT_EQ(text.out.find("cred_"), std::string::npos);
}

TEST_F(RecordE2E, WithoutACurrentSessionTakesTheNewestOnlineOne) {
  online_session(schema::Profile::Local, 600);
  const std::string newest = online_session(schema::Profile::Local, 60);
  online_session(schema::Profile::Vm, 0);  // newer, but a cloud sandbox
  session::SessionRecord offline = session::SessionRecord::create("ses_offline1", {}, "vantorque");
  save(offline, false);  // newest of all, but offline
  Ran r = run({"record", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["session"], newest);
}

TEST_F(RecordE2E, Refusals) {
  Ran none = run({"record"});
  EXPECT_EQ(none.code, 4) << none.err;
  EXPECT_NE(none.err.find("no active session"), std::string::npos) << none.err;

  session::SessionRecord offline = session::SessionRecord::create("ses_offline1", {}, "vantorque");
  save(offline, true);
  Ran r = run({"record"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("session ses_offline1 was recorded offline; it has no record on the web"),
            std::string::npos)
      << r.err;

  online_session(schema::Profile::Vm, 0, true);
  r = run({"record"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("this is a cloud sandbox session: your record is in the browser where you "
                       "agreed to it"),
            std::string::npos)
      << r.err;

  session::SessionRecord unclaimed = session::SessionRecord::create("ses_unclaimed", {}, "x");
  unclaimed.offline = false;
  unclaimed.api = backend_.url();
  save(unclaimed, true);
  r = run({"record"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("session ses_unclaimed has no backend credential on this machine; it was "
                       "never fully claimed"),
            std::string::npos)
      << r.err;

  const std::string id = online_session(schema::Profile::Local, 0, true);
  backend_.script(testkit::BackendDouble::kRecordLink,
                  testkit::Answer::error(403, "forbidden", "the record is closed"));
  r = run({"record", "--session", id});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("could not get a link to your record: the record is closed (forbidden, "
                       "HTTP 403)"),
            std::string::npos)
      << r.err;

  r = run({"record", "--session", "ses_nothere"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("no session ses_nothere on this machine"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace record_e2e_test
}  // namespace vq::e2e
