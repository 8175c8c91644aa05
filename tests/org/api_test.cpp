#include "org/api.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace vq::org {
namespace {

struct Backend {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  testkit::HttpServer server{[this](const testkit::HttpExchange&) {
    return testkit::HttpReply{status, {{"Content-Type", type}}, body};
  }};
};

TEST(FetchWhoami, AnswersFailuresAndErrors) {
  Backend backend;
  backend.body = R"({"org":"o1"})";
  auto bad = fetch_whoami(backend.server.url(), "vqk_t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string().rfind("whoami answer: missing field `key`", 0), 0u)
      << bad.error().to_string();

  backend.status = 401;
  backend.body = R"({"error":"unauthorized","message":"revoked"})";
  auto refused = fetch_whoami(backend.server.url(), "vqk_t");
  ASSERT_TRUE(refused.ok());
  const auto& f = std::get<session::http::ApiFailure>(*refused);
  EXPECT_EQ(f.status, 401);
  EXPECT_EQ(f.code, std::optional<std::string>("unauthorized"));

  backend.status = 404;
  backend.type = "text/html";
  backend.body = "  <html>" + std::string(400, 'x') + "</html>";
  auto html = fetch_whoami(backend.server.url(), "vqk_t");
  ASSERT_TRUE(html.ok());
  const auto& h = std::get<session::http::ApiFailure>(*html);
  EXPECT_EQ(h.code, std::nullopt);
  EXPECT_EQ(h.message.size(), 300u);
  EXPECT_EQ(h.message.rfind("<html>", 0), 0u);

  std::string gone;
  {
    Backend away;
    gone = away.server.url();
  }
  auto down = fetch_whoami(gone, "vqk_t");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "could not reach " + gone + "/public/v1/whoami");
}

TEST(BearerHeader, RefusesControlCharactersAndCleartextToOtherMachines) {
  EXPECT_TRUE(bearer_header("https://api.example/x", "vqk_t").ok());
  EXPECT_TRUE(bearer_header("http://127.0.0.1:9/x", "vqk_t").ok());
  EXPECT_FALSE(bearer_header("http://api.example/x", "vqk_t").ok());
  for (const std::string& bad :
       std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\x7f", "a\xc2\x85"}) {
    auto h = bearer_header("https://api.example/x", bad);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().to_string().find(bad), std::string::npos);
  }
}

TEST(ApiFailure, ReadsEachMemberOfAnErrorBodyOnItsOwn) {
  auto both = api_failure(403, R"({"error":"insufficient_scope","message":"needs jobs:read"})");
  EXPECT_EQ(both.code, std::optional<std::string>("insufficient_scope"));
  EXPECT_EQ(both.message, "needs jobs:read");
  auto code = api_failure(404, R"({"error":"not_found"})");
  EXPECT_EQ(code.code, std::optional<std::string>("not_found"));
  EXPECT_EQ(code.message, "not_found");
  auto message = api_failure(418, R"({"message":"teapot","error":7})");
  EXPECT_EQ(message.code, std::nullopt);
  EXPECT_EQ(message.message, "teapot");
  auto text = api_failure(502, " bad gateway ");
  EXPECT_EQ(text.code, std::nullopt);
  EXPECT_EQ(text.message, "bad gateway");
  EXPECT_EQ(text.status, 502);
}

}  // namespace
}  // namespace vq::org
