#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "session/resolve.hpp"
#include "support/temp_dir.hpp"

namespace vq::session::resolve {
namespace {

using Invite = SessionRef::Invite;
using ManifestFile = SessionRef::ManifestFile;

struct RefCase {
  RefCase(std::string a, SessionRef e) : argument(std::move(a)), expected(std::move(e)) {}
  RefCase(std::string a, std::nullopt_t, std::string e)
      : argument(std::move(a)), error(std::move(e)) {}
  std::string argument;
  std::optional<SessionRef> expected;  // none: the error below
  std::string error;
};

TEST(ParseSessionRef, TellsEveryFormApart) {
  const RefCase cases[] = {
      {"  https://host/start/ses_9#tok \n", SessionRef{Invite{"tok", "ses_9", "https://host"}}},
      {"HTTPS://Host/prefix/start/ses_9?x=1#tok",
       SessionRef{Invite{"tok", "ses_9", "HTTPS://Host/prefix"}}},
      {"https://host/invite/abc#tok", SessionRef{Invite{"tok", "abc", "https://host"}}},
      {"https://host#tok", SessionRef{Invite{"tok", std::nullopt, "https://host"}}},
      {"https://host/start/ses_1/#t", SessionRef{Invite{"t", "ses_1", "https://host"}}},
      {"https://h/start/a/b#t#u", SessionRef{Invite{"t#u", "a/b", "https://h"}}},
      {"http://127.0.0.1:9/x/#t", SessionRef{Invite{"t", std::nullopt, "http://127.0.0.1:9"}}},
      // The link's origin and path as the transfer reads them: a "?" ends the authority, and a
      // link it would not send is no invite.
      {"https://h?x/start/ses_1#t", SessionRef{Invite{"t", std::nullopt, "https://h"}}},
      {"https://h:1/a?#t", SessionRef{Invite{"t", "a", "https://h:1"}}},
      {"https://ho st/start/ses_1#t", std::nullopt,
       "https://ho st/start/ses_1#t is neither an invite nor a manifest file"},
      {"https://host/start/ses_1#", std::nullopt, "https://host/start/ses_1# has no #token part"},
      {"https://host/start/ses_1", std::nullopt, "https://host/start/ses_1 has no #token part"},
      {"ses_abc#tok", SessionRef{Invite{"tok", "ses_abc", std::nullopt}}},
      {"#tok", std::nullopt, "expected <session>#<token>, got #tok"},
      {"ses_abc#", std::nullopt, "expected <session>#<token>, got ses_abc#"},
      {"Manifest.TOML", SessionRef{ManifestFile{"Manifest.TOML"}}},
      {"tok_only", SessionRef{Invite{"tok_only", std::nullopt, std::nullopt}}},
      {"ses_", SessionRef{Invite{"ses_", std::nullopt, std::nullopt}}},
      {"ses_x.y", SessionRef{Invite{"ses_x.y", std::nullopt, std::nullopt}}},
      {"two words", std::nullopt, "two words is neither an invite nor a manifest file"},
      {"a/b", std::nullopt, "a/b is neither an invite nor a manifest file"},
      {"a\\b", std::nullopt, "a\\b is neither an invite nor a manifest file"},
      {" \t ", std::nullopt, "empty session reference"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.argument);
    auto parsed = parse_session_ref(c.argument);
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().to_string(), c.error);
    }
  }
}

TEST(ParseSessionRef, AnExistingPathIsAManifestFile) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "manifest").string();
  { std::ofstream(path) << "x"; }
  auto parsed = parse_session_ref(path);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, SessionRef{ManifestFile{path}});
}

TEST(SessionRefTexts, IdsPathsAndTheResumeHint) {
  EXPECT_TRUE(is_session_id("ses_local_0123456789ab"));
  EXPECT_TRUE(is_session_id("ses_A-b_9"));
  for (const char* not_id : {"ses_", "ses_x.y", "Ses_abc", "ses_a b", "ses_\xc3\xa9"}) {
    EXPECT_FALSE(is_session_id(not_id)) << not_id;
  }
  EXPECT_EQ(api_path("/v1/sessions/{id}/wait", "ses_1"), "/v1/sessions/ses_1/wait");
  EXPECT_EQ(api_path("/v1/{id}/{id}", "a"), "/v1/a/a");
  EXPECT_EQ(api_path("/v1/sessions/claim", "ses_1"), "/v1/sessions/claim");
  EXPECT_EQ(start_command("ses_1"), "vantorque start ses_1");
}

}  // namespace
}  // namespace vq::session::resolve
