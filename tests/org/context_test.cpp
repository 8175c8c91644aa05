#include "org/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::org {
namespace context_test {
namespace {

using nlohmann::json;

OrgContext context_for(std::string api) {
  OrgContext c;
  c.api = std::move(api);
  c.token = "vqk_secret_token";
  return c;
}

TEST(CallApi, UrlQueryHeadersAndBody) {
  testkit::HttpServer server([](const testkit::HttpExchange&) {
    return testkit::HttpReply{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
  });
  const OrgContext c = context_for(server.url());
  auto answer = call_api(c, "PATCH", "/public/v1/members", {{"limit", "10"}, {"cursor", "a b&c"}},
                         json{{"b", 1}, {"a", "x"}}, std::string("key-1"),
                         {{"vantorque-mcp-tool", "jobs_list"}});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, (json{{"ok", true}}));
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.path, "/public/v1/members");
  EXPECT_EQ(r.query, "limit=10&cursor=a+b%26c");
  EXPECT_EQ(r.body, R"({"a":"x","b":1})");
  EXPECT_EQ(r.header("Authorization"), "Bearer vqk_secret_token");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("idempotency-key"), "key-1");
  EXPECT_EQ(r.header("vantorque-mcp-tool"), "jobs_list");

  ASSERT_TRUE(call_api(c, "GET", "/public/v1/members", {}, std::nullopt, std::nullopt).ok());
  const auto plain = server.requests().at(1);
  EXPECT_EQ(plain.query, "");
  EXPECT_EQ(plain.body, "");
  EXPECT_FALSE(plain.header("idempotency-key"));
}

TEST(CallApi, OutcomesOfEveryKindOfAnswer) {
  struct Case {
    testkit::HttpReply reply;
    bool ok;
    json value;
    OrgError error;
  } cases[] = {
      {{204, {}, ""}, true, nullptr, {}},
      {{200, {}, "  \n\t"}, true, nullptr, {}},
      {{404, {}, R"({"error":"not_found","message":"no job x"})"},
       false,
       {},
       {"not_found", "no job x", 404}},
      {{502, {}, "  <html>" + std::string(300, 'x')},
       false,
       {},
       {"http_502", "<html>" + std::string(294, 'x'), 502}},
      {{302, {}, "moved"}, false, {}, {"http_302", "moved", 302}},
      // Each member of an error body on its own, and a key the backend repeats.
      {{404, {}, R"({"error":"not_found"})"}, false, {}, {"not_found", "not_found", 404}},
      {{418, {}, R"({"message":"teapot"})"}, false, {}, {"http_418", "teapot", 418}},
      {{401, {}, R"({"error":"unauthorized","message":"vqk_secret_token is revoked"})"},
       false,
       {},
       {"unauthorized", "<redacted> is revoked", 401}},
  };
  for (const auto& c : cases) {
    testkit::HttpServer server([&](const testkit::HttpExchange&) { return c.reply; });
    auto answer = call_api(context_for(server.url()), "GET", "/p", {}, std::nullopt, std::nullopt);
    ASSERT_EQ(answer.ok(), c.ok) << c.reply.status;
    if (c.ok) {
      EXPECT_EQ(*answer, c.value);
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  testkit::HttpServer text([](const testkit::HttpExchange&) {
    return testkit::HttpReply{200, {}, "OK"};
  });
  auto bad =
      call_api(context_for(text.url()), "GET", "/p", {{"q", "1"}}, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "bad_response");
  EXPECT_FALSE(bad.error().status);
  EXPECT_EQ(bad.error().message.rfind(text.url("/p: "), 0), 0u) << bad.error().message;
}

TEST(CallApi, NoAnswerIsANetworkFailureWithoutTheToken) {
  auto refused =
      call_api(context_for("http://127.0.0.1:1"), "GET", "/p", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_FALSE(refused.error().status);
  EXPECT_EQ(refused.error().message.rfind("could not reach http://127.0.0.1:1: ", 0), 0u);
  EXPECT_EQ(refused.error().message.find("vqk_secret_token"), std::string::npos);
  // A bearer token never goes over plain http to another machine.
  auto remote =
      call_api(context_for("http://example.invalid"), "GET", "/p", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().code, "network");
}

TEST(CallApi, AnAnswerCutOffOrLargerThanTheCapFails) {
  testkit::HttpServer cut([](const testkit::HttpExchange&) {
    testkit::HttpReply reply;
    reply.body = "{}";
    reply.drop_connection = true;
    return reply;
  });
  auto dropped =
      call_api(context_for(cut.url()), "GET", "/p", {{"q", "1"}}, std::nullopt, std::nullopt);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().code, "network");
  EXPECT_EQ(dropped.error().message.rfind("could not reach " + cut.url() + ": ", 0), 0u)
      << dropped.error().message;

  const std::string big = json{{"data", std::string(3u << 20, 'x')}}.dump();
  testkit::HttpServer large([&](const testkit::HttpExchange&) {
    return testkit::HttpReply{200, {{"Content-Type", "application/json"}}, big};
  });
  auto refused = call_api(context_for(large.url()), "GET", "/p", {}, std::nullopt, std::nullopt, {},
                          std::size_t{2} << 20);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kAnswerTooLarge);
  EXPECT_EQ(refused.error().message,
            "the answer of GET /p is larger than 2 MiB; ask for less (a smaller `limit`)");
  auto taken = call_api(context_for(large.url()), "GET", "/p", {}, std::nullopt, std::nullopt, {},
                        std::size_t{4} << 20);
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_EQ((*taken)["data"].get<std::string>().size(), 3u << 20);
}

TEST(PostWithRetry, OnlyANetworkFailureIsTriedAgainWithTheSameKey) {
  std::atomic<int> calls{0};
  testkit::HttpServer cut([&](const testkit::HttpExchange&) {
    testkit::HttpReply r{200, {{"Content-Type", "application/json"}}, R"({"n":1})"};
    r.drop_connection = calls++ == 0;
    return r;
  });
  auto answer = post_with_retry(context_for(cut.url()), "/public/v1/invites", json::object(), "k");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(*answer, (json{{"n", 1}}));
  ASSERT_EQ(cut.requests().size(), 2u);
  EXPECT_EQ(cut.requests()[0].header("idempotency-key"), "k");
  EXPECT_EQ(cut.requests()[1].header("idempotency-key"), "k");
  EXPECT_EQ(cut.requests()[1].body, "{}");

  testkit::HttpServer failing([](const testkit::HttpExchange&) {
    return testkit::HttpReply{500, {}, "down"};
  });
  auto refused = post_with_retry(context_for(failing.url()), "/x", json::object(), "k");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(failing.requests().size(), 1u);
}

TEST(OpenOrgContext, ConfigFailsFirstThenTheToken) {
  testkit::TempDir dir;
  const auto home = session::DataHome::with_root(dir.path());
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VANTORQUE_KEYRING") return "file";
    return std::nullopt;
  };
  OrgContextOptions options;
  options.api = "http://127.0.0.1:9/";
  // No config.toml and no token: the token's failure.
  auto none = open_org_context(home, options, env);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, "not_logged_in");
  EXPECT_EQ(none.error().message, "not logged in to http://127.0.0.1:9");

  options.token.token = "  vqk_flag  ";
  options.json = true;
  auto flag = open_org_context(home, options, env);
  ASSERT_TRUE(flag.ok()) << flag.error().message;
  EXPECT_EQ(flag->api, "http://127.0.0.1:9");
  EXPECT_EQ(flag->token, "vqk_flag");
  EXPECT_EQ(flag->source.kind, TokenSource::Kind::Flag);
  EXPECT_TRUE(flag->json);

  std::ofstream(session::paths::config_file(home)) << "api = [unclosed\n";
  auto broken = open_org_context(home, options, env);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, "config");
  EXPECT_EQ(broken.error().message.rfind("parse ", 0), 0u) << broken.error().message;
  EXPECT_FALSE(broken.error().status);
}

}  // namespace
}  // namespace context_test
}  // namespace vq::org
