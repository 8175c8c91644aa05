#include "browser/capture/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "browser/fake_browser.hpp"

namespace vq::browser {
namespace {

using json::Value;
using testing::ScriptedBrowser;
using namespace std::chrono_literals;

std::shared_ptr<CaptureSettings> settings_for(OffAllowlist policy,
                                              std::optional<std::string> start_url = {}) {
  auto settings = std::make_shared<CaptureSettings>();
  auto allowlist = Allowlist::parse({"chat.localhost"}, policy);
  EXPECT_TRUE(allowlist.ok());
  settings->rules.allowlist = *allowlist;
  // Only exchanges that an adapter rule matches keep their bodies in the records.
  auto adapter = adapter::parse_adapter(R"(id = "test-chat"
version = 1
origins = ["chat.localhost"]
[[network]]
match = { path = "/**" }
emit = "ai.prompt"
extract = { text = "$.body.message" }
)");
  EXPECT_TRUE(adapter.ok()) << adapter.error().to_string();
  settings->rules.adapters.push_back(*adapter);
  settings->start_url = std::move(start_url);
  settings->title_marker = "REC ";
  return settings;
}

std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(n >> s) & 63];
    out += "=";
  }
  return out;
}

// One capture session against a scripted browser, with the records it sends.
class Capture {
 public:
  explicit Capture(std::shared_ptr<CaptureSettings> settings,
                   ScriptedBrowser::Answer answer = nullptr)
      : browser_(std::move(answer)) {
    auto [client, events] = browser_.start();
    auto [tx, rx] = sync::make_channel<Value>();
    records_ = std::move(rx);
    loop_ = std::thread([client = client, events = std::move(events), settings, tx = std::move(tx),
                         shared = shared_, ended = ended_]() mutable {
      capture::run_loop(client, std::move(events), settings, std::move(tx), shared);
      *ended = true;
    });
  }
  ~Capture() { end(); }

  ScriptedBrowser& browser() { return browser_; }
  capture::CaptureShared& shared() { return *shared_; }
  // Whether the session has ended, waiting up to `limit` for it.
  bool ended_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!*ended_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return *ended_;
  }
  void event(std::string method, Value params, std::optional<std::string> session = {}) {
    browser_.event(std::move(method), std::move(params), std::move(session));
  }
  // The next record other than an adapter hit, or null after a generous wait.
  Value next() {
    for (;;) {
      auto r = records_.recv_for(10s);
      if (!r) return Value();
      if ((*r)["type"] != "adapter") return *r;
    }
  }
  // The records (other than adapter hits unless asked for) until none comes for a while.
  std::vector<Value> until_quiet(bool adapters = false) {
    std::vector<Value> got;
    while (auto r = records_.recv_for(500ms))
      if (adapters || (*r)["type"] != "adapter") got.push_back(*r);
    return got;
  }
  // Nothing more arrives for a short while.
  bool quiet() {
    for (;;) {
      auto r = records_.recv_for(200ms);
      if (!r) return true;
      if ((*r)["type"] != "adapter") return false;
    }
  }
  // Closes the browser's side and returns every record sent until the session ended.
  std::vector<Value> end() {
    std::vector<Value> rest;
    if (!loop_.joinable()) return rest;
    browser_.close();
    while (auto r = records_.recv_for(10s))
      if ((*r)["type"] != "adapter") rest.push_back(*r);
    loop_.join();
    browser_.stop();
    return rest;
  }
  // The methods sent to one protocol session (none: the browser), in order.
  std::vector<std::string> methods_of(const std::optional<std::string>& session) {
    std::vector<std::string> out;
    for (const auto& c : browser_.log()) {
      std::optional<std::string> s;
      if (c.contains("sessionId")) s = c["sessionId"].get<std::string>();
      if (s == session) out.push_back(c["method"].get<std::string>());
    }
    return out;
  }
  bool wait_for_method(const std::optional<std::string>& session, std::string_view method) {
    return browser_.wait_log([&](const std::vector<Value>&) {
      auto m = methods_of(session);
      return std::find(m.begin(), m.end(), method) != m.end();
    });
  }
  Value command(const std::optional<std::string>& session, std::string_view method) {
    for (const auto& c : browser_.log()) {
      std::optional<std::string> s;
      if (c.contains("sessionId")) s = c["sessionId"].get<std::string>();
      if (s == session && c["method"] == method) return c;
    }
    return Value();
  }

 private:
  ScriptedBrowser browser_;
  std::shared_ptr<capture::CaptureShared> shared_ = std::make_shared<capture::CaptureShared>();
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  sync::Receiver<Value> records_;
  std::thread loop_;
};

Value attach(std::string session, std::string target, std::string type,
             std::optional<std::string> opener = {}) {
  Value info{{"targetId", target}, {"type", type}};
  if (opener) info["openerId"] = *opener;
  return Value{{"sessionId", session}, {"targetInfo", info}, {"waitingForDebugger", true}};
}

TEST(CaptureTargets, EachTypeGetsItsSetupAndOnlyTheFirstPageTheStartUrl) {
  auto targets = Value{
      {"targetInfos", Value::array({Value{{"targetId", "P0"}, {"type", "page"}},
                                    Value{{"targetId", "P1"}, {"type", "page"}, {"attached", true}},
                                    Value{{"targetId", "F0"}, {"type", "iframe"}}})}};
  Capture capture(settings_for(OffAllowlist::Block, "http://chat.localhost/"),
                  [&](const Value& c) -> std::optional<Value> {
                    if (c["method"] == "Target.getTargets") return targets;
                    if (c["method"] == "Page.enable" && c["sessionId"] == "S-page")
                      return std::nullopt;  // answered by the test later
                    return Value::object();
                  });
  ASSERT_TRUE(capture.wait_for_method(std::nullopt, "Target.attachToTarget"));
  EXPECT_EQ(capture.methods_of(std::nullopt),
            (std::vector<std::string>{"Target.setDiscoverTargets", "Target.setAutoAttach",
                                      "Target.getTargets", "Target.attachToTarget"}));
  EXPECT_EQ(capture.command(std::nullopt, "Target.attachToTarget")["params"],
            (Value{{"targetId", "P0"}, {"flatten", true}}));

  // The page whose Page.enable is never answered waits there; the others go through.
  capture.event("Target.attachedToTarget", attach("S-page", "P0", "page"));
  capture.event("Target.attachedToTarget", attach("S-page2", "P2", "page"));
  capture.event("Target.attachedToTarget", attach("S-frame", "F0", "iframe"), "S-page2");
  capture.event("Target.attachedToTarget", attach("S-sw", "W0", "service_worker"));
  capture.event("Target.attachedToTarget", attach("S-other", "O0", "browser"));
  // Each target is set up on a thread of its own, so the first page's Page.enable may come last.
  for (const char* s : {"S-page2", "S-frame", "S-sw", "S-other"})
    ASSERT_TRUE(capture.wait_for_method(s, "Runtime.runIfWaitingForDebugger")) << s;
  ASSERT_TRUE(capture.wait_for_method("S-page", "Page.enable"));
  const std::vector<std::string> page = {
      "Page.enable",          "Network.enable",
      "Runtime.addBinding",   "Page.addScriptToEvaluateOnNewDocument",
      "Runtime.enable",       "Fetch.enable",
      "Target.setAutoAttach", "Runtime.runIfWaitingForDebugger"};
  EXPECT_EQ(capture.methods_of("S-page2"), page);
  std::vector<std::string> frame = page;
  frame.erase(frame.begin() + 5);  // no Fetch.enable
  EXPECT_EQ(capture.methods_of("S-frame"), frame);
  EXPECT_EQ(capture.methods_of("S-sw"),
            (std::vector<std::string>{"Network.enable", "Runtime.runIfWaitingForDebugger"}));
  EXPECT_EQ(capture.methods_of("S-other"),
            (std::vector<std::string>{"Runtime.runIfWaitingForDebugger"}));
  EXPECT_EQ(capture.methods_of("S-page"), (std::vector<std::string>{"Page.enable"}));

  // The binding and the script live in an isolated world of their own.
  EXPECT_EQ(capture.command("S-page2", "Runtime.addBinding")["params"],
            (Value{{"name", "__vantorqueEmit"}, {"executionContextName", "vantorque"}}));
  Value script = capture.command("S-page2", "Page.addScriptToEvaluateOnNewDocument")["params"];
  EXPECT_EQ(script["worldName"], "vantorque");
  EXPECT_EQ(script["runImmediately"], true);
  const std::string source = script["source"].get<std::string>();
  EXPECT_TRUE(source.starts_with(R"(globalThis.__VANTORQUE_CONFIG = {"adapters":[{"adapter":)"));
  EXPECT_NE(source.find(R"(],"titleMarker":"REC ","wrapNetwork":false};)"
                        "\n"),
            std::string::npos);
  EXPECT_EQ(capture.command("S-page2", "Network.enable")["params"],
            (Value{{"maxPostDataSize", 1048576},
                   {"maxResourceBufferSize", 16777216},
                   {"maxTotalBufferSize", 67108864}}));
  EXPECT_EQ(capture.command("S-page2", "Fetch.enable")["params"],
            (Value{{"patterns", Value::array({Value{{"requestStage", "Request"},
                                                    {"resourceType", "Document"},
                                                    {"urlPattern", "*"}}})}}));
  // The start URL went to the first page, which is still waiting for its Page.enable.
  capture.browser().fake().reply(
      capture.command("S-page", "Page.enable")["id"].get<std::uint64_t>(), Value::object());
  ASSERT_TRUE(capture.wait_for_method("S-page", "Page.navigate"));
  EXPECT_EQ(capture.command("S-page", "Page.navigate")["params"],
            (Value{{"url", "http://chat.localhost/"}}));
  EXPECT_EQ(capture.methods_of("S-page").size(), page.size() + 1);
  EXPECT_EQ(capture.command("S-page2", "Page.navigate"), Value());
}

TEST(CaptureTargets, PoliciesOtherThanBlockNeverInterceptAndNoStartUrlNavigatesNothing) {
  Capture capture(settings_for(OffAllowlist::Host));
  capture.event("Target.attachedToTarget", attach("S1", "P1", "page"));
  ASSERT_TRUE(capture.wait_for_method("S1", "Runtime.runIfWaitingForDebugger"));
  auto methods = capture.methods_of("S1");
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Fetch.enable"), 0);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Page.navigate"), 0);
}

TEST(CaptureDispatch, TabsAreCreatedAndClosedOnceAndChildrenTakeTheirPagesTab) {
  Capture capture(settings_for(OffAllowlist::Host));
  capture.event("Target.targetCreated",
                Value{{"targetInfo", {{"targetId", "P1"}, {"type", "page"}, {"openerId", "P0"}}}});
  EXPECT_EQ(capture.next(),
            (Value{{"type", "tab"}, {"tab", "P1"}, {"action", "created"}, {"opener", "P0"}}));
  capture.event("Target.attachedToTarget", attach("S1", "P1", "page", "P0"));
  capture.event("Target.targetCreated",
                Value{{"targetInfo", {{"targetId", "F1"}, {"type", "iframe"}}}});
  // A second session of the same page is only released.
  capture.event("Target.attachedToTarget", attach("S1b", "P1", "page"));
  ASSERT_TRUE(capture.wait_for_method("S1b", "Runtime.runIfWaitingForDebugger"));
  EXPECT_EQ(capture.methods_of("S1b").size(), 1u);
  // An attach without a session id is ignored entirely.
  capture.event("Target.attachedToTarget",
                Value{{"targetInfo", {{"targetId", "P9"}, {"type", "page"}}}});
  // A frame attached through the page's session carries the page's tab; a worker attached at
  // browser level its own id.
  capture.event("Target.attachedToTarget", attach("S-f", "F1", "iframe"), "S1");
  capture.event("Target.attachedToTarget", attach("S-w", "W1", "worker"));
  capture.event("Runtime.bindingCalled",
                Value{{"name", "__vantorqueEmit"},
                      {"payload", R"({"type":"copy","chars":3,"url":"http://chat.localhost/c"})"}},
                "S-f");
  EXPECT_EQ(
      capture.next(),
      (Value{{"type", "copy"}, {"chars", 3}, {"origin", "http://chat.localhost"}, {"tab", "P1"}}));
  capture.event("Runtime.bindingCalled",
                Value{{"name", "__vantorqueEmit"},
                      {"payload", R"({"type":"copy","chars":4,"url":"http://chat.localhost/c"})"}},
                "S-w");
  EXPECT_EQ(capture.next()["tab"], "W1");
  capture.event("Target.targetDestroyed", Value{{"targetId", "F1"}});
  capture.event("Target.targetDestroyed", Value{{"targetId", "P1"}});
  EXPECT_EQ(capture.next(), (Value{{"type", "tab"}, {"tab", "P1"}, {"action", "closed"}}));
  capture.event("Target.targetDestroyed", Value{{"targetId", "P1"}});
  // Detached and attached again under a new session: set up again, no second "created".
  capture.event("Target.detachedFromTarget", Value{{"sessionId", "S1"}});
  capture.event("Target.attachedToTarget", attach("S2", "P3", "page"));
  EXPECT_EQ(capture.next()["tab"], "P3");
  capture.event("Target.attachedToTarget", attach("S3", "P3", "page"));
  ASSERT_TRUE(capture.wait_for_method("S3", "Runtime.runIfWaitingForDebugger"));
  capture.event("Target.detachedFromTarget", Value{{"sessionId", "S2"}});
  capture.event("Target.attachedToTarget", attach("S4", "P3", "page"));
  ASSERT_TRUE(capture.wait_for_method("S4", "Runtime.addBinding"));
  EXPECT_TRUE(capture.quiet());
  EXPECT_TRUE(capture.methods_of(std::nullopt).size() >= 3);
  EXPECT_TRUE(capture.end().empty());
}

TEST(CaptureDispatch, NavigationsOfTopFramesAndPageReports) {
  Capture capture(settings_for(OffAllowlist::None));
  capture.event("Target.attachedToTarget", attach("S1", "P1", "page"));
  EXPECT_EQ(capture.next()["action"], "created");
  capture.event(
      "Page.frameNavigated",
      Value{{"frame", {{"id", "P1"}, {"url", "http://chat.localhost/c"}, {"urlFragment", "#x"}}}},
      "S1");
  Value nav = capture.next();
  EXPECT_EQ(nav["url"], "http://chat.localhost/c");
  EXPECT_EQ(nav["tab"], "P1");
  EXPECT_TRUE(nav["ts_ms"].is_number_float());
  capture.event("Page.frameNavigated",
                Value{{"frame", {{"url", "http://chat.localhost/child"}, {"parentId", nullptr}}}},
                "S1");
  capture.event("Page.frameNavigated",
                Value{{"frame", {{"url", "http://chat.localhost/nosession"}}}});
  capture.event("Page.frameNavigated", Value{{"frame", {{"url", "http://other.localhost/"}}}},
                "S1");
  capture.event("Page.frameNavigated", Value{{"frame", {{"url", "about:blank"}}}}, "S1");
  capture.event("Page.navigatedWithinDocument",
                Value{{"frameId", "F9"}, {"url", "http://chat.localhost/f"}}, "S1");
  capture.event("Runtime.bindingCalled",
                Value{{"name", "other"}, {"payload", R"({"type":"copy"})"}}, "S1");
  capture.event("Runtime.bindingCalled", Value{{"name", "__vantorqueEmit"}, {"payload", "{"}},
                "S1");
  capture.event("Runtime.bindingCalled", Value{{"name", "__vantorqueEmit"}, {"payload", "5"}},
                "S1");
  capture.event("Page.navigatedWithinDocument",
                Value{{"frameId", "P1"}, {"url", "http://chat.localhost/s?access_token=t#x"}},
                "S1");
  EXPECT_EQ(capture.next()["url"], "http://chat.localhost/s");
  EXPECT_TRUE(capture.quiet());
}

TEST(CaptureDispatch, PausedDocumentsOffTheAllowlistAreRefusedUnderBlock) {
  Capture capture(settings_for(OffAllowlist::Block));
  capture.event("Target.attachedToTarget", attach("S1", "P1", "page"));
  EXPECT_EQ(capture.next()["action"], "created");
  capture.event("Fetch.requestPaused",
                Value{{"requestId", 17}, {"request", {{"url", "http://other.localhost/x"}}}}, "S1");
  EXPECT_EQ(
      capture.next(),
      (Value{
          {"type", "navigation"}, {"host", "other.localhost"}, {"blocked", true}, {"tab", "P1"}}));
  capture.event("Fetch.requestPaused",
                Value{{"requestId", "r2"}, {"request", {{"url", "http://chat.localhost/"}}}}, "S1");
  capture.event("Fetch.requestPaused",
                Value{{"requestId", "r3"}, {"request", {{"url", "about:blank"}}}}, "S1");
  ASSERT_TRUE(capture.browser().wait_log([&](const std::vector<Value>&) {
    auto m = capture.methods_of("S1");
    return std::count(m.begin(), m.end(), "Fetch.continueRequest") == 2;
  }));
  EXPECT_EQ(capture.command("S1", "Fetch.failRequest")["params"],
            (Value{{"requestId", 17}, {"errorReason", "BlockedByClient"}}));
  // Continued with the request id alone (the two answers run on threads of their own).
  std::set<std::string> continued;
  for (const auto& c : capture.browser().log())
    if (c["method"] == "Fetch.continueRequest") continued.insert(c["params"].dump());
  EXPECT_EQ(continued, (std::set<std::string>{R"({"requestId":"r2"})", R"({"requestId":"r3"})"}));
  EXPECT_TRUE(capture.quiet());
}

// ---- network exchange tracking

Value request_event(std::string id, std::string url, std::string type,
                    Value extra = Value::object(), Value request_extra = Value::object()) {
  Value request{{"url", url}, {"method", "GET"}};
  request.update(request_extra);
  Value params{{"requestId", id}, {"request", request}, {"type", type}};
  params.update(extra);
  return params;
}

Value response_event(std::string id, Value status, std::string mime) {
  return Value{{"requestId", id}, {"response", {{"status", status}, {"mimeType", mime}}}};
}

// Answers bodies: "Network.getResponseBody" with `body`, "Network.streamResourceContent" with
// `buffered`, and leaves "Network.getRequestPostData" unanswered for the test to answer.
ScriptedBrowser::Answer body_answers(std::string body, std::optional<std::string> buffered) {
  return [body, buffered](const Value& c) -> std::optional<Value> {
    if (c["method"] == "Network.getResponseBody") return Value{{"body", body}};
    if (c["method"] == "Network.streamResourceContent") {
      if (!buffered) return std::nullopt;
      return Value{{"bufferedData", b64(*buffered)}};
    }
    if (c["method"] == "Network.getRequestPostData") return std::nullopt;
    return Value::object();
  };
}

TEST(CaptureNetwork, AFetchOfAnAdmittedSiteGivesItsRequestAndResponsePhases) {
  Capture capture(settings_for(OffAllowlist::Host), body_answers(R"({"ok":true})", std::nullopt));
  capture.event("Network.requestWillBeSent",
                request_event("R1", "http://chat.localhost/api", "Fetch",
                              Value{{"wallTime", 1700000000.5}, {"timestamp", 1000.25}}));
  Value request = capture.next();
  EXPECT_EQ(request["phase"], "request");
  EXPECT_EQ(request["request_id"], "R1");
  EXPECT_TRUE(request.contains("ts_ms"));
  EXPECT_FALSE(request.contains("tab"));
  capture.event("Network.responseReceived", response_event("R1", 65537, "application/json"));
  capture.event("Network.loadingFinished", Value{{"requestId", "R1"}, {"timestamp", 1001.5}});
  Value response = capture.next();
  EXPECT_EQ(response["phase"], "response");
  EXPECT_EQ(response["status"], 1);
  EXPECT_EQ(response["response_body"], R"({"ok":true})");
  EXPECT_EQ(response["ts_ms"], 1700000001750.0);
  // Without wallTime no times; a script, an internal URL and an off-allowlist page: nothing.
  capture.event("Network.requestWillBeSent",
                request_event("R2", "http://chat.localhost/d", "Document"));
  capture.event("Network.requestWillBeSent",
                request_event("R3", "http://chat.localhost/s.js", "Script"));
  capture.event("Network.requestWillBeSent",
                request_event("R4", "data:text/plain,x", "Fetch",
                              Value{{"documentURL", "http://chat.localhost/"}}));
  capture.event("Network.requestWillBeSent",
                request_event("R5", "http://other.localhost/", "Fetch"));
  capture.event("Network.requestWillBeSent",
                request_event("R6", "http://cdn.localhost/x", "XHR",
                              Value{{"documentURL", "http://chat.localhost/"}}));
  request = capture.next();
  EXPECT_EQ(request["request_id"], "R2");
  EXPECT_FALSE(request.contains("ts_ms"));
  EXPECT_EQ(capture.next()["request_id"], "R6");
  capture.event("Network.responseReceived", response_event("R2", "200", "text/html"));
  capture.event("Network.loadingFinished", Value{{"requestId", "R2"}});
  response = capture.next();
  EXPECT_EQ(response["status"], 0);
  EXPECT_FALSE(response.contains("response_body"));
  EXPECT_FALSE(response.contains("ts_ms"));
  EXPECT_TRUE(capture.quiet());
  // The document's body is never read.
  for (const auto& c : capture.browser().log())
    EXPECT_NE(c["params"].value("requestId", ""), "R2") << c.dump();
}

TEST(CaptureNetwork, ARequestBodyThatComesAfterTheResponseGivesOneRequestAndOneResponseRecord) {
  Capture capture(settings_for(OffAllowlist::Host), body_answers("reply", std::nullopt));
  capture.event("Network.requestWillBeSent",
                request_event("R1", "http://chat.localhost/chat", "Fetch", Value::object(),
                              Value{{"method", "POST"}, {"hasPostData", true}}),
                "S1");
  ASSERT_TRUE(capture.wait_for_method("S1", "Network.getRequestPostData"));
  EXPECT_EQ(capture.command("S1", "Network.getRequestPostData")["params"],
            (Value{{"requestId", "R1"}}));
  capture.event("Network.responseReceived", response_event("R1", 200, "application/json"), "S1");
  capture.event("Network.loadingFinished", Value{{"requestId", "R1"}, {"timestamp", 5}}, "S1");
  EXPECT_TRUE(capture.quiet());
  const std::string prompt(1'500'000, 'p');
  capture.browser().fake().reply(
      capture.command("S1", "Network.getRequestPostData")["id"].get<std::uint64_t>(),
      Value{{"postData", prompt}});
  Value request = capture.next();
  EXPECT_EQ(request["phase"], "request");
  EXPECT_TRUE(request["request_body"] == prompt);
  EXPECT_FALSE(request.contains("status"));
  EXPECT_FALSE(request.contains("mime"));
  Value response = capture.next();
  EXPECT_EQ(response["phase"], "response");
  EXPECT_EQ(response["response_body"], "reply");
  // The request body is recorded once, with its request.
  EXPECT_FALSE(response.contains("request_body"));
  EXPECT_TRUE(capture.quiet());
}

// Announces request R1 of an admitted page and its event-stream response, past the request's
// record.
void begin_stream(Capture& capture, const std::string& url, const std::string& type) {
  capture.event("Network.requestWillBeSent", request_event("R1", url, type));
  EXPECT_EQ(capture.next()["phase"], "request");
  capture.event("Network.responseReceived", response_event("R1", 200, "text/event-stream"));
}

TEST(CaptureNetwork, AnEventStreamIsJoinedFromItsBufferedBytesAndLaterChunks) {
  Capture capture(settings_for(OffAllowlist::Host), body_answers("unused", "data: a\n"));
  begin_stream(capture, "http://chat.localhost/sse", "EventSource");
  capture.event("Network.dataReceived", Value{{"requestId", "R1"}, {"data", b64("data: b\n")}});
  capture.event("Network.dataReceived", Value{{"requestId", "R1"}});
  capture.event("Network.dataReceived", Value{{"requestId", "R9"}, {"data", b64("x")}});
  capture.event("Network.loadingFinished", Value{{"requestId", "R1"}, {"timestamp", 3}});
  EXPECT_EQ(capture.next()["response_body"], "data: a\ndata: b\n");
  EXPECT_TRUE(capture.command(std::nullopt, "Network.getResponseBody").is_null());
  // A MIME type with parameters is not an event stream: fetched after the finish.
  capture.event("Network.requestWillBeSent", request_event("R2", "http://chat.localhost/x", "XHR"));
  EXPECT_EQ(capture.next()["phase"], "request");
  capture.event("Network.responseReceived",
                response_event("R2", 200, "text/event-stream; charset=utf-8"));
  capture.event("Network.loadingFinished", Value{{"requestId", "R2"}, {"timestamp", 3}});
  EXPECT_EQ(capture.next()["response_body"], "unused");
}

TEST(CaptureNetwork, AStreamThatCannotOpenIsFetchedAfterItsFinish) {
  Capture capture(settings_for(OffAllowlist::Host), [](const Value& c) -> std::optional<Value> {
    if (c["method"] == "Network.streamResourceContent") return std::nullopt;
    if (c["method"] == "Network.getResponseBody")
      return Value{{"body", b64("\xff ok")}, {"base64Encoded", true}};
    return Value::object();
  });
  capture.event("Network.requestWillBeSent",
                request_event("R1", "http://chat.localhost/sse", "Fetch"));
  EXPECT_EQ(capture.next()["phase"], "request");
  capture.event("Network.responseReceived", response_event("R1", 200, "text/event-stream"));
  ASSERT_TRUE(capture.wait_for_method(std::nullopt, "Network.streamResourceContent"));
  auto id =
      capture.command(std::nullopt, "Network.streamResourceContent")["id"].get<std::uint64_t>();
  capture.event("Network.loadingFinished", Value{{"requestId", "R1"}, {"timestamp", 3}});
  EXPECT_TRUE(capture.quiet());
  capture.browser().fake().send(
      Value{{"id", id}, {"error", {{"code", -32000}, {"message", "no"}}}});
  EXPECT_EQ(capture.next()["response_body"], "\xef\xbf\xbd ok");
}

TEST(CaptureNetwork, FailuresRedirectsAndThePipeClosingMidStream) {
  auto bodies = body_answers("body", "part");
  Capture capture(settings_for(OffAllowlist::Host), [&](const Value& c) -> std::optional<Value> {
    // The stream of O1 stays unopened, so only its chunks are in hand when the pipe closes.
    if (c["method"] == "Network.streamResourceContent" && c["params"]["requestId"] == "O1")
      return std::nullopt;
    return bodies(c);
  });
  // Failed before any response: only the request phase.
  capture.event("Network.requestWillBeSent",
                request_event("F1", "http://chat.localhost/a", "Fetch"));
  EXPECT_EQ(capture.next()["request_id"], "F1");
  capture.event("Network.loadingFailed", Value{{"requestId", "F1"}});
  // A redirect: the first hop keeps only its request phase.
  capture.event("Network.requestWillBeSent",
                request_event("RD", "http://chat.localhost/old", "Fetch"));
  capture.event("Network.requestWillBeSent",
                request_event("RD", "http://chat.localhost/new", "Fetch"));
  EXPECT_EQ(capture.next()["url"], "http://chat.localhost/old");
  EXPECT_EQ(capture.next()["url"], "http://chat.localhost/new");
  capture.event("Network.responseReceived", response_event("RD", 200, "application/json"));
  capture.event("Network.loadingFinished", Value{{"requestId", "RD"}, {"timestamp", 1}});
  Value done = capture.next();
  EXPECT_EQ(done["url"], "http://chat.localhost/new");
  EXPECT_EQ(done["response_body"], "body");
  // Failed after a streamed response: completed with what came.
  capture.event("Network.requestWillBeSent",
                request_event("F2", "http://chat.localhost/s", "Fetch"));
  EXPECT_EQ(capture.next()["request_id"], "F2");
  capture.event("Network.responseReceived", response_event("F2", 200, "text/event-stream"));
  capture.event("Network.dataReceived", Value{{"requestId", "F2"}, {"data", b64("+more")}});
  capture.event("Network.loadingFailed", Value{{"requestId", "F2"}});
  EXPECT_EQ(capture.next()["response_body"], "part+more");
  // Open at the end: a streaming response with bytes is completed, the others are dropped.
  capture.event("Network.requestWillBeSent",
                request_event("O1", "http://chat.localhost/o1", "Fetch"));
  capture.event("Network.requestWillBeSent",
                request_event("O2", "http://chat.localhost/o2", "Fetch"));
  EXPECT_EQ(capture.next()["request_id"], "O1");
  EXPECT_EQ(capture.next()["request_id"], "O2");
  capture.event("Network.responseReceived", response_event("O1", 200, "text/event-stream"));
  capture.event("Network.dataReceived", Value{{"requestId", "O1"}, {"data", b64(" so far")}});
  EXPECT_TRUE(capture.quiet());
  auto rest = capture.end();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["request_id"], "O1");
  EXPECT_EQ(rest[0]["phase"], "response");
  EXPECT_EQ(rest[0]["response_body"], " so far");
}

// Settings whose one adapter rule matches only `path` on chat.localhost, in `phase`.
std::shared_ptr<CaptureSettings> settings_with_rule(OffAllowlist policy, std::string path,
                                                    std::string phase = "request") {
  auto settings = settings_for(policy);
  auto adapter = adapter::parse_adapter(R"(id = "test-chat"
version = 1
origins = ["chat.localhost"]
[[network]]
match = { path = ")" + path + R"(", phase = ")" +
                                        phase + R"(" }
emit = "ai.prompt"
extract = { text = "$.body.message" }
)");
  EXPECT_TRUE(adapter.ok()) << adapter.error().to_string();
  settings->rules.adapters = {*adapter};
  return settings;
}

// Whether any command was sent about the request `id`.
bool touched(Capture& capture, std::string_view id) {
  for (const auto& c : capture.browser().log()) {
    if (c["params"].is_object() && c["params"].value("requestId", "") == id) return true;
  }
  return false;
}

TEST(CaptureNetwork, ARedirectToAPageOffTheAllowlistLeavesTheAdmittedHopItsRequestAlone) {
  for (OffAllowlist policy : {OffAllowlist::Block, OffAllowlist::Host, OffAllowlist::None}) {
    Capture capture(settings_for(policy), body_answers("foreign", std::nullopt));
    capture.event("Network.requestWillBeSent",
                  request_event("D1", "http://chat.localhost/login", "Document",
                                Value{{"documentURL", "http://chat.localhost/login"}}));
    EXPECT_EQ(capture.next()["url"], "http://chat.localhost/login");
    capture.event("Network.requestWillBeSent",
                  request_event("D1", "http://other.localhost/landing", "Document",
                                Value{{"documentURL", "http://other.localhost/landing"}}));
    capture.event("Network.responseReceived", response_event("D1", 404, "text/plain"));
    capture.event("Network.loadingFinished", Value{{"requestId", "D1"}, {"timestamp", 2}});
    // The foreign page's status and type are nobody's record.
    EXPECT_TRUE(capture.quiet());
  }
}

TEST(CaptureNetwork, StreamsNoRuleKeepsAreNeitherReadNorHeld) {
  for (OffAllowlist policy : {OffAllowlist::Block, OffAllowlist::Host}) {
    Capture capture(settings_with_rule(policy, "/api/**"), body_answers("x", "data: x\n"));
    // Off the allowlist, asked for by an admitted page.
    capture.event("Network.requestWillBeSent",
                  request_event("X1", "http://other.localhost/sse", "EventSource",
                                Value{{"documentURL", "http://chat.localhost/"}}));
    // Admitted, but no rule matches the path.
    capture.event("Network.requestWillBeSent",
                  request_event("U1", "http://chat.localhost/events", "EventSource",
                                Value::object(), Value{{"method", "POST"}, {"postData", "p"}}));
    if (policy == OffAllowlist::Host) {
      Value host_only = capture.next();
      EXPECT_EQ(host_only["request_id"], "X1");
    }
    Value unmatched = capture.next();
    EXPECT_EQ(unmatched["request_id"], "U1");
    EXPECT_FALSE(unmatched.contains("request_body"));
    for (const char* id : {"X1", "U1"}) {
      capture.event("Network.responseReceived", response_event(id, 200, "text/event-stream"));
      capture.event("Network.dataReceived",
                    Value{{"requestId", id}, {"dataLength", 8}, {"data", b64("data: y\n")}});
      capture.event("Network.loadingFinished", Value{{"requestId", id}, {"timestamp", 2}});
    }
    if (policy == OffAllowlist::Host) {
      EXPECT_FALSE(capture.next().contains("response_body"));
    }
    EXPECT_FALSE(capture.next().contains("response_body"));
    EXPECT_TRUE(capture.quiet());
    EXPECT_FALSE(touched(capture, "X1"));
    EXPECT_FALSE(touched(capture, "U1"));
  }
}

// The browser drops what its buffer cannot hold, and a stream opened after that gives nothing
// of it: the body is missing, never an empty one that looks whole.
TEST(CaptureNetwork, AStreamThatMissedTheBodysStartLeavesTheBodyMissing) {
  Capture capture(settings_for(OffAllowlist::Host), body_answers("unused", ""));
  capture.event("Network.requestWillBeSent",
                request_event("R1", "http://chat.localhost/big", "Fetch"));
  EXPECT_EQ(capture.next()["phase"], "request");
  capture.event("Network.dataReceived", Value{{"requestId", "R1"}, {"dataLength", 65536}});
  capture.event("Network.responseReceived", response_event("R1", 200, "text/event-stream"));
  ASSERT_TRUE(capture.wait_for_method(std::nullopt, "Network.streamResourceContent"));
  capture.event("Network.dataReceived", Value{{"requestId", "R1"}, {"dataLength", 65536}});
  capture.event("Network.loadingFinished", Value{{"requestId", "R1"}, {"timestamp", 2}});
  Value response = capture.next();
  EXPECT_EQ(response["phase"], "response");
  EXPECT_FALSE(response.contains("response_body")) << response.dump();
  EXPECT_FALSE(response.contains("truncated"));
}

TEST(CaptureNetwork, AStreamIsKeptToTheBodyLimitAndMarkedTruncated) {
  Capture capture(settings_for(OffAllowlist::Host), body_answers("unused", "data: "));
  begin_stream(capture, "http://chat.localhost/long", "Fetch");
  ASSERT_TRUE(capture.wait_for_method(std::nullopt, "Network.streamResourceContent"));
  const std::string chunk(256 * 1024, 'a');
  for (int i = 0; i < 12; ++i) {
    capture.event("Network.dataReceived",
                  Value{{"requestId", "R1"}, {"dataLength", chunk.size()}, {"data", b64(chunk)}});
  }
  capture.event("Network.loadingFinished", Value{{"requestId", "R1"}, {"timestamp", 2}});
  Value response = capture.next();
  ASSERT_TRUE(response["response_body"].is_string()) << response.dump().substr(0, 200);
  EXPECT_EQ(response["response_body"].get<std::string>().size(), CaptureRules::kMaxBodyBytes);
  EXPECT_EQ(response["truncated"], true);
}

// A reply that a response rule reads is streamed from its request's announcement, before its
// answer starts; one that no rule keeps is never read.
TEST(CaptureNetwork, AReplyARuleReadsStreamsFromItsAnnouncementAndNoneOtherIsRead) {
  Capture capture(settings_with_rule(OffAllowlist::Host, "/api/**", "response"),
                  body_answers("unused", ""));
  capture.event("Network.requestWillBeSent",
                request_event("R1", "http://chat.localhost/api/chat", "Fetch"), "S1");
  capture.event("Network.requestWillBeSent",
                request_event("R2", "http://chat.localhost/other", "Fetch"), "S1");
  EXPECT_EQ(capture.next()["request_id"], "R1");
  EXPECT_EQ(capture.next()["request_id"], "R2");
  ASSERT_TRUE(capture.wait_for_method("S1", "Network.streamResourceContent"));
  EXPECT_EQ(capture.command("S1", "Network.streamResourceContent")["params"],
            (Value{{"requestId", "R1"}}));
  for (const char* id : {"R1", "R2"}) {
    capture.event("Network.responseReceived", response_event(id, 200, "application/json"), "S1");
  }
  const std::string body = R"({"reply":"all of it"})";
  capture.event("Network.dataReceived",
                Value{{"requestId", "R1"}, {"dataLength", body.size()}, {"data", b64(body)}}, "S1");
  capture.event("Network.dataReceived", Value{{"requestId", "R2"}, {"dataLength", 5}}, "S1");
  for (const char* id : {"R1", "R2"}) {
    capture.event("Network.loadingFinished", Value{{"requestId", id}, {"timestamp", 2}}, "S1");
  }
  // R1 waits for its stream's answer, so the two may come in either order.
  std::map<std::string, Value> responses;
  for (int i = 0; i < 2; ++i) {
    Value r = capture.next();
    responses[r.value("request_id", "")] = r;
  }
  EXPECT_EQ(responses["R1"]["response_body"], body);
  ASSERT_TRUE(responses.count("R2"));
  EXPECT_FALSE(responses["R2"].contains("response_body"));
  auto m = capture.methods_of("S1");
  EXPECT_EQ(std::count(m.begin(), m.end(), "Network.streamResourceContent"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "Network.getResponseBody"), 0);
  EXPECT_FALSE(touched(capture, "R2"));
}

// A pass-through service worker makes the page's request again: one exchange, the page's,
// whichever of the two the browser announces first.
TEST(CaptureNetwork, AServiceWorkersCopyOfAPagesRequestIsNotASecondExchange) {
  for (const bool worker_first : {false, true}) {
    SCOPED_TRACE(worker_first ? "the worker's copy announced first" : "the page's first");
    Capture capture(settings_for(OffAllowlist::Host), body_answers("reply", std::nullopt));
    capture.event("Target.attachedToTarget", attach("S1", "P1", "page"));
    EXPECT_EQ(capture.next()["action"], "created");
    capture.event("Target.attachedToTarget", attach("S-sw", "W1", "service_worker"));
    ASSERT_TRUE(capture.wait_for_method("S-sw", "Runtime.runIfWaitingForDebugger"));
    const Value post{{"method", "POST"}, {"postData", R"({"message":"hi"})"}};
    const Value from_worker{{"documentURL", "http://chat.localhost/sw.js"}};
    auto page = [&] {
      capture.event(
          "Network.requestWillBeSent",
          request_event("R1", "http://chat.localhost/chat", "Fetch", Value::object(), post), "S1");
    };
    auto worker = [&] {
      capture.event("Network.requestWillBeSent",
                    request_event("W9", "http://chat.localhost/chat", "Fetch", from_worker, post),
                    "S-sw");
    };
    if (worker_first) worker();
    page();
    if (!worker_first) worker();
    // The worker's own requests, to another address or with another body, are its own
    // exchanges; their request phases wait for their ends.
    capture.event("Network.requestWillBeSent",
                  request_event("W10", "http://chat.localhost/sync", "Fetch", from_worker), "S-sw");
    capture.event("Network.requestWillBeSent",
                  request_event("W11", "http://chat.localhost/chat", "Fetch", from_worker,
                                Value{{"method", "POST"}, {"postData", R"({"message":"bye"})"}}),
                  "S-sw");
    EXPECT_EQ(capture.next()["request_id"], "R1");
    EXPECT_TRUE(capture.quiet());
    capture.event("Network.responseReceived", response_event("W9", 200, "application/json"),
                  "S-sw");
    capture.event("Network.loadingFinished", Value{{"requestId", "W9"}, {"timestamp", 2}}, "S-sw");
    capture.event("Network.responseReceived", response_event("R1", 200, "application/json"), "S1");
    capture.event("Network.loadingFinished", Value{{"requestId", "R1"}, {"timestamp", 3}}, "S1");
    Value response = capture.next();
    EXPECT_EQ(response["request_id"], "R1");
    EXPECT_EQ(response["phase"], "response");
    EXPECT_EQ(response["response_body"], "reply");
    capture.event("Network.responseReceived", response_event("W10", 200, "application/json"),
                  "S-sw");
    capture.event("Network.loadingFinished", Value{{"requestId", "W10"}, {"timestamp", 4}}, "S-sw");
    Value request = capture.next();
    EXPECT_EQ(request["request_id"], "W10");
    EXPECT_EQ(request["phase"], "request");
    response = capture.next();
    EXPECT_EQ(response["request_id"], "W10");
    EXPECT_EQ(response["phase"], "response");
    EXPECT_TRUE(capture.quiet());
    EXPECT_FALSE(touched(capture, "W9"));
    // One still open when the browser goes keeps its request phase.
    std::vector<Value> rest = capture.end();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]["request_id"], "W11");
    EXPECT_EQ(rest[0]["phase"], "request");
    EXPECT_EQ(rest[0]["request_body"], R"({"message":"bye"})");
  }
}

// A chat call that a page off the allowlist makes to an admitted site's address is not the
// candidate's exchange: no body, no adapter record. The browser names the page as the request's
// document; a blob: document counts as the address it was made under.
TEST(CaptureNetwork, ACallFromAPageOffTheAllowlistIsNoExchangeOfTheCandidates) {
  struct Case {
    std::optional<std::string> document;
    bool whole;
    std::string type = "Fetch";
  };
  for (const Case& c :
       {Case{std::nullopt, true}, Case{"http://chat.localhost/c/1", true},
        Case{"blob:http://chat.localhost/4f2a", true}, Case{"http://other.localhost/", false},
        Case{"about:blank", false}, Case{"about:srcdoc", false},
        Case{"data:text/html,<form>", false}, Case{"blob:http://other.localhost/4f2a", false},
        // A frame made to load the address by a form: the document named is the one it loads,
        // whatever page submitted the form.
        Case{"http://chat.localhost/api/chat?x=1", false, "Document"}}) {
    SCOPED_TRACE(c.document.value_or("no document") + " " + c.type);
    Capture capture(settings_for(OffAllowlist::Host), body_answers("{}", std::nullopt));
    Value extra = Value::object();
    if (c.document) extra["documentURL"] = *c.document;
    capture.event("Network.requestWillBeSent",
                  request_event("R1", "http://chat.localhost/api/chat?x=1", c.type, extra,
                                Value{{"method", "POST"}, {"postData", R"({"message":"hi"})"}}));
    std::vector<Value> got = capture.until_quiet(true);
    ASSERT_EQ(got.size(), c.whole ? 2u : 1u);
    EXPECT_EQ(got[0]["type"], "net");
    EXPECT_EQ(got[0].contains("request_body"), c.whole);
    EXPECT_EQ(got[0]["url"],
              c.whole ? "http://chat.localhost/api/chat?x=1" : "http://chat.localhost/api/chat");
    if (c.whole) {
      EXPECT_EQ(got[1]["fields"]["text"], "hi");
    }
  }
}

// ---- bounds of what a session follows, holds and writes

TEST(CaptureBounds, PastTheRequestsItFollowsTheLongestFollowedIsLetGoAndCounted) {
  Capture capture(settings_for(OffAllowlist::Host), body_answers("reply", std::nullopt));
  const std::size_t n = capture::kMaxTrackedRequests + 44;
  for (std::size_t i = 0; i < n; ++i) {
    capture.event("Network.requestWillBeSent",
                  request_event("R" + std::to_string(i), "http://chat.localhost/api", "Fetch"));
  }
  EXPECT_EQ(capture.until_quiet().size(), n);
  const std::string last = "R" + std::to_string(n - 1);
  for (const std::string& id : {std::string("R0"), last}) {
    capture.event("Network.responseReceived", response_event(id, 200, "application/json"));
    capture.event("Network.loadingFinished", Value{{"requestId", id}, {"timestamp", 2}});
  }
  Value response = capture.next();
  EXPECT_EQ(response["request_id"], last);
  EXPECT_EQ(response["response_body"], "reply");
  EXPECT_TRUE(capture.quiet());
  EXPECT_EQ(capture.shared().drops.take().requests, 44u);
}

TEST(CaptureBounds, PastTheBodyBytesItHoldsTheLongestFollowedIsLetGo) {
  Capture capture(settings_for(OffAllowlist::Host), body_answers("unused", ""));
  const std::string chunk(CaptureRules::kMaxBodyBytes, 'a');
  const std::size_t n = capture::kMaxHeldBytes / chunk.size() + 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "R" + std::to_string(i);
    capture.event("Network.requestWillBeSent",
                  request_event(id, "http://chat.localhost/sse", "EventSource"));
    capture.event("Network.responseReceived", response_event(id, 200, "text/event-stream"));
    capture.event("Network.dataReceived",
                  Value{{"requestId", id}, {"dataLength", chunk.size()}, {"data", b64(chunk)}});
  }
  EXPECT_EQ(capture.until_quiet().size(), n);
  const std::string last = "R" + std::to_string(n - 1);
  for (const std::string& id : {std::string("R0"), std::string("R1"), last})
    capture.event("Network.loadingFinished", Value{{"requestId", id}, {"timestamp", 2}});
  Value response = capture.next();
  EXPECT_EQ(response["request_id"], last);
  EXPECT_EQ(response["response_body"].get<std::string>().size(), chunk.size());
  EXPECT_TRUE(capture.quiet());
  EXPECT_EQ(capture.shared().drops.take().requests, 2u);
}

TEST(CaptureBounds, PastTheBytesItWritesASecondRecordsAreLeftOutCountedAndTheBudgetRefills) {
  wait::ManualClock clock;
  auto settings = settings_for(OffAllowlist::Host);
  settings->clock = &clock;
  Capture capture(settings, body_answers("reply", std::nullopt));
  // Each request's records are about 2 MiB: its net record and the prompt the rule takes.
  const std::string body = R"({"message":")" + std::string(std::size_t{1} << 20, 'p') + R"("})";
  auto post = [&](const std::string& id) {
    capture.event("Network.requestWillBeSent",
                  request_event(id, "http://chat.localhost/api", "Fetch", Value::object(),
                                Value{{"method", "POST"}, {"postData", body}}));
  };
  for (int i = 0; i < 12; ++i) post("P" + std::to_string(i));
  const std::size_t written = capture.until_quiet().size();
  // The 16 MiB a quiet capture may write at once.
  EXPECT_GE(written, 6u);
  EXPECT_LE(written, 8u);
  const capture::CaptureDrops::Counts dropped = capture.shared().drops.take();
  EXPECT_GE(dropped.records, 12 - written);
  EXPECT_GE(dropped.record_bytes, (12 - written) << 20);
  // A second later 2 MiB more may go: one more request's records.
  clock.advance(1s);
  post("Q1");
  post("Q2");
  std::vector<Value> later = capture.until_quiet();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["request_id"], "Q1");
}

// A page off the allowlist that frames the chat and sends requests to another port of the
// chat's host faster than they are answered: they are followed within a bound of their own, and
// the chat's streamed reply, the longest followed of all, is still recorded whole.
TEST(CaptureBounds, AFloodFromAPageOffTheAllowlistNeverLetsGoAnAllowListedPagesExchange) {
  Capture capture(settings_for(OffAllowlist::Host), body_answers("unused", ""));
  const Value chat_page{{"documentURL", "http://chat.localhost/c/1"}};
  capture.event("Network.requestWillBeSent",
                request_event("C1", "http://chat.localhost/api/chat", "Fetch", chat_page,
                              Value{{"method", "POST"}, {"postData", R"({"message":"hi"})"}}));
  capture.event("Network.responseReceived", response_event("C1", 200, "text/event-stream"));
  capture.event("Network.dataReceived",
                Value{{"requestId", "C1"}, {"dataLength", 13}, {"data", b64("data: hello\n\n")}});
  const std::size_t flood = 1000;
  for (std::size_t i = 0; i < flood; ++i) {
    capture.event("Network.requestWillBeSent",
                  request_event("F" + std::to_string(i),
                                "http://chat.localhost:8081/ping?n=" + std::to_string(i), "Fetch",
                                Value{{"documentURL", "http://other.localhost/"}}));
  }
  // Its calls are recorded, without query or body.
  std::vector<Value> requests = capture.until_quiet();
  ASSERT_EQ(requests.size(), flood + 1);
  EXPECT_EQ(requests.back()["url"], "http://chat.localhost:8081/ping");
  capture.event("Network.loadingFinished", Value{{"requestId", "C1"}, {"timestamp", 2}});
  Value reply = capture.next();
  EXPECT_EQ(reply["request_id"], "C1");
  EXPECT_EQ(reply["response_body"], "data: hello\n\n");
  // The flood's own last calls are still followed to their end.
  const std::string last = "F" + std::to_string(flood - 1);
  capture.event("Network.responseReceived", response_event(last, 200, "application/json"));
  capture.event("Network.loadingFinished", Value{{"requestId", last}, {"timestamp", 2}});
  Value theirs = capture.next();
  EXPECT_EQ(theirs["request_id"], last);
  EXPECT_FALSE(theirs.contains("response_body"));
  const capture::CaptureDrops::Counts dropped = capture.shared().drops.take();
  EXPECT_EQ(dropped.requests, 0u);
  EXPECT_EQ(dropped.off_list_requests, flood - capture::kMaxOffListTrackedRequests);
}

// What a page off the allowlist writes of its own making is cut, and written within a budget
// of its own: it neither fills the journal at the rate of the chat's budget nor spends that
// budget.
TEST(CaptureBounds, APageOffTheAllowlistWritesItsLongPathsCutAndWithinItsOwnBudget) {
  wait::ManualClock clock;
  auto settings = settings_for(OffAllowlist::Host);
  settings->clock = &clock;
  Capture capture(settings, body_answers("reply", std::nullopt));
  const std::string path(std::size_t{64} << 10, 'p');
  std::size_t sent = 0;
  auto flood = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++sent) {
      capture.event("Network.requestWillBeSent",
                    request_event("F" + std::to_string(sent), "http://chat.localhost/" + path,
                                  "Fetch", Value{{"documentURL", "http://other.localhost/"}}));
    }
  };
  // Written: how many records and about how many bytes.
  auto written = [&] {
    std::pair<std::size_t, std::size_t> out{0, 0};
    for (const Value& r : capture.until_quiet()) {
      EXPECT_LE(r["url"].get<std::string>().size(), kMaxBareUrlBytes);
      ++out.first;
      out.second += capture::approx_json_bytes(r);
    }
    return out;
  };
  flood(400);
  const auto [first, first_bytes] = written();
  EXPECT_GE(first, 100u);
  EXPECT_LE(first_bytes, capture::kOffListWriteBurstBytes);
  clock.advance(1s);
  flood(400);
  const auto [second, second_bytes] = written();
  EXPECT_GE(second, 10u);
  // No more in all than the burst and a second's rate.
  EXPECT_LE(first_bytes + second_bytes,
            capture::kOffListWriteBurstBytes + capture::kOffListWriteBytesPerSecond);
  capture::CaptureDrops::Counts dropped = capture.shared().drops.take();
  EXPECT_EQ(dropped.off_list_records, 800 - first - second);
  EXPECT_EQ(dropped.records, 0u);
  // The chat's budget is whole: a prompt of 4 MiB goes out at once.
  const std::string body = R"({"message":")" + std::string(std::size_t{4} << 20, 'q') + R"("})";
  capture.event("Network.requestWillBeSent",
                request_event("P1", "http://chat.localhost/api", "Fetch",
                              Value{{"documentURL", "http://chat.localhost/c/1"}},
                              Value{{"method", "POST"}, {"postData", body}}));
  Value prompt = capture.next();
  EXPECT_EQ(prompt["request_id"], "P1");
  EXPECT_TRUE(prompt.contains("request_body"));
}

// A page off the allowlist that changes its address without end writes its navigations, by
// host, within its own budget; an allow-listed page's navigation still goes out.
TEST(CaptureBounds, NavigationsByHostAloneAreWrittenWithinTheBudgetOfPagesOffTheAllowlist) {
  wait::ManualClock clock;
  auto settings = settings_for(OffAllowlist::Host);
  settings->clock = &clock;
  Capture capture(settings);
  capture.event("Target.attachedToTarget", attach("S1", "P1", "page"));
  EXPECT_EQ(capture.next()["action"], "created");
  // Records of some 200 bytes, twice the burst of them.
  const std::string host = std::string(63, 'h') + "." + std::string(63, 'h') + ".other.localhost";
  const std::size_t n = 2 * capture::kOffListWriteBurstBytes / 200;
  for (std::size_t i = 0; i < n; ++i) {
    capture.event("Page.navigatedWithinDocument",
                  Value{{"frameId", "P1"}, {"url", "http://" + host + "/" + std::to_string(i)}},
                  "S1");
  }
  capture.event("Page.navigatedWithinDocument",
                Value{{"frameId", "P1"}, {"url", "http://chat.localhost/c/1"}}, "S1");
  std::vector<Value> got = capture.until_quiet();
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), n);
  EXPECT_EQ(got.back()["url"], "http://chat.localhost/c/1");
  const capture::CaptureDrops::Counts dropped = capture.shared().drops.take();
  EXPECT_EQ(dropped.off_list_records, n - (got.size() - 1));
  EXPECT_EQ(dropped.records, 0u);
}

#if defined(__linux__)
long threads_of_this_process() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return -1;
}
#endif

// The browser answers a stream's opening only once the response begins, which a server may
// never do: few are opened that early, and none has a thread waiting for its answer.
TEST(CaptureBounds, FewStreamsOpenBeforeTheirResponseAndNoThreadWaitsForOne) {
  Capture capture(settings_with_rule(OffAllowlist::Host, "/api/**", "response"),
                  body_answers("unused", std::nullopt));
#if defined(__linux__)
  const long before = threads_of_this_process();
#endif
  for (int i = 0; i < 100; ++i) {
    capture.event(
        "Network.requestWillBeSent",
        request_event("S" + std::to_string(i), "http://chat.localhost/api/chat", "Fetch"));
  }
  EXPECT_EQ(capture.until_quiet().size(), 100u);
  auto opened = [&] {
    auto m = capture.methods_of(std::nullopt);
    return static_cast<std::size_t>(
        std::count(m.begin(), m.end(), "Network.streamResourceContent"));
  };
  EXPECT_EQ(opened(), capture::kMaxEarlyStreams);
#if defined(__linux__)
  EXPECT_LT(threads_of_this_process() - before, 8);
#endif
  // One that was not opened early is opened at its response.
  capture.event("Network.responseReceived", response_event("S99", 200, "application/json"));
  EXPECT_TRUE(capture.browser().wait_log(
      [&](const std::vector<Value>&) { return opened() == capture::kMaxEarlyStreams + 1; }));
}

// A page that makes many frames and workers, and a browser slow to answer their setups or the
// answers to paused requests: each setup waits in turn for its answers, and no thread waits.
TEST(CaptureBounds, ManyTargetsAndPausedRequestsHaveNoThreadWaitingForTheBrowser) {
  // Only discovery is answered; every target's first setup command stays unanswered.
  Capture capture(settings_for(OffAllowlist::Block), [](const Value& c) -> std::optional<Value> {
    if (c["method"].get<std::string>().starts_with("Target.")) return Value::object();
    return std::nullopt;
  });
  ASSERT_TRUE(capture.wait_for_method(std::nullopt, "Target.getTargets"));
#if defined(__linux__)
  const long before = threads_of_this_process();
#endif
  constexpr int kEach = 300;
  capture.event("Target.attachedToTarget", attach("S-page", "P0", "page"));
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    capture.event("Target.attachedToTarget", attach("S-w" + n, "W" + n, "worker"), "S-page");
    capture.event("Target.attachedToTarget", attach("S-f" + n, "F" + n, "iframe"), "S-page");
    capture.event("Fetch.requestPaused",
                  Value{{"requestId", "r" + n}, {"request", {{"url", "http://other.localhost/"}}}},
                  "S-page");
  }
  auto sent = [&](std::string_view method) {
    std::size_t n = 0;
    for (const auto& c : capture.browser().log()) n += c["method"] == method;
    return n;
  };
  ASSERT_TRUE(capture.browser().wait_log([&](const std::vector<Value>&) {
    return sent("Network.enable") == kEach && sent("Page.enable") == kEach + 1 &&
           sent("Fetch.failRequest") == kEach;
  }));
#if defined(__linux__)
  EXPECT_LT(threads_of_this_process() - before, 8);
#endif
  // Each waits for its first answer before it goes on.
  EXPECT_EQ(sent("Runtime.runIfWaitingForDebugger"), 0u);
}

// An observer whose recorder has gone ends its capture at once, whatever the browser still sends.
TEST(CaptureBounds, AnAbandonedSessionEndsAtOnceAndMakesNothingMore) {
  Capture capture(settings_for(OffAllowlist::Host));
  capture.shared().abandon = true;
  capture.event("Network.requestWillBeSent",
                request_event("R1", "http://chat.localhost/api", "Fetch"));
  EXPECT_TRUE(capture.ended_within(10s));
  EXPECT_TRUE(capture.quiet());
}

TEST(CaptureBodies, LenientBase64AndRequestKeys) {
  EXPECT_EQ(capture::base64_decode_lenient("aGk="), "hi");
  EXPECT_EQ(capture::base64_decode_lenient("aG k=\n"), "hi");
  EXPECT_EQ(capture::base64_decode_lenient("+/8="), "\xfb\xff");
  EXPECT_EQ(capture::base64_decode_lenient("-_8"), "\xfb\xff");
  EXPECT_EQ(capture::base64_decode_lenient("a"), "");
  // Decoded in its own buffer: a long text of every byte value, in both alphabets, broken into
  // lines, comes back whole.
  std::string bytes;
  for (int i = 0; i < 3 * 70001; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  for (std::string text : {crypto::base64_encode(bytes), crypto::base64url_encode(bytes)}) {
    for (std::size_t at = 76; at < text.size(); at += 77) text.insert(at, "\n");
    EXPECT_EQ(capture::base64_decode_lenient(std::move(text)), bytes);
  }
  EXPECT_EQ(capture::request_id_of_key("|R1"), "R1");
  EXPECT_EQ(capture::request_id_of_key("S|R|2"), "R|2");
  EXPECT_EQ(capture::request_id_of_key("plain"), "plain");
}

}  // namespace
}  // namespace vq::browser
