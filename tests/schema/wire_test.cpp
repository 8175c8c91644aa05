#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json_record.hpp"
#include "schema/wire/api.hpp"
#include "schema/wire/requests.hpp"

namespace vq::schema {
namespace {

const std::string kWireManifest =
    R"({"schema":1,"session":"ses_1","vertical":"coding","profile":"local","time_limit":"1h"})";
const std::string kCredential =
    R"({"remote":"https://git/x","commit":"abc","branch":"main","token":"SECRET-TOKEN",)"
    R"("expires_at":"2025-03-26T10:00:00Z"})";

std::string claim(std::string extra) {
  return R"({"session":"ses_1","credential":"SESSION-SECRET","manifest":)" + kWireManifest +
         R"(,"server_time":"2025-03-26 10:00:00+02:00")" + extra + "}";
}

template <class T>
std::string message_of(std::string_view text) {
  auto r = json::read_json<T>(text);
  if (r.ok()) {
    ADD_FAILURE() << "read: " << text;
    return {};
  }
  std::string e = r.error().message();
  return e.substr(0, e.rfind(" at line "));
}

TEST(ClaimResponse, Reads) {
  auto c = ClaimResponse::from_json(claim(R"(,"future_key":{"x":[1]})"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->session, "ses_1");
  EXPECT_EQ(c->credential, "SESSION-SECRET");
  EXPECT_EQ(c->manifest.session, "ses_1");
  EXPECT_EQ(time::format_rfc3339(c->server_time), "2025-03-26T08:00:00Z");
  EXPECT_FALSE(c->workspace);
  EXPECT_FALSE(c->live);
  EXPECT_FALSE(c->disclosure);

  auto nulls = ClaimResponse::from_json(claim(R"(,"workspace":null,"disclosure":null)"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls, *c);

  auto full = ClaimResponse::from_json(
      claim(R"(,"workspace":)" + kCredential +
            R"(,"live":true,"disclosure":{"org":"Acme","dimensions":5,"retention_days":90,)"
            R"("max_retention_days":365,"practice":true,"privacy_url":"https://p"}  )") +
      "\n\n");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_TRUE(full->live);
  EXPECT_EQ(full->workspace->token, "SECRET-TOKEN");
  EXPECT_EQ(full->disclosure, (Disclosure{"Acme", 5, 90, 365, true, std::string("https://p")}));

  auto array = ClaimResponse::from_json(R"(["ses_1","cred",)" + kWireManifest +
                                        R"(,"2025-03-26T08:00:00.250Z"])");
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(array->server_time.nanos, 250000000u);
}

TEST(ClaimResponse, Messages) {
  const std::pair<std::string, std::string> cases[] = {
      {claim(R"(,"live":null)"), "invalid type: null, expected a boolean"},
      {claim(R"(,"session":"again")"), "duplicate field `session`"},
      {R"({"manifest":)" + kWireManifest + "}", "missing field `session`"},
      {R"(["s","c",)" + kWireManifest + "]",
       "invalid length 3, expected struct ClaimResponse with 7 elements"},
      {R"({"session":"s","credential":"c","manifest":{"schema":1}})", "missing field `session`"},
      {R"({"session":"s","credential":"c","server_time":"x"})",
       "input contains invalid characters"},
      {R"({"session":"s","server_time":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"session":"s","server_time":"2025-03-26"})", "premature end of input"},
      {R"({"session":"s","credential":"c","manifest":null})",
       "invalid type: null, expected struct Manifest"},
      {R"({"workspace":{"remote":"r"}})", "missing field `commit`"},
      {R"({"disclosure":{"dimensions":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"disclosure":{"dimensions":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"disclosure":{"dimensions":3.0}})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"disclosure":{"dimensions":1,"retention_days":1,"max_retention_days":1,"practice":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"disclosure":[]})", "invalid length 1, expected struct Disclosure with 6 elements"},
      {R"({"disclosure":["org"]})", "invalid length 1, expected struct Disclosure with 6 elements"},
      {R"({"disclosure":nul})", "expected ident"},
      {R"({"disclosure":nu)", "EOF while parsing a value"},
      {"[]", "invalid length 0, expected struct ClaimResponse with 7 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct ClaimResponse"},
      {claim("") + " {}", "trailing characters"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(message_of<ClaimResponse>(text), message) << text;
  // A fault inside the manifest is a fault of the claim answer, positioned in it.
  auto r = ClaimResponse::from_json(
      "{\"session\":\"s\",\n\"manifest\":{\"schema\":1,\"profile\":\"Local\"}}");
  EXPECT_EQ(
      r.error().message(),
      "unknown variant `Local`, expected one of `local`, `vm`, `browser` at line 2 column 40");
}

TEST(WireRecords, SecretsStayOutOfMessages) {
  // Reading errors never repeat a string that was accepted, such as a token.
  const std::string bad[] = {
      R"({"remote":"r","commit":"c","branch":"b","token":"SECRET-TOKEN","expires_at":"soon"})",
      R"({"remote":"r","commit":"c","branch":"b","token":"SECRET-TOKEN","token":"SECRET-TOKEN"})",
      R"({"remote":"r","commit":"c","branch":"b","token":"SECRET-TOKEN"})",
  };
  for (const std::string& text : bad) {
    auto r = WorkspaceCredential::from_json(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().find("SECRET"), std::string::npos) << r.error().to_string();
  }
  auto ok = WorkspaceCredential::from_json(kCredential);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(json::to_json(WorkspaceCredential::json_record(), *ok), kCredential);
  EXPECT_EQ(message_of<WorkspaceCredential>("[\"r\",\"c\",\"b\",\"t\"]"),
            "invalid length 4, expected struct WorkspaceCredential with 5 elements");
}

TEST(WireRecords, ApiErrorAndSmallRecords) {
  EXPECT_EQ(*ApiError::from_json("{\"error\":\"expired\",\"message\":\"Gone\"}\n  \r\n"),
            (ApiError{"expired", "Gone"}));
  EXPECT_EQ(message_of<ApiError>(R"({"error":"x"})"), "missing field `message`");
  EXPECT_EQ(message_of<ApiError>(R"({"error":"x","message":"m"} {})"), "trailing characters");
  EXPECT_EQ(message_of<ApiError>(R"(["x"])"),
            "invalid length 1, expected struct ApiError with 2 elements");

  auto brand = json::read_json<CandidateBrand>("{}");
  ASSERT_TRUE(brand.ok());
  EXPECT_EQ(*brand, CandidateBrand{});
  EXPECT_TRUE(brand->show_name);
  EXPECT_EQ(json::read_json<CandidateBrand>("[]")->show_name, true);
  auto logo = json::read_json<CandidateBrand>(
      R"({"display_name":"Acme","show_name":false,"logo":{"url":"u","width":1,"height":2}})");
  ASSERT_TRUE(logo.ok());
  EXPECT_EQ(logo->logo, (BrandLogo{"u", 1, 2}));
  EXPECT_EQ(message_of<CandidateBrand>(R"({"show_name":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(message_of<CandidateBrand>(R"({"logo":["u",1]})"),
            "invalid length 2, expected struct BrandLogo with 3 elements");

  auto slot = json::read_json<Slot>(
      R"({"slot_at":"2025-01-01T10:00:00Z","opens_at":"2025-01-01t09:00:00utc"})");
  ASSERT_TRUE(slot.ok()) << slot.error().message();
  EXPECT_EQ(time::format_rfc3339(slot->opens_at), "2025-01-01T09:00:00Z");
  EXPECT_EQ(message_of<Slot>(R"(["2025-01-01T10:00:00Z"])"),
            "invalid length 1, expected struct Slot with 2 elements");
}

TEST(WireRecords, ServerSessionState) {
  auto read = [](std::string text) -> Result<ServerSessionState> {
    ServerSessionState s{};
    auto r = json::read_document(text, json::Input::Text, [&](json::Reader& reader) {
      return server_session_state::deserialize(reader, s);
    });
    if (!r.ok()) return std::move(r).error();
    return s;
  };
  EXPECT_EQ(*read("\"recording\""), ServerSessionState::Active);
  EXPECT_EQ(*read("\"active\""), ServerSessionState::Active);
  EXPECT_EQ(*read("{\"finished\": null}"), ServerSessionState::Finished);
  EXPECT_EQ(*read(" \"expired\" "), ServerSessionState::Expired);
  const std::string unknown =
      "unknown variant `Active`, expected one of `invited`, `claimed`, `active`, `recording`, "
      "`submitted`, `finished`, `expired` at line 1 column 8";
  EXPECT_EQ(read("\"Active\"").error().message(), unknown);
  EXPECT_EQ(read("{}").error().message(), "expected value at line 1 column 2");
  EXPECT_EQ(read("{\"active\":null,\"claimed\":null}").error().message(),
            "expected value at line 1 column 15");
  EXPECT_EQ(read("{\"active\":1}").error().message(),
            "invalid type: integer `1`, expected unit at line 1 column 11");
  EXPECT_EQ(read("{1:null}").error().message(), "key must be a string at line 1 column 2");
  EXPECT_EQ(read("5").error().message(), "expected value at line 1 column 1");
  EXPECT_EQ(server_session_state::variant_from_str("submitted").value(),
            ServerSessionState::Submitted);
  EXPECT_FALSE(server_session_state::variant_from_str("Submitted").ok());
}

// ---- request bodies

template <class T>
std::string body(const T& request) {
  std::string out;
  request.serialize(out);
  return out;
}

TEST(RequestBodies, ExactBytes) {
  EXPECT_EQ(body(InviteOpenRequest{"tok/\u00e9"}), "{\"token\":\"tok/\u00e9\"}");
  EXPECT_EQ(body(ClaimRequest{"t", std::string(64, 'a'), "0.22.0", "linux-x86_64"}),
            "{\"token\":\"t\",\"public_key\":\"" + std::string(64, 'a') +
                "\",\"cli_version\":\"0.22.0\",\"platform\":\"linux-x86_64\"}");
  EXPECT_EQ(body(ReattachRequest{"k", std::nullopt, std::nullopt}),
            R"({"public_key":"k","cli_version":null,"platform":null})");
  EXPECT_EQ(body(ReattachRequest{"k", "0.22.0", "p"}),
            R"({"public_key":"k","cli_version":"0.22.0","platform":"p"})");
  EXPECT_EQ(body(CallLinkRequest{"I agree.\n\"Quoted\"\ttab\x01", "d"}),
            R"({"consent_text":"I agree.\n\"Quoted\"\ttab\u0001","consent_digest":"d"})");
  EXPECT_EQ(body(PresignRequest{18446744073709551615u}), R"({"bytes":18446744073709551615})");
  EXPECT_EQ(body(FinishRequest{7, "h", "s", "time_limit"}),
            R"({"last_seq":7,"chain_head":"h","signature":"s","reason":"time_limit"})");

  HeartbeatRequest hb;
  hb.chain_head = std::string(64, '0');
  hb.signature = "sig";
  hb.sent_at = time::Instant{1742976000, 0};
  EXPECT_EQ(body(hb), "{\"last_seq\":0,\"chain_head\":\"" + std::string(64, '0') +
                          "\",\"signature\":\"sig\",\"observers\":[],\"sent_at\":"
                          "\"2025-03-26T08:00:00Z\"}");
  hb.last_seq = 12;
  hb.observers = {{"shell", HealthStatus::Ok, std::nullopt},
                  {"browser", HealthStatus::Degraded, "no tab"}};
  hb.sent_at.nanos = 250000000;
  std::string text = body(hb);
  EXPECT_TRUE(text.starts_with("{\"last_seq\":12,\"chain_head\":")) << text;
  EXPECT_NE(text.find(R"("observers":[{"observer":"shell","status":"ok","detail":null},)"
                      R"({"observer":"browser","status":"degraded","detail":"no tab"}],)"
                      R"("sent_at":"2025-03-26T08:00:00.250Z"})"),
            std::string::npos)
      << text;
  hb.sent_at.nanos = 250001000;
  EXPECT_NE(body(hb).find("08:00:00.250001Z"), std::string::npos);

  // serialize appends to the buffer.
  std::string buf = "x";
  PresignRequest{1}.serialize(buf);
  EXPECT_EQ(buf, "x{\"bytes\":1}");
}

}  // namespace
}  // namespace vq::schema
