// The capture session against a real headless chromium, on pages served on loopback: the
// browser resolves every *.localhost name to the loopback address, so chat.localhost (on the
// allowlist and an adapter's origin) and other.localhost (off it) are two sites of one server.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/json/json_reader.hpp"
#include "browser/capture/capture.hpp"
#include "browser/chromium.hpp"
#include "browser/devtools/launch.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

constexpr std::string_view kAdapter = R"(id = "loopback-chat"
version = 1
origins = ["chat.localhost"]

[[network]]
match = { method = "POST", path = "/api/chat" }
emit = "ai.prompt"
extract = { text = "$.body.message" }

[[network]]
match = { method = "POST", path = "/api/chat", phase = "response-stream" }
emit = "ai.response"
extract = { text = "$.chunks[*].delta" }

[[dom]]
on = "appear"
selector = "[data-role=assistant]"
emit = "ai.response"
extract = { text = ":scope" }
)";

std::string host_of(const testkit::HttpExchange& in) {
  std::string host = in.header("Host").value_or("");
  return host.substr(0, host.find(':'));
}

testkit::HttpReply html(std::string body) {
  return testkit::HttpReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

// The pages of both sites.
testkit::HttpReply serve(const testkit::HttpExchange& in) {
  const std::string host = host_of(in);
  if (host == "other.localhost") {
    if (in.path == "/forge")
      return html(
          "<title>forge</title><script>const dt = new DataTransfer();"
          " dt.setData('text/plain', 'y'.repeat(777)); document.dispatchEvent("
          "new ClipboardEvent('paste', {clipboardData: dt, bubbles: true}));"
          " setTimeout(() => fetch('http://chat.localhost:' + location.port +"
          " '/api/ping?from=forge'), 200)</script>");
    if (in.path == "/nocors")
      return html(
          "<title>nocors</title><iframe name=t></iframe><form id=f target=t method=post"
          " enctype=text/plain><input name='{\"message\":\"forged by a form\",\"x\":\"'"
          " value='\"}'></form><script>for (let i = 0; i < 20; ++i) fetch('http://"
          "chat.localhost:' + location.port + '/api/chat', {method: 'POST', mode: 'no-cors',"
          " headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({message: 'forged ' +"
          " i})}); const f = document.getElementById('f'); f.action = 'http://chat.localhost:' +"
          " location.port + '/api/chat'; f.submit()</script>");
    // Frames the chat and sends requests to another port of the chat's host (given as "p"),
    // some 3,000 a second, never more than 1,000 of them unanswered at once, so that the
    // browser's own queue stays bounded on a slow machine.
    if (in.path == "/framer")
      return html(
          "<title>framer</title><iframe id=chat></iframe><script>"
          "document.getElementById('chat').src = 'http://chat.localhost:' + location.port +"
          " '/chat60'; const u = 'http://chat.localhost:' + new"
          " URLSearchParams(location.search).get('p') + '/ping?n='; let n = 0, open = 0;"
          " setInterval(() => { for (let i = 0; i < 30 && open < 1000; ++i) { ++open;"
          " fetch(u + ++n, {mode: 'no-cors'}).catch(() => {}).finally(() => --open); } },"
          " 10)</script>");
    // Sends requests with 64 KiB paths to another port of the chat's host (given as "p"), some
    // 200 a second.
    if (in.path == "/longpaths")
      return html(
          "<title>longpaths</title><script>const u = 'http://chat.localhost:' + new"
          " URLSearchParams(location.search).get('p') + '/' + 'a'.repeat(65536) + '?n=';"
          " let n = 0; setInterval(() => { for (let i = 0; i < 2; ++i) fetch(u + ++n,"
          " {mode: 'no-cors'}).catch(() => {}); }, 10)</script>");
    if (in.path == "/frame")
      return html(
          "<title>frame</title><script>fetch('http://chat.localhost:' + location.port + "
          "'/api/ping?from=frame')</script>");
    return html("<title>Other</title><p>elsewhere</p>");
  }
  // The two long answers come after a server's usual pause (here a short one), then as fast
  // as the connection takes them.
  const bool big = in.body.find("\"big\"") != std::string::npos;
  const bool huge = in.body.find("\"huge\"") != std::string::npos;
  if (in.path == "/api/chat" && (big || huge)) std::this_thread::sleep_for(150ms);
  if (in.path == "/api/chat" && big) {
    // 30 MiB.
    std::string body;
    const std::string event = "data: {\"delta\":\"" + std::string(1000, 'x') + "\"}\n\n";
    while (body.size() < 30 * kMiB) body += event;
    return testkit::HttpReply{200, {{"Content-Type", "text/event-stream"}}, std::move(body)};
  }
  if (in.path == "/api/chat" && huge) {
    // 160 MiB, made as it goes out, so the server holds one piece of it at a time.
    testkit::HttpReply out{200, {{"Content-Type", "text/event-stream"}}, ""};
    auto left = std::make_shared<std::size_t>(160 * kMiB);
    out.stream = [left](std::string& chunk) {
      if (*left == 0) return false;
      const std::string event = "data: {\"delta\":\"" + std::string(4000, 'y') + "\"}\n\n";
      chunk.clear();
      while (chunk.size() < 256 * 1024) chunk += event;
      *left -= std::min(*left, chunk.size());
      return true;
    };
    return out;
  }
  // The reply to one of sixty prompts: its number, then after a pause the rest, so that it is
  // still streaming while many other requests begin.
  if (in.path == "/api/chat" && in.body.find("\"prompt ") != std::string::npos) {
    const std::size_t at = in.body.find("\"prompt ") + 8;
    const std::string n = in.body.substr(at, in.body.find('"', at) - at);
    testkit::HttpReply out{200, {{"Content-Type", "text/event-stream"}}, ""};
    auto step = std::make_shared<int>(0);
    out.stream = [step, n](std::string& chunk) {
      if (*step == 2) return false;
      if (*step == 1) std::this_thread::sleep_for(250ms);
      chunk = *step == 0 ? "data: {\"delta\":\"reply " + n + "\"}\n\n"
                         : std::string("data: {\"delta\":\" end\"}\n\n");
      ++*step;
      return true;
    };
    return out;
  }
  if (in.path == "/chat60")
    return html(
        "<title>Chat60</title><script>(async () => { for (let i = 0; i < 60; ++i)"
        " await (await fetch('/api/chat', {method: 'POST', headers: {'Content-Type':"
        " 'application/json'}, body: JSON.stringify({message: 'prompt ' + i})})).text();"
        " document.title = 'done'; })()</script>");
  // A reply whose deltas cut an emoji in two, as a server that cuts its text in UTF-16 units
  // writes it.
  if (in.path == "/api/chat" && in.body.find("\"split\"") != std::string::npos)
    return testkit::HttpReply{200,
                              {{"Content-Type", "text/event-stream"}},
                              "data: {\"delta\":\"Hi \\ud83d\"}\n\n"
                              "data: {\"delta\":\"\\ude00\"}\n\n"
                              "data: {\"delta\":\" the end.\"}\n\n"};
  if (in.path == "/sw.js")
    return testkit::HttpReply{
        200,
        {{"Content-Type", "text/javascript"}},
        "self.addEventListener('install', e => self.skipWaiting());"
        "self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));"
        "self.addEventListener('fetch', e => {"
        " if (e.request.url.includes('/api/')) e.respondWith(fetch(e.request)); });"};
  if (in.path == "/worker")
    return html(
        "<title>Worker</title><script>(async () => {"
        " await navigator.serviceWorker.register('/sw.js');"
        " await navigator.serviceWorker.ready;"
        " if (!navigator.serviceWorker.controller) await new Promise(r =>"
        " navigator.serviceWorker.addEventListener('controllerchange', r));"
        " await (await fetch('/api/chat', {method: 'POST', headers: {'Content-Type':"
        " 'application/json'}, body: JSON.stringify({message: 'through the worker'})})).text();"
        " document.title = 'sent'; })()</script>");
  if (in.path == "/api/chat")
    return testkit::HttpReply{
        200,
        {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
        "data: {\"delta\":\"Hi \"}\n\ndata: {\"delta\":\"there\"}\n\n"};
  if (in.path == "/api/ping")
    return testkit::HttpReply{
        200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}}, "{}"};
  if (in.path == "/chat")
    return html(
        "<title>Chat</title><script>"
        "fetch('/api/chat', {method: 'POST', headers: {'Content-Type': 'application/json'},"
        " body: JSON.stringify({message: 'hello model'})}).then(r => r.text()).then(t => {"
        " const d = document.createElement('div'); d.setAttribute('data-role', 'assistant');"
        " d.textContent = 'Hi there'; document.body.appendChild(d); });"
        "</script><body></body>");
  if (in.path == "/big" || in.path == "/huge" || in.path == "/split")
    return html(
        "<title>Big</title><script>fetch('/api/chat', {method: 'POST', headers:"
        " {'Content-Type': 'application/json'}, body: JSON.stringify({message: '" +
        in.path.substr(1) +
        "'})}).then(r => r.text()).then(t => {"
        " document.title = 'got ' + t.length; })</script>");
  if (in.path == "/open") return html("<title>Opener</title><script>window.open('/chat')</script>");
  return html("<title>Start</title><p>start</p>");
}

class ChromiumCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_chromium()) GTEST_SKIP() << "chromium is not installed";
  }
  void TearDown() override { stop(); }

  std::string chat(std::string_view path) const {
    return "http://chat.localhost:" + std::to_string(server_.port()) + std::string(path);
  }
  std::string other(std::string_view path) const {
    return "http://other.localhost:" + std::to_string(server_.port()) + std::string(path);
  }

  void start(OffAllowlist policy, std::optional<std::string> start_url) {
    std::filesystem::create_directories(dir_.path() / "adapters");
    std::ofstream(dir_.path() / "adapters" / "loopback.toml") << kAdapter;
    auto settings = std::make_shared<CaptureSettings>();
    auto allowlist = Allowlist::parse({"chat.localhost"}, policy);
    ASSERT_TRUE(allowlist.ok());
    settings->rules.allowlist = *allowlist;
    auto adapters = adapter::load_dir_adapters(dir_.path() / "adapters");
    ASSERT_TRUE(adapters.ok()) << adapters.error().to_string();
    settings->rules.adapters = *adapters;
    settings->title_marker = "REC ";
    settings->start_url = std::move(start_url);
    auto launched = launch::spawn_with_pipes(testing::chromium_options(dir_.path()));
    ASSERT_TRUE(launched.ok()) << launched.error().to_string();
    process_.emplace(std::move(launched->first));
    auto [tx, rx] = sync::make_channel<Value>();
    records_ = std::move(rx);
    loop_ = std::thread([client = process_->client(), events = std::move(launched->second),
                         settings, tx = std::move(tx), shared = shared_]() mutable {
      capture::run_loop(client, std::move(events), settings, std::move(tx), shared);
    });
  }

  void stop() {
    if (!process_) return;
    process_->shut_down();
    // The session ends once the browser's pipe closes; what it still sends is kept.
    drain(30s);
    if (loop_.joinable()) loop_.join();
    process_.reset();
  }

  // Takes records until one satisfies `want` (true) or the time is up (false).
  bool wait_record(const std::function<bool(const Value&)>& want,
                   std::chrono::milliseconds timeout = 30s) {
    for (const auto& r : seen_)
      if (want(r)) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = records_.recv_for(100ms);
      if (!r) {
        if (records_.is_closed()) return false;
        continue;
      }
      seen_.push_back(*r);
      if (want(*r)) return true;
    }
    return false;
  }
  void drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!records_.is_closed() && std::chrono::steady_clock::now() < deadline)
      if (auto r = records_.recv_for(100ms)) seen_.push_back(*r);
  }
  std::string dump() const {
    std::string out;
    for (const auto& r : seen_) out += r.dump() + "\n";
    return out;
  }

  // A protocol session of our own on the first page showing `url_prefix`, for driving it.
  std::string page_session(std::string_view url_prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto targets = process_->client().call("Target.getTargets", Value::object());
      if (targets.ok()) {
        for (const auto& t : (*targets)["targetInfos"]) {
          if (t["type"] != "page" || !t["url"].get<std::string>().starts_with(url_prefix)) continue;
          auto attached = process_->client().call(
              "Target.attachToTarget", Value{{"targetId", t["targetId"]}, {"flatten", true}});
          if (attached.ok()) return (*attached)["sessionId"].get<std::string>();
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no page at " << url_prefix;
    return "";
  }
  CdpReply evaluate(const std::string& session, const std::string& expression) {
    return process_->client().call(
        "Runtime.evaluate", Value{{"expression", expression}, {"awaitPromise", true}}, session);
  }

  testkit::TempDir dir_;
  testkit::HttpServer server_{serve};
  std::optional<BrowserProcess> process_;
  std::shared_ptr<capture::CaptureShared> shared_ = std::make_shared<capture::CaptureShared>();
  sync::Receiver<Value> records_;
  std::thread loop_;
  std::vector<Value> seen_;
};

bool is(const Value& r, std::string_view type) {
  return r.is_object() && r.value("type", "") == type;
}

TEST_F(ChromiumCapture, ANavigationTabsAndAStreamedReplyBecomeRecords) {
  start(OffAllowlist::Host, chat("/chat"));
  ASSERT_TRUE(wait_record([](const Value& r) { return is(r, "tab") && r["action"] == "created"; }))
      << dump();
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "navigation") && r.value("url", "") == chat("/chat");
  })) << dump();
  ASSERT_TRUE(wait_record([](const Value& r) {
    return is(r, "adapter") && r["emit"] == "ai.prompt" && r["fields"]["text"] == "hello model";
  })) << dump();
  ASSERT_TRUE(wait_record([](const Value& r) {
    return is(r, "adapter") && r["emit"] == "ai.response" && r["via"] == "network" &&
           r["fields"]["text"] == "Hi there";
  })) << dump();
  // The page itself is not an exchange whose body is read, and the stream was not fetched
  // again: one response-phase record for the chat call.
  int responses = 0;
  for (const auto& r : seen_)
    if (is(r, "net") && r["phase"] == "response" && r.value("url", "") == chat("/api/chat"))
      ++responses;
  EXPECT_EQ(responses, 1) << dump();
}

TEST_F(ChromiumCapture, OffTheAllowlistThePolicyDecides) {
  struct Case {
    OffAllowlist policy;
    bool host_record;
    bool blocked;
  };
  for (const Case c :
       {Case{OffAllowlist::Host, true, false}, Case{OffAllowlist::None, false, false},
        Case{OffAllowlist::Block, false, true}}) {
    SCOPED_TRACE(std::string(off_allowlist::name(c.policy)));
    server_.clear_requests();
    start(c.policy, chat("/start"));
    ASSERT_TRUE(wait_record([&](const Value& r) {
      return is(r, "navigation") && r.value("url", "") == chat("/start");
    })) << dump();
    const std::string session = page_session(chat("/start"));
    ASSERT_FALSE(session.empty());
    (void)process_->client().call("Page.navigate", Value{{"url", other("/")}}, session);
    if (c.blocked) {
      EXPECT_TRUE(wait_record([](const Value& r) {
        return is(r, "navigation") && r.value("blocked", false) && r["host"] == "other.localhost";
      })) << dump();
    } else {
      // The page was shown; under `host` its host alone is recorded.
      const bool shown = wait_record(
          [&](const Value& r) {
            return is(r, "navigation") && r.value("host", "") == "other.localhost";
          },
          c.host_record ? 30s : 3s);
      EXPECT_EQ(shown, c.host_record) << dump();
    }
    stop();
    bool other_served = false;
    for (const auto& in : server_.requests()) other_served |= host_of(in) == "other.localhost";
    EXPECT_EQ(other_served, !c.blocked);
    for (const auto& r : seen_) {
      EXPECT_EQ(r.dump().find("other.localhost:"), std::string::npos) << r.dump();
    }
    seen_.clear();
  }
}

// Each half of a surrogate pair that a delta holds alone reads as U+FFFD: the reply keeps
// every delta.
TEST_F(ChromiumCapture, AReplyWhoseDeltasSplitAnEmojiIsRecordedWhole) {
  start(OffAllowlist::Host, chat("/split"));
  ASSERT_TRUE(wait_record([](const Value& r) {
    return is(r, "adapter") && r["emit"] == "ai.response" && r["via"] == "network";
  })) << dump();
  for (const auto& r : seen_) {
    if (is(r, "adapter") && r["emit"] == "ai.response" && r["via"] == "network") {
      EXPECT_EQ(r["fields"]["text"], "Hi \xef\xbf\xbd\xef\xbf\xbd the end.") << r.dump();
    }
  }
}

// A page off the allowlist that posts to the admitted chat site's address in no-cors mode, or
// submits a form there into a frame whose body reads as a prompt (the frame's document is then
// the chat site's): the calls are the site's traffic, not the candidate's prompts or the model's
// replies.
TEST_F(ChromiumCapture, ChatCallsOfAPageOffTheAllowlistAreNoPromptsOrReplies) {
  start(OffAllowlist::Host, other("/nocors"));
  int sent = 0;
  ASSERT_TRUE(wait_record([&](const Value& r) {
    if (is(r, "net") && r["phase"] == "request" && r.value("url", "") == chat("/api/chat")) ++sent;
    return sent == 21;
  })) << dump();
  // Time for what the answers would bring.
  wait_record([](const Value&) { return false; }, 1500ms);
  stop();
  for (const auto& r : seen_) {
    EXPECT_FALSE(is(r, "adapter")) << r.dump();
    EXPECT_FALSE(r.contains("request_body") || r.contains("response_body")) << r.dump();
  }
}

// A page off the allowlist frames the chat, which sends sixty prompts one after another, and
// meanwhile sends some 3,000 requests a second to another port of the chat's host: every reply
// of the chat is recorded.
TEST_F(ChromiumCapture, AFloodFromAPageOffTheAllowlistLeavesTheChatItFramesEveryReply) {
  testkit::HttpServer pinged([](const testkit::HttpExchange&) {
    return testkit::HttpReply{200, {{"Content-Type", "text/plain"}}, "{}"};
  });
  start(OffAllowlist::Host, other("/framer?p=" + std::to_string(pinged.port())));
  // The chat makes its sixty calls one after another; the last reply follows its call.
  const std::string calls_to = chat("/api/chat");
  std::size_t calls = 0;
  EXPECT_TRUE(wait_record(
      [&](const Value& r) {
        return is(r, "net") && r["phase"] == "request" && r.value("url", "") == calls_to &&
               ++calls == 60;
      },
      120s));
  drain(3s);
  std::set<std::string> replies;
  for (const auto& r : seen_)
    if (is(r, "adapter") && r["emit"] == "ai.response" && r["via"] == "network")
      replies.insert(r["fields"]["text"].get<std::string>());
  EXPECT_EQ(replies.size(), 60u);
  for (int i = 0; i < 60; ++i)
    EXPECT_TRUE(replies.contains("reply " + std::to_string(i) + " end")) << i;
  // The flood was on, its calls recorded without their query.
  const std::string flood = "http://chat.localhost:" + std::to_string(pinged.port()) + "/ping";
  std::size_t flooded = 0;
  for (const auto& r : seen_)
    if (is(r, "net") && r.value("url", "") == flood) ++flooded;
  EXPECT_GT(flooded, 4 * capture::kMaxTrackedRequests);
}

// A page off the allowlist that sends requests with 64 KiB paths to an admitted address gets
// its calls recorded with their paths cut, within the budget of pages off the allowlist, and
// what it could not write is counted as theirs.
TEST_F(ChromiumCapture, LongPathsOfAPageOffTheAllowlistCostTheRecordsABoundedAmount) {
  testkit::HttpServer pinged([](const testkit::HttpExchange&) {
    return testkit::HttpReply{200, {{"Content-Type", "text/plain"}}, "{}"};
  });
  const auto began = std::chrono::steady_clock::now();
  start(OffAllowlist::Host, other("/longpaths?p=" + std::to_string(pinged.port())));
  const std::string prefix = "http://chat.localhost:" + std::to_string(pinged.port()) + "/aaaa";
  auto theirs = [&](const Value& r) {
    return is(r, "net") && r.value("url", "").starts_with(prefix);
  };
  ASSERT_TRUE(wait_record(theirs)) << dump();
  // Until some could not be written, and a while more.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (shared_->drops.off_list_records.load() == 0 && std::chrono::steady_clock::now() < until)
    drain(500ms);
  drain(3s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::size_t records = 0, bytes = 0;
  for (const auto& r : seen_) {
    if (!theirs(r)) continue;
    ++records;
    bytes += capture::approx_json_bytes(r);
    EXPECT_LE(r["url"].get<std::string>().size(), kMaxBareUrlBytes);
  }
  EXPECT_GT(records, 10u);
  EXPECT_LE(static_cast<double>(bytes),
            static_cast<double>(capture::kOffListWriteBurstBytes) +
                static_cast<double>(capture::kOffListWriteBytesPerSecond) * seconds);
  const capture::CaptureDrops::Counts dropped = shared_->drops.take();
  EXPECT_GT(dropped.off_list_records, 0u);
  EXPECT_EQ(dropped.records, 0u);
}

TEST_F(ChromiumCapture, AWindowOpenedByThePageAndACrossSiteFrameAreCaptured) {
  start(OffAllowlist::Host, chat("/open"));
  // The opened tab is set up before it runs: its chat call is captured with its own tab.
  ASSERT_TRUE(wait_record([](const Value& r) {
    return is(r, "tab") && r["action"] == "created" && r.contains("opener");
  })) << dump();
  std::string opened;
  for (const auto& r : seen_)
    if (is(r, "tab") && r.contains("opener")) opened = r["tab"];
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "adapter") && r["emit"] == "ai.prompt" && r.value("tab", "") == opened;
  })) << dump();

  // A frame of the other site: what it asks of the admitted site carries its page's tab.
  const std::string session = page_session(chat("/open"));
  ASSERT_FALSE(session.empty());
  auto framed = evaluate(session, "const f = document.createElement('iframe'); f.src = '" +
                                      other("/frame") + "'; document.body.appendChild(f); 1");
  ASSERT_TRUE(framed.ok()) << framed.error().to_string();
  std::string opener_tab;
  for (const auto& r : seen_)
    if (is(r, "tab") && r["action"] == "created" && !r.contains("opener")) opener_tab = r["tab"];
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "net") && r.value("url", "").starts_with(chat("/api/ping"));
  })) << dump();
  for (const auto& r : seen_) {
    if (is(r, "net") && r.value("url", "").starts_with(chat("/api/ping"))) {
      EXPECT_EQ(r.value("tab", ""), opener_tab) << dump();
    }
  }
}

TEST_F(ChromiumCapture, ThePageScriptReportsFromItsOwnWorldAndThePageCannotReachTheBinding) {
  start(OffAllowlist::Host, chat("/chat"));
  ASSERT_TRUE(wait_record([](const Value& r) {
    return is(r, "adapter") && r["via"] == "dom" && r["emit"] == "ai.response" &&
           r["fields"]["text"] == "Hi there";
  })) << dump();
  const std::string session = page_session(chat("/chat"));
  ASSERT_FALSE(session.empty());

  // The page's own world: the marker is on its title, the binding is not there.
  auto title = evaluate(session, "document.title");
  ASSERT_TRUE(title.ok()) << title.error().to_string();
  EXPECT_EQ((*title)["result"]["value"], "REC Chat");
  auto binding =
      evaluate(session, "typeof window.__vantorqueEmit + '/' + typeof __VANTORQUE_CONFIG");
  ASSERT_TRUE(binding.ok());
  EXPECT_EQ((*binding)["result"]["value"], "undefined/undefined");
  (void)evaluate(session,
                 "try { window.__vantorqueEmit(JSON.stringify({type: 'copy', chars: 99, url: "
                 "location.href})) } catch (e) {} 0");

  // Clipboard events that the page's own code dispatches are not the candidate's: none is
  // reported, from the page or from a frame of another site.
  auto forged =
      evaluate(session,
               "const p = document.createElement('p'); p.textContent = 'abc';"
               " document.body.appendChild(p); const r = document.createRange();"
               " r.selectNodeContents(p); getSelection().removeAllRanges();"
               " getSelection().addRange(r);"
               " document.dispatchEvent(new ClipboardEvent('copy', {bubbles: true}));"
               " const dt = new DataTransfer(); dt.setData('text/plain', 'x'.repeat(12345));"
               " document.body.dispatchEvent(new ClipboardEvent('paste',"
               " {clipboardData: dt, bubbles: true}));"
               " const f = document.createElement('iframe'); f.src = '" +
                   other("/forge") + "'; document.body.appendChild(f); 0");
  ASSERT_TRUE(forged.ok()) << forged.error().to_string();

  // The candidate's copy and paste (trusted input from the protocol's Input domain) reach the
  // script's listeners in its own world.
  auto selected =
      evaluate(session,
               "(() => { const q = document.createElement('p'); q.textContent = 'abcde';"
               " document.body.appendChild(q); const r = document.createRange();"
               " r.selectNodeContents(q); getSelection().removeAllRanges();"
               " getSelection().addRange(r); return 0; })()");
  ASSERT_TRUE(selected.ok()) << selected.error().to_string();
  auto key = [&](const char* type, const char* k, const char* code, int vk, const char* command) {
    Value params{{"type", type},
                 {"key", k},
                 {"code", code},
                 {"windowsVirtualKeyCode", vk},
                 {"modifiers", 2}};
    if (command) params["commands"] = Value::array({command});
    auto sent = process_->client().call("Input.dispatchKeyEvent", params, session);
    EXPECT_TRUE(sent.ok()) << sent.error().to_string();
  };
  key("keyDown", "c", "KeyC", 67, "copy");
  key("keyUp", "c", "KeyC", 67, nullptr);
  ASSERT_TRUE(evaluate(session,
                       "(() => { const i = document.createElement('input');"
                       " document.body.appendChild(i); i.focus(); return 0; })()")
                  .ok());
  key("keyDown", "v", "KeyV", 86, "paste");
  key("keyUp", "v", "KeyV", 86, nullptr);
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "copy") && r["chars"] == 5 && r.value("origin", "") == chat("");
  })) << dump();
  ASSERT_TRUE(wait_record([](const Value& r) { return is(r, "paste") && r["chars"] == 5; }))
      << dump();
  // The frame of another site has forged its paste by now.
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "net") && r.value("url", "") == chat("/api/ping");
  })) << dump();
  stop();
  for (const auto& r : seen_) {
    if (is(r, "copy") || is(r, "paste")) {
      EXPECT_EQ(r["chars"], 5) << r.dump();
    }
    EXPECT_NE(r.value("chars", 0), 99) << r.dump();
  }
}

// The browser's own buffer of a reply is 16 MiB: a larger one that arrives fast is dropped
// from it, so the capture reads a matched reply as a stream from its first byte.
TEST_F(ChromiumCapture, AFastReplyOverSixteenMegabytesKeepsItsFirstBodyLimitBytes) {
  start(OffAllowlist::Host, chat("/big"));
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "net") && r["phase"] == "response" && r.value("url", "") == chat("/api/chat");
  })) << dump().substr(0, 4000);
  for (const auto& r : seen_) {
    if (!is(r, "net") || r["phase"] != "response" || r.value("url", "") != chat("/api/chat"))
      continue;
    ASSERT_TRUE(r.contains("response_body")) << r.dump().substr(0, 400);
    const std::string body = r["response_body"].get<std::string>();
    EXPECT_EQ(body.size(), CaptureRules::kMaxBodyBytes);
    EXPECT_TRUE(body.starts_with("data: {\"delta\":\"xxx")) << body.substr(0, 40);
    EXPECT_EQ(r.value("truncated", false), true);
  }
  EXPECT_TRUE(wait_record([](const Value& r) {
    return is(r, "adapter") && r["emit"] == "ai.response" && r["via"] == "network";
  })) << dump().substr(0, 4000);
}

// The peak memory of this process, in KiB.
long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A long matched stream is held only to the body limit while it goes on.
TEST_F(ChromiumCapture, ALongStreamIsHeldToTheBodyLimitWhileItLasts) {
  start(OffAllowlist::Host, chat("/start"));
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "navigation") && r.value("url", "") == chat("/start");
  })) << dump();
  const long before = peak_kib();
  const std::string session = page_session(chat("/start"));
  ASSERT_FALSE(session.empty());
  (void)process_->client().call("Page.navigate", Value{{"url", chat("/huge")}}, session);
  ASSERT_TRUE(wait_record(
      [&](const Value& r) {
        return is(r, "net") && r["phase"] == "response" && r.value("url", "") == chat("/api/chat");
      },
      120s))
      << dump().substr(0, 4000);
  const long grown_mib = (peak_kib() - before) / 1024;
  // A copy of the stream would be 160 MiB; the limit and the protocol's pieces are far less.
  EXPECT_LT(grown_mib, 64) << grown_mib << " MiB";
  for (const auto& r : seen_) {
    if (is(r, "net") && r["phase"] == "response" && r.value("url", "") == chat("/api/chat")) {
      ASSERT_TRUE(r.contains("response_body")) << r.dump().substr(0, 400);
      EXPECT_EQ(r["response_body"].get<std::string>().size(), CaptureRules::kMaxBodyBytes);
      EXPECT_EQ(r.value("truncated", false), true);
    }
  }
}

// A service worker that passes the page's request on makes it again in its own context: the
// prompt is one exchange.
TEST_F(ChromiumCapture, ARequestAServiceWorkerPassesOnIsRecordedOnce) {
  start(OffAllowlist::Host, chat("/worker"));
  ASSERT_TRUE(wait_record([](const Value& r) {
    return is(r, "adapter") && r["emit"] == "ai.prompt" &&
           r["fields"]["text"] == "through the worker";
  })) << dump();
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "net") && r["phase"] == "response" && r.value("url", "") == chat("/api/chat");
  })) << dump();
  // Time for a second copy to show.
  wait_record([](const Value&) { return false; }, 1500ms);
  int prompts = 0, requests = 0, responses = 0;
  for (const auto& r : seen_) {
    if (is(r, "adapter") && r["emit"] == "ai.prompt") ++prompts;
    if (is(r, "net") && r.value("url", "") == chat("/api/chat")) {
      ++(r["phase"] == "request" ? requests : responses);
      if (r["phase"] == "response") {
        EXPECT_EQ(r.value("response_body", ""),
                  "data: {\"delta\":\"Hi \"}\n\ndata: {\"delta\":\"there\"}\n\n");
      }
    }
  }
  EXPECT_EQ(prompts, 1) << dump();
  EXPECT_EQ(requests, 1) << dump();
  EXPECT_EQ(responses, 1) << dump();
}

// Sign-in tokens travel in a callback's query and fragment: navigation records keep neither.
TEST_F(ChromiumCapture, NavigationRecordsKeepNoQueryOrFragment) {
  start(OffAllowlist::Host, chat("/callback?access_token=secret-a#id_token=secret-b"));
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "navigation") && r.value("url", "") == chat("/callback");
  })) << dump();
  const std::string session = page_session(chat("/callback"));
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(
      evaluate(session, "history.pushState({}, '', '/next?code=secret-c#state=secret-d'); 0").ok());
  ASSERT_TRUE(wait_record([&](const Value& r) {
    return is(r, "navigation") && r.value("url", "") == chat("/next");
  })) << dump();
  stop();
  for (const auto& r : seen_) {
    EXPECT_EQ(r.dump().find("secret-"), std::string::npos) << r.dump();
  }
}

}  // namespace
}  // namespace vq::browser
