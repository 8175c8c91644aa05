// The session API answers read from body bytes: field rules, array forms, defaults and the
// reader's messages.
#include "schema/wire/answers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vq::schema {
namespace {

const std::string kManifest =
    R"({"schema":1,"session":"ses_other","vertical":"coding","profile":"local","time_limit":"1h"})";
const std::string kConsent = R"({"text":"T","observers":["shell"],"content":"full","digest":"d"})";

std::string landing(const std::string& extra = "") {
  return R"({"session":"ses_1","org":"Acme","assessment":"a","assessment_name":"A",)"
         R"("profile":"local","state":"invited","time_limit_secs":3600,)"
         R"("expires_at":"2025-03-01T11:30:00+02:00","consent":)" +
         kConsent + extra + "}";
}

// The message of a failed read, without its position.
template <class T>
std::string failure(const std::string& body) {
  auto r = T::from_json(body);
  if (r.ok()) return "(read)";
  const std::string m = r.error().message();
  return m.substr(0, m.rfind(" at line "));
}

TEST(SessionAnswers, InviteLanding) {
  auto only_required = InviteLanding::from_json(landing(R"(,"extra":{"a":[1,{"b":2}]},"n":5)"));
  ASSERT_TRUE(only_required.ok()) << only_required.error().message();
  EXPECT_EQ(time::format_rfc3339(only_required->expires_at), "2025-03-01T09:30:00Z");
  EXPECT_FALSE(only_required->brief || only_required->start_command || only_required->opened_at ||
               only_required->brand || only_required->schedule || only_required->workspace_dir);
  EXPECT_FALSE(only_required->practice);
  EXPECT_FALSE(only_required->consent.call);

  auto full = InviteLanding::from_json(landing(
      R"(,"brief":"B","start_command":null,"opened_at":"2025-03-01T09:00:00Z","practice":true,)"
      R"("brand":{},"schedule":null,"workspace_dir":"w")"));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->brief, "B");
  EXPECT_TRUE(full->practice);
  ASSERT_TRUE(full->brand);
  EXPECT_TRUE(full->brand->show_name);

  auto browser = InviteLanding::from_json(
      R"({"session":"s","org":"o","assessment":"a","assessment_name":"n","profile":{"browser":null},)"
      R"("state":"recording","time_limit_secs":0,"expires_at":"2025-03-01T09:30:00Z","consent":)" +
      kConsent + "}");
  ASSERT_TRUE(browser.ok()) << browser.error().message();
  EXPECT_EQ(browser->profile, Profile::Browser);
  EXPECT_EQ(browser->state, ServerSessionState::Active);

  const std::string head = R"("s","o","a","n","local","invited",0,"2025-03-01T09:30:00Z",)";
  auto eleven = InviteLanding::from_json("[" + head + "null," + kConsent + ",null]");
  ASSERT_TRUE(eleven.ok()) << eleven.error().message();
  EXPECT_FALSE(eleven->practice);

  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {landing(R"(,"practice":null)"), "invalid type: null, expected a boolean"},
      {landing(R"(,"session":"ses_1")"), "duplicate field `session`"},
      {R"({"session":"s","assessment":"a"})", "missing field `org`"},
      {"[" + head + "null," + kConsent + "]",
       "invalid length 10, expected struct InviteLanding with 16 elements"},
      {"[" + head + "null," + kConsent + ",null,null,false,null,null,null,1]",
       "trailing characters"},
      {landing().replace(landing().find("3600"), 4, "60.5"),
       "invalid type: floating point `60.5`, expected u64"},
      {landing().replace(landing().find("3600"), 4, "-1"),
       "invalid value: integer `-1`, expected u64"},
      {landing().replace(landing().find("\"invited\""), 9, "\"paused\""),
       "unknown variant `paused`, expected one of `invited`, `claimed`, `active`, `recording`, "
       "`submitted`, `finished`, `expired`"},
      {landing(R"(,"schedule":{"slot_at":"2025-01-01T10:00:00Z"})"), "missing field `opens_at`"},
      {landing().replace(landing().find("\"2025-03-01T11:30:00+02:00\""), 27, "5"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"\"text\"", "invalid type: string \"text\", expected struct InviteLanding"},
      // Bytes that are not UTF-8 never become text of a record.
      {landing(",\"brief\":\"\xff\""), "invalid unicode code point"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<InviteLanding>(c.body), c.message) << c.body;
}

TEST(SessionAnswers, WaitCallLinkLobbyAndRecordLink) {
  auto no_lobby = SessionWait::from_json(R"({"state":"claimed"})");
  auto null_lobby = SessionWait::from_json(R"({"state":"claimed","lobby":null} )");
  ASSERT_TRUE(no_lobby.ok() && null_lobby.ok());
  EXPECT_EQ(*no_lobby, *null_lobby);
  EXPECT_FALSE(no_lobby->lobby);
  auto lobby = SessionWait::from_json(R"(["claimed",{"ends_at":"2025-01-01T10:00:00+02:00"}])");
  ASSERT_TRUE(lobby.ok());
  EXPECT_EQ(time::format_rfc3339(lobby->lobby->ends_at), "2025-01-01T08:00:00Z");

  auto link = CallLink::from_json(R"(["https://call/x","2025-01-01T10:00:00Z"])");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->url, "https://call/x");
  auto record = RecordLink::from_json(R"(["https://r","2025-01-01T10:00:00Z"])");
  ASSERT_TRUE(record.ok());

  EXPECT_EQ(failure<SessionWait>(R"({"state":"paused"})"),
            "unknown variant `paused`, expected one of `invited`, `claimed`, `active`, "
            "`recording`, `submitted`, `finished`, `expired`");
  EXPECT_EQ(failure<SessionWait>("[]"),
            "invalid length 0, expected struct SessionWait with 2 elements");
  EXPECT_EQ(failure<CallLink>(R"({"url":"a","url":"b"})"), "duplicate field `url`");
  EXPECT_EQ(failure<CallLink>(R"({"url":"a","expires_at":"2025-01-01T10:00:00Z","lobby":[]})"),
            "invalid length 0, expected struct Lobby with 1 element");
  EXPECT_EQ(failure<RecordLink>(R"({"url":"a"})"), "missing field `expires_at`");
  EXPECT_EQ(failure<RecordLink>("\"a\""), "invalid type: string \"a\", expected struct RecordLink");
  EXPECT_EQ(failure<RecordLink>(R"({"url":"a","expires_at":"2025-01-01T10:00:00Z"} x)"),
            "trailing characters");
  EXPECT_EQ(failure<RecordLink>(""), "EOF while parsing a value");
}

TEST(SessionAnswers, ReattachResponseAndConsentTerms) {
  const std::string values =
      R"("ses_1","cred",)" + kManifest + R"(,"2025-01-01T10:00:00Z",2,18446744073709551615,"abc")";
  auto array = ReattachResponse::from_json("[" + values + "]");
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(array->stored_through, 18446744073709551615u);
  EXPECT_EQ(array->manifest.session, "ses_other");
  auto object = ReattachResponse::from_json(
      R"({"session":"ses_1","credential":"cred","manifest":)" + kManifest +
      R"(,"server_time":"2025-01-01T10:00:00Z","epoch":2,"stored_through":18446744073709551615,)"
      R"("chain_head":"abc"})");
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(failure<ReattachResponse>("[" + values.substr(0, values.rfind(',')) + "]"),
            "invalid length 6, expected struct ReattachResponse with 7 elements");
  EXPECT_EQ(
      failure<ReattachResponse>(R"({"session":"s","credential":"c","manifest":)" + kManifest +
                                R"(,"server_time":"2025-01-01T10:00:00Z","stored_through":1})"),
      "missing field `epoch`");
  EXPECT_EQ(failure<ReattachResponse>(R"({"stored_through":-1})"),
            "invalid value: integer `-1`, expected u64");

  auto read_terms = [](const std::string& text) {
    return json::read_json<ConsentTerms>(text, json::Input::Bytes);
  };
  auto four = read_terms(R"(["T",["shell"],"redacted","d"])");
  ASSERT_TRUE(four.ok());
  EXPECT_FALSE(four->call);
  EXPECT_EQ(four->content, ContentLevel::Redacted);
  auto terms =
      read_terms(R"({"text":"T","observers":[],"content":"full","digest":"d","call":null})");
  ASSERT_FALSE(terms.ok());
  EXPECT_EQ(terms.error().message().substr(0, 39), "invalid type: null, expected a boolean ");
  EXPECT_FALSE(read_terms(R"(["T",["shell"],"full"])").ok());

  auto logo = json::read_json<BrandLogo>(R"({"url":"u","width":4294967295,"height":1})");
  ASSERT_TRUE(logo.ok());
  EXPECT_FALSE(json::read_json<BrandLogo>(R"({"url":"u","width":64.0,"height":1})").ok());
  EXPECT_FALSE(json::read_json<BrandLogo>(R"({"url":"u","width":1,"height":-1})").ok());
}

}  // namespace
}  // namespace vq::schema
