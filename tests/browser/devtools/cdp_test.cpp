#include "browser/devtools/cdp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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

// The peak memory of this process in MiB from now on; none where the system cannot tell.
std::optional<double> reset_peak_mib() {
  std::ofstream clear("/proc/self/clear_refs");
  if (!(clear << "5" << std::flush)) return std::nullopt;
  return 0.0;
}
std::optional<double> peak_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return std::nullopt;
}

// A message past the cap (an event of a page logging a huge string, a reply) is read past
// without being held: counted, its call failed with the reason, and the stream goes on.
TEST(CdpClient, AMessagePastTheCapIsReadPastCountedAndFailsItsCall) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  auto big = call_async(client, "Network.getResponseBody");
  ASSERT_TRUE(browser.next_command());
  auto small = call_async(client, "Browser.getVersion");
  ASSERT_TRUE(browser.next_command());
  const bool measured = reset_peak_mib().has_value();
  const double before = peak_mib().value_or(0);
  const std::string filler(std::size_t{1} << 20, 'a');
  const std::size_t huge = 4 * cdp::kMaxMessageBytes;
  std::thread writer([&] {
    browser.send_raw(R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":")");
    for (std::size_t sent = 0; sent < huge; sent += filler.size()) browser.send_raw(filler);
    browser.send_raw(std::string(R"("}]}})") + '\0');
    browser.send_raw(R"({"id":1,"result":{"body":")");
    for (std::size_t sent = 0; sent < cdp::kMaxMessageBytes; sent += filler.size())
      browser.send_raw(filler);
    browser.send_raw(std::string(R"("}})") + '\0');
    browser.send_raw(nul_terminated(R"({"method":"Page.loadEventFired","params":{}})"));
    browser.send_raw(nul_terminated(R"({"id":2,"result":{"product":"x"}})"));
  });
  ASSERT_EQ(small.wait_for(60s), std::future_status::ready);
  writer.join();
  EXPECT_EQ(small.get().value(), (Value{{"product", "x"}}));
  ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_text(big.get()),
            "CDP reply to Network.getResponseBody was longer than the 32 MiB a message may hold");
  auto event = events.recv_for(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->method, "Page.loadEventFired");
  const cdp::ReadPast past = client.take_read_past();
  EXPECT_EQ(past.messages, 2u);
  EXPECT_GT(past.bytes, huge + cdp::kMaxMessageBytes);
  EXPECT_EQ(client.take_read_past().messages, 0u);
  // The message held up to the cap, with the allocator's room while it grew; never the 128 MiB
  // event whole, nor its parse.
  if (measured) {
    EXPECT_LT(peak_mib().value_or(0) - before, 4.0 * (cdp::kMaxMessageBytes >> 20));
  }
}

TEST(CdpClient, ConsoleOutputIsDroppedUnparsedAndOtherEventsGoOn) {
  FakeBrowser browser;
  auto [client, events] = browser.connect();
  browser.send_raw(
      nul_terminated(R"({"method":"Runtime.consoleAPICalled","params":{"args":[{"value":")" +
                     std::string(std::size_t{4} << 20, 'a') + R"("}]}})"));
  browser.send_raw(nul_terminated(R"({"method":"Runtime.exceptionThrown","params":{}})"));
  browser.send_raw(nul_terminated(R"({"method":"Runtime.consoleAPICalledX","params":{}})"));
  browser.send_raw(nul_terminated(R"({"method":"Runtime.bindingCalled","params":{}})"));
  for (const char* method : {"Runtime.consoleAPICalledX", "Runtime.bindingCalled"}) {
    auto event = events.recv_for(10s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->method, method);
  }
  EXPECT_EQ(client.take_read_past().messages, 0u);
}

TEST(CdpClient, AReplysIdIsReadFromTheHeadOfItsMessage) {
  EXPECT_EQ(cdp::head_id(R"({"id":17,"result":{"body":"aaaa)"), 17u);
  EXPECT_EQ(cdp::head_id(R"( { "id" : 3 ,)"), 3u);
  EXPECT_EQ(cdp::head_id(R"({"method":"Runtime.consoleAPICalled","id":4)"), std::nullopt);
  EXPECT_EQ(cdp::head_id(R"({"id":12)"), std::nullopt);  // the number may go on
  EXPECT_EQ(cdp::head_id(R"({"id":99999999999999999999,)"), std::nullopt);
}

}  // namespace
}  // namespace vq::browser
