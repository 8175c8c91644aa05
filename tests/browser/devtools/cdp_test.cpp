#include "browser/devtools/cdp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "browser/fake_browser.hpp"

namespace vq::browser {
namespace {

using json::Value;
using testing::FakeBrowser;
using namespace std::chrono_literals;

std::string nul_terminated(std::string_view text) {
  return std::string(text) + std::string(1, '\0');
}

// A call made on another thread, so the test can play the browser meanwhile.
std::future<CdpReply> call_async(const CdpClient& client, std::string method,
                                 Value params = Value::object()) {
  return std::async(std::launch::async, [client, method, params]() mutable {
    return client.call(method, std::move(params));
  });
}

std::string error_text(const CdpReply& reply) {
  return reply.ok() ? "(success)" : reply.error().to_string();
}

TEST(CdpClient, CommandsCarryRisingIdsWhicheverCopySendsThemAndOneNul) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  CdpClient copy = client;
  auto first = client.send_command("Browser.getVersion", Value::object(), std::nullopt);
  auto second = copy.send_command("Page.enable", Value{{"b", 1}, {"a", Value{{"z", 1}, {"y", 2}}}},
                                  std::string());
  auto third = client.send_command("Runtime.enable", Value::object(), std::string("S1"));
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(browser.next_raw(),
            nul_terminated(R"({"id":1,"method":"Browser.getVersion","params":{}})"));
  EXPECT_EQ(
      browser.next_raw(),
      nul_terminated(
          R"({"id":2,"method":"Page.enable","params":{"a":{"y":2,"z":1},"b":1},"sessionId":""})"));
  EXPECT_EQ(browser.next_raw(),
            nul_terminated(R"({"id":3,"method":"Runtime.enable","params":{},"sessionId":"S1"})"));
}

TEST(CdpClient, RepliesReachTheirOwnCallersWhateverTheOrderAndTheReads) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  auto a = call_async(client, "A.a");
  ASSERT_TRUE(browser.next_command());
  auto b = call_async(client, "B.b");
  ASSERT_TRUE(browser.next_command());
  // B's reply first and cut over three writes, then A's with an event in the same write.
  std::string reply_b = nul_terminated(R"({"id":2,"result":{"who":"b"}})");
  browser.send_raw(reply_b.substr(0, 5));
  std::this_thread::sleep_for(20ms);
  browser.send_raw(reply_b.substr(5, 10));
  browser.send_raw(reply_b.substr(15));
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.get().value(), (Value{{"who", "b"}}));
  browser.send_raw(nul_terminated(R"({"method":"E.one","params":{"n":1}})") +
                   nul_terminated(R"({"id":1,"result":{"who":"a"}})"));
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get().value(), (Value{{"who", "a"}}));
  auto event = events.recv_for(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method, "E.one");
  EXPECT_EQ(event->params, (Value{{"n", 1}}));
}

TEST(CdpClient, ReplyForms) {
  struct Case {
    std::string reply;  // with the id left out
    std::optional<Value> result;
    std::int64_t code = 0;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("result":{"x":1})", Value{{"x", 1}}, 0, ""},
      {R"("other":1)", Value(), 0, ""},
      {R"("error":null)", std::nullopt, 0, ""},
      {R"("error":{"code":-32000,"message":"No target"},"result":{})", std::nullopt, -32000,
       "No target"},
      {R"("error":{"code":9223372036854775808,"message":7})", std::nullopt, 0, ""},
      {R"("error":{"code":1.5,"message":"m"})", std::nullopt, 0, "m"},
      {R"("error":{"code":9223372036854775807})", std::nullopt, INT64_MAX, ""},
  };
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    auto reply = call_async(client, "Do.it");
    ASSERT_TRUE(browser.next_command());
    browser.send_raw(nul_terminated("{\"id\":" + std::to_string(++id) + "," + c.reply + "}"));
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << c.reply;
    CdpReply got = reply.get();
    if (c.result) {
      ASSERT_TRUE(got.ok()) << c.reply << ": " << error_text(got);
      EXPECT_EQ(*got, *c.result) << c.reply;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.reply;
    const CdpError* cdp = got.error().find<CdpError>();
    ASSERT_NE(cdp, nullptr) << c.reply;
    EXPECT_EQ(cdp->method, "Do.it");
    EXPECT_EQ(cdp->code, c.code) << c.reply;
    EXPECT_EQ(cdp->message, c.message) << c.reply;
    EXPECT_EQ(got.error().message(),
              "CDP Do.it failed (" + std::to_string(c.code) + "): " + c.message);
  }
}

TEST(CdpClient, EventsAndIgnoredTextsAndABadMessageDoesNotStopTheStream) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  browser.send_raw(nul_terminated(R"({"id":-1,"method":"Neg.id"})"));     // an event
  browser.send_raw(nul_terminated(R"({"id":7,"method":"Unknown.id"})"));  // no command 7: dropped
  browser.send_raw(std::string(2, '\0'));                                 // an empty message
  browser.send_raw(nul_terminated(R"({"method":"Bad.text","params":{"s":"\ud800"}})"));
  browser.send_raw(nul_terminated("{\"method\":\"Bad.utf8\",\"params\":\"\xff\"}"));
  browser.send_raw(nul_terminated(R"({"method":5})"));
  browser.send_raw(nul_terminated("not json"));
  browser.send_raw(nul_terminated(R"({"method":"S.x","sessionId":5,"params":[1]})"));
  browser.send_raw(nul_terminated(R"({"method":"S.y","sessionId":"AB"})"));
  browser.send_raw(R"({"method":"Cut.off"})");  // never terminated
  browser.close_events();

  std::vector<CdpEvent> got;
  while (auto e = events.recv_for(10s)) got.push_back(std::move(*e));
  EXPECT_TRUE(events.is_closed());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "Neg.id");
  EXPECT_TRUE(got[0].params.is_null());
  // Half a surrogate pair is no bad message: it reads as U+FFFD.
  EXPECT_EQ(got[1].method, "Bad.text");
  EXPECT_EQ(got[1].params, (Value{{"s", "\xef\xbf\xbd"}}));
  EXPECT_EQ(got[2].method, "S.x");
  EXPECT_EQ(got[2].session_id, std::nullopt);
  EXPECT_EQ(got[2].params, Value::array({1}));
  EXPECT_EQ(got[3].session_id, std::optional<std::string>("AB"));
}

TEST(CdpClient, EndOfInputFailsWaitingCallsByMethodAndLaterCallsAtOnce) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  auto a = call_async(client, "First.call");
  auto b = call_async(client, "Second.call");
  ASSERT_TRUE(browser.next_command());
  ASSERT_TRUE(browser.next_command());
  browser.close_events();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_text(a.get()), "CDP pipe closed before reply to First.call");
  EXPECT_EQ(error_text(b.get()), "CDP pipe closed before reply to Second.call");
  EXPECT_FALSE(events.recv_for(10s));
  EXPECT_EQ(error_text(client.call("Late.call", Value::object())), "CDP pipe closed");
  // The refused command used up its id.
  EXPECT_EQ(error_text(client.call("Later.call", Value::object())), "CDP pipe closed");
}

TEST(CdpClient, AFailedWriteFailsTheWaitingCallsWhileEventsGoOn) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  auto waiting = call_async(client, "Sent.before");
  ASSERT_TRUE(browser.next_command());
  browser.close_commands();
  // Some write fails once the browser stops reading; from then on every call fails, and the
  // one that was waiting does too instead of hanging while the browser lives.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = call_async(client, "Probe.call");
    if (f.wait_for(100ms) != std::future_status::ready) continue;
    last = error_text(f.get());
    if (last == "CDP pipe closed") break;
  }
  EXPECT_EQ(last, "CDP pipe closed");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_text(waiting.get()), "CDP pipe closed");
  browser.send_raw(nul_terminated(R"({"method":"Still.here"})"));
  auto event = events.recv_for(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method, "Still.here");
}

TEST(CdpClient, ACallerThatStopsWaitingAndAGoneEventReceiverDisturbNothing) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  {
    auto abandoned = client.send_command("Gone.call", Value::object(), std::nullopt);
    ASSERT_TRUE(abandoned.ok());
  }
  events = sync::Receiver<CdpEvent>();
  auto kept = call_async(client, "Kept.call");
  ASSERT_TRUE(browser.next_command());
  ASSERT_TRUE(browser.next_command());
  browser.send_raw(nul_terminated(R"({"method":"Nobody.listens"})"));
  browser.reply(1, Value{{"late", true}});
  browser.reply(2, Value{{"kept", true}});
  ASSERT_EQ(kept.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(kept.get().value(), (Value{{"kept", true}}));
}

// A command whose reply goes to a handler: the handler takes the reply when it comes, or the
// pipe's end for one the browser kept back; nothing waits for either.
TEST(CdpClient, AReplyHandlerTakesItsReplyOrThePipesEnd) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  auto [tx, rx] = sync::make_channel<std::string>();
  auto handler = [tx = tx](CdpReply r) {
    tx.send(r.ok() ? json::to_compact(*r) : r.error().to_string());
  };
  ASSERT_TRUE(client.send_command("Answered.call", Value::object(), std::nullopt, handler).ok());
  ASSERT_TRUE(client.send_command("Kept.back", Value::object(), std::nullopt, handler).ok());
  ASSERT_TRUE(browser.next_command());
  ASSERT_TRUE(browser.next_command());
  browser.reply(1, Value{{"n", 1}});
  EXPECT_EQ(rx.recv_for(10s), std::optional<std::string>(R"({"n":1})"));
  browser.close_events();
  EXPECT_EQ(rx.recv_for(10s),
            std::optional<std::string>("CDP pipe closed before reply to Kept.back"));
  // A command the closed client refuses never reaches its handler.
  auto late = client.send_command("Late.call", Value::object(), std::nullopt, handler);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "CDP pipe closed");
  EXPECT_FALSE(rx.recv_for(200ms));
}

TEST(CdpSplit, NulsEndMessagesAndTheRestWaits) {
  std::string acc;
  EXPECT_EQ(cdp::split_messages(acc, std::string_view("ab\0c", 4)), std::vector<std::string>{"ab"});
  EXPECT_EQ(acc, "c");
  EXPECT_EQ(cdp::split_messages(acc, std::string_view("d\0\0e", 4)),
            (std::vector<std::string>{"cd", ""}));
  EXPECT_EQ(acc, "e");
  EXPECT_TRUE(cdp::split_messages(acc, "fg").empty());
  EXPECT_EQ(acc, "efg");
}

}  // namespace
}  // namespace vq::browser
