// The page script in a real browser: headless chromium driven over its debugging pipe, a page
// from a loopback server, the page-script configuration injected as the DevTools path injects
// it (or posted as the extension posts it), and the reports read back through the binding.
#include "browser/capture/page_script.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "browser/capture/page_config.hpp"
#include "browser/capture/records.hpp"
#include "support/cdp_pipe.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vq::browser {
namespace page_script_test {
namespace {

using json::Value;
using namespace std::chrono_literals;

const char* kAdapter = R"(id = "local"
version = 7
origins = ["127.0.0.1"]
[[network]]
match = { method = "post", path = "/api/chat" }
emit = "ai.prompt"
extract = { text = "$.body.q" }
[[network]]
match = { method = "GET", path = "/sse", phase = "response-stream" }
emit = "ai.response"
extract = { text = "$.chunks[*]" }
[[dom]]
on = "submit"
selector = "form[data-testid=composer]"
emit = "ai.prompt"
extract = { text = "textarea", thread = "$.path[1]" }
[[dom]]
on = "appear"
selector = "[data-role=assistant]"
settle_ms = 300
emit = "ai.response"
extract = { text = ["$.body.content", ":scope"], q = "$.query.q" }
[[dom]]
on = "enter"
selector = "textarea"
emit = "ui.enter"
)";

const char* kPage = R"html(<!doctype html><html><head><title>Chat</title></head><body>
<form data-testid="composer" onsubmit="event.preventDefault()">
<textarea>hello from the composer</textarea><button type="submit">Send</button></form>
<p id="sel">select me</p></body></html>)html";

testkit::HttpReply serve(const testkit::HttpExchange& in) {
  if (in.path == "/sse") {
    return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
            "retry: 60000\n\ndata: a\n\nevent: named\ndata: skip\n\ndata: b\ndata: c\n\n"};
  }
  if (in.path == "/api/chat") {
    return {200, {{"Content-Type", "application/json"}}, R"({"a":"answer"})"};
  }
  if (in.path == "/other") return {200, {{"Content-Type", "text/plain"}}, "other"};
  return {200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
}

class PageScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = testkit::CdpPipe::find_browser();
    if (!browser_) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    rules_.allowlist = Allowlist::parse({"127.0.0.1"}, OffAllowlist::Host).value();
    rules_.adapters.push_back(adapter::parse_adapter(kAdapter).value());
    cdp_.emplace(*browser_, profile_.path());
  }

  // A fresh tab with the binding and `injected` registered for every new document, showing
  // `path` of the test server once loaded.
  void open(const std::string& injected, const std::string& path) {
    const Value target = cdp_->call("Target.createTarget", {{"url", "about:blank"}});
    ASSERT_TRUE(target.contains("targetId")) << target.dump();
    const Value attached = cdp_->call(
        "Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    ASSERT_TRUE(attached.contains("sessionId")) << attached.dump();
    session_ = attached["sessionId"].get<std::string>();
    cdp_->call("Page.enable", Value::object(), session_);
    cdp_->call("Runtime.enable", Value::object(), session_);
    cdp_->call("Runtime.addBinding", {{"name", "__vantorqueEmit"}}, session_);
    cdp_->call("Page.addScriptToEvaluateOnNewDocument", {{"source", injected}}, session_);
    cdp_->call("Page.navigate", {{"url", server_.url(path)}}, session_);
    ASSERT_TRUE(cdp_->wait_for(
        [&](const std::vector<Value>& events) {
          for (const Value& e : events) {
            if (e.value("method", "") == "Page.loadEventFired" && e.value("sessionId", "") == session_) {
              return true;
            }
          }
          return false;
        },
        30s));
  }

  Value eval(const std::string& expression) {
    const Value r = cdp_->call("Runtime.evaluate", {{"expression", expression},
                                                    {"awaitPromise", true},
                                                    {"returnByValue", true}},
                               session_);
    EXPECT_FALSE(r.contains("exceptionDetails")) << r.dump();
    return r.contains("result") ? r["result"].value("value", Value()) : Value();
  }

  static constexpr int kShift = 8;
  static constexpr int kCtrl = 2;

  // A key pressed and let go as the candidate would (the browser marks it trusted), with the
  // editing command it stands for.
  void key(const std::string& key, const std::string& code, int key_code, int modifiers,
           const std::string& command = "") {
    Value down{{"type", "keyDown"},
               {"key", key},
               {"code", code},
               {"windowsVirtualKeyCode", key_code},
               {"modifiers", modifiers}};
    if (key == "Enter") down["text"] = "\r";
    if (!command.empty()) down["commands"] = Value::array({command});
    EXPECT_FALSE(cdp_->call("Input.dispatchKeyEvent", down, session_).contains("error"));
    Value up{{"type", "keyUp"},
             {"key", key},
             {"code", code},
             {"windowsVirtualKeyCode", key_code},
             {"modifiers", modifiers}};
    EXPECT_FALSE(cdp_->call("Input.dispatchKeyEvent", up, session_).contains("error"));
  }

  // A trusted left click on the middle of the first element `selector` finds.
  void click(const std::string& selector) {
    const Value box =
        eval("(() => { const b = document.querySelector('" + selector +
             "').getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; })()");
    ASSERT_TRUE(box.is_array()) << box.dump();
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      EXPECT_FALSE(cdp_->call("Input.dispatchMouseEvent",
                              {{"type", type},
                               {"x", box[0]},
                               {"y", box[1]},
                               {"button", "left"},
                               {"clickCount", 1}},
                              session_)
                       .contains("error"));
    }
  }

  // The payloads the page sent through the binding so far, parsed.
  std::vector<Value> reports() const {
    std::vector<Value> out;
    for (const Value& e : cdp_->events()) {
      if (e.value("method", "") != "Runtime.bindingCalled") continue;
      if (e["params"].value("name", "") != "__vantorqueEmit") continue;
      out.push_back(Value::parse(e["params"]["payload"].get<std::string>()));
    }
    return out;
  }

  std::vector<Value> reports_of(std::string_view type) const {
    std::vector<Value> out;
    for (Value& r : reports()) {
      if (r.value("type", "") == type) out.push_back(std::move(r));
    }
    return out;
  }

  bool wait_reports(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    return cdp_->wait_for([&](const std::vector<Value>&) { return reports().size() >= count; },
                          timeout);
  }

  testkit::HttpServer server_{serve};
  testkit::TempDir profile_{"vq-chromium"};
  std::optional<std::filesystem::path> browser_;
  std::optional<testkit::CdpPipe> cdp_;
  std::string session_;
  CaptureRules rules_;
};

TEST_F(PageScriptTest, DevToolsPathReportsPageEventsAndMarksTheTitle) {
  const std::string marker = "● REC · ";
  const Value config = adapter::devtools_page_script_config(rules_.adapters, marker);
  const std::string injected = "window.__VANTORQUE_CONFIG = " + json::to_compact(config) + ";\n" +
                               std::string(page_script::source());
  open(injected, "/c/abc/def?q=%20x");

  // The title carries the marker once, also after the page sets a title of its own or
  // replaces its title element.
  EXPECT_EQ(eval("document.title"), marker + "Chat");
  EXPECT_EQ(eval("new Promise(r => { document.title = 'Next'; setTimeout(() => r(document.title), 100); })"),
            marker + "Next");
  EXPECT_EQ(eval("new Promise(r => { document.querySelector('title').remove();"
                 " const t = document.createElement('title'); t.textContent = 'Third';"
                 " document.head.appendChild(t); setTimeout(() => r(document.title), 100); })"),
            marker + "Third");
  EXPECT_EQ(eval("document.title = '" + marker + "Own'; new Promise(r => setTimeout(() => r(document.title), 100))"),
            marker + "Own");

  // A removed title element comes back with its text and the marker.
  EXPECT_EQ(eval("new Promise(r => { document.querySelector('title').remove();"
                 " setTimeout(() => r(document.title), 100); })"),
            marker + "Own");

  // Evaluated a second time in the same document, the script installs nothing more.
  eval(std::string(page_script::source()) + "; 0");

  // What the page's own code dispatches is not the candidate's: no copy, paste, submit, Enter
  // or click of it is reported, and neither is a submit that page code makes just after a
  // click of the candidate elsewhere.
  eval("const range = document.createRange(); range.selectNodeContents(document.getElementById('sel'));"
       " getSelection().removeAllRanges(); getSelection().addRange(range);"
       " document.dispatchEvent(new ClipboardEvent('copy', {bubbles: true})); 0");
  eval(
      "const dt = new DataTransfer(); dt.setData('text/plain', 'abcd');"
      " document.body.dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: "
      "true})); 0");
  eval("document.querySelector('form').requestSubmit(); 0");
  eval(
      "const ta = document.querySelector('textarea');"
      " ta.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
      " document.querySelector('button').click(); 0");
  click("#sel");
  eval("document.querySelector('form').requestSubmit(); 0");
  cdp_->wait_for([](const std::vector<Value>&) { return false; }, 500ms);
  EXPECT_TRUE(reports().empty()) << reports().front().dump();

  // The candidate's own input (trusted, from the protocol's Input domain) is reported. Copy
  // sends the selection's length, paste the clipboard text's length; never the text.
  eval(
      "(() => { const r = document.createRange(); "
      "r.selectNodeContents(document.getElementById('sel'));"
      " getSelection().removeAllRanges(); getSelection().addRange(r); return 0; })()");
  key("c", "KeyC", 67, kCtrl, "copy");
  eval(
      "const input = document.createElement('input'); document.body.appendChild(input);"
      " input.focus(); 0");
  key("v", "KeyV", 86, kCtrl, "paste");
  // A click on the form's button submits it; in the textarea Shift+Enter sends nothing.
  click("button");
  eval("document.querySelector('textarea').focus(); 0");
  key("Enter", "Enter", 13, kShift);
  key("Enter", "Enter", 13, 0);
  eval("const d = document.createElement('div'); d.dataset.role = 'assistant'; d.textContent = 'Hi';"
       " document.body.appendChild(d);"
       " setTimeout(() => { d.textContent = 'Hi there'; }, 150); 0");
  // The network is the protocol's on this path: a matching fetch is not reported.
  eval("fetch('/api/chat', {method: 'POST', body: '{\"q\":\"x\"}'}).then(r => r.text())");

  ASSERT_TRUE(wait_reports(5)) << reports().size();
  // Give a doubled listener or a second appear report the time to show.
  cdp_->wait_for([](const std::vector<Value>&) { return false; }, 700ms);

  const std::vector<Value> copies = reports_of("copy");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["chars"], 9);
  const std::vector<Value> pastes = reports_of("paste");
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0]["chars"], 9);
  EXPECT_EQ(pastes[0]["url"], server_.url("/c/abc/def?q=%20x"));
  EXPECT_TRUE(pastes[0]["ts_ms"].is_number());

  const std::vector<Value> dom = reports_of("dom");
  ASSERT_EQ(dom.size(), 3u);
  const Value summary = rules_.adapters[0].summary.to_json();
  EXPECT_EQ(dom[0]["rule"], "dom[0]");
  EXPECT_EQ(dom[0]["adapter"], summary);
  EXPECT_EQ(dom[0]["fields"], Value::parse(R"({"text":"hello from the composer","thread":"abc"})"));
  EXPECT_EQ(dom[1]["rule"], "dom[2]");
  EXPECT_EQ(dom[1]["emit"], "ui.enter");
  EXPECT_EQ(dom[2]["rule"], "dom[1]");
  // "$.body.content" selects nothing in the location document: the element's text is used.
  EXPECT_EQ(dom[2]["fields"], Value::parse(R"({"text":"Hi there","q":" x"})"));
  EXPECT_TRUE(reports_of("net").empty());

  // Every report passes the recorder's own checks and becomes a record.
  for (const Value& r : reports()) {
    EXPECT_EQ(ingest::page_event_records(rules_, r, "tab1", ReportPath::DevTools).size(), 1u)
        << r.dump();
  }
}

TEST_F(PageScriptTest, ExtensionPathWrapsFetchXhrAndEventSource) {
  open(std::string(page_script::source()), "/c/abc");
  // Made before any configuration: queued, then reported once the configuration arrives.
  eval("fetch('/api/chat', {method: 'POST', body: '{\"q\":\"early\"}'}).then(r => r.text())");
  eval("fetch('/other').then(r => r.text())");
  const Value config = adapter::extension_page_script_config(rules_.adapters);
  eval("window.postMessage({__vantorque: 'config', config: " + json::to_compact(config) +
       "}, '*'); new Promise(r => setTimeout(r, 100))");
  ASSERT_TRUE(wait_reports(2));

  eval("fetch('/api/chat', {method: 'post', body: '{\"q\":\"by fetch\"}'}).then(r => r.text())");
  eval("new Promise(r => { const x = new XMLHttpRequest(); x.open('POST', '/api/chat');"
       " x.onloadend = () => r(0); x.send('{\"q\":\"by xhr\"}'); })");
  eval("new Promise(r => { const x = new XMLHttpRequest(); x.open('POST', '/api/chat');"
       " x.responseType = 'json'; x.onloadend = () => r(0); x.send('{}'); })");
  eval("fetch('/other', {method: 'POST', body: 'no'}).then(r => r.text())");
  eval("new Promise(r => { const s = new EventSource('/sse'); let n = 0;"
       " s.onmessage = () => { if (++n === 2) { s.close(); r(s instanceof EventSource); } }; })");
  ASSERT_TRUE(wait_reports(9)) << reports().size();
  cdp_->wait_for([](const std::vector<Value>&) { return false; }, 500ms);

  const std::vector<Value> net = reports_of("net");
  ASSERT_EQ(net.size(), 9u);
  auto by_phase = [&](std::size_t i, const char* phase, const char* id_letter) {
    EXPECT_EQ(net[i]["phase"], phase) << i;
    EXPECT_EQ(net[i]["request_id"].get<std::string>().substr(0, 1), id_letter) << i;
    EXPECT_EQ(net[i]["url"].get<std::string>().rfind(server_.url("/"), 0), 0u) << i;
  };
  by_phase(0, "request", "f");
  EXPECT_EQ(net[0]["request_body"], R"({"q":"early"})");
  by_phase(1, "response", "f");
  EXPECT_EQ(net[1]["request_id"], net[0]["request_id"]);
  EXPECT_EQ(net[1]["status"], 200);
  EXPECT_EQ(net[1]["mime"], "application/json");
  EXPECT_EQ(net[1]["response_body"], R"({"a":"answer"})");
  by_phase(2, "request", "f");
  EXPECT_EQ(net[2]["method"], "post");
  by_phase(3, "response", "f");
  by_phase(4, "request", "x");
  EXPECT_EQ(net[4]["request_body"], R"({"q":"by xhr"})");
  by_phase(5, "response", "x");
  EXPECT_EQ(net[5]["response_body"], R"({"a":"answer"})");
  by_phase(6, "request", "x");
  by_phase(7, "response", "x");
  EXPECT_NE(net[7]["request_id"], net[5]["request_id"]);
  EXPECT_TRUE(net[7]["response_body"].is_null());
  EXPECT_EQ(net[7]["status"], 200);
  by_phase(8, "response", "e");
  EXPECT_EQ(net[8]["method"], "GET");
  EXPECT_EQ(net[8]["mime"], "text/event-stream");
  EXPECT_EQ(net[8]["response_body"], "data: a\n\ndata: b\ndata: c\n\n");
  EXPECT_FALSE(net[8].contains("request_body"));

  // Through the recorder's checks: net records, with adapter records for the rules' hits.
  std::vector<std::string> texts;
  for (const Value& r : net) {
    for (const Value& rec : ingest::page_event_records(rules_, r, "tab1", ReportPath::Extension)) {
      if (rec["type"] == "adapter") texts.push_back(rec["fields"]["text"].get<std::string>());
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"early", "by fetch", "by xhr", "ab\nc"}));
}

TEST_F(PageScriptTest, ExtensionPathQueuesFiftyObservationsBeforeItsConfiguration) {
  open(std::string(page_script::source()), "/c/abc");
  // Sixty requests, all answered, before the configuration: only the first fifty
  // observations (the sixty requests are made first) are kept.
  eval("Promise.all(Array.from({length: 60}, (_, i) => new Promise(r => {"
       " const x = new XMLHttpRequest(); x.open('POST', '/api/chat'); x.onloadend = () => r(0);"
       " x.send(JSON.stringify({q: 'n' + i})); })))");
  // A configuration message without a configuration leaves the script unconfigured.
  eval("window.postMessage({__vantorque: 'config'}, '*'); new Promise(r => setTimeout(r, 100))");
  EXPECT_TRUE(reports().empty());
  const Value config = adapter::extension_page_script_config(rules_.adapters);
  eval("window.postMessage({__vantorque: 'config', config: " + json::to_compact(config) +
       "}, '*'); new Promise(r => setTimeout(r, 100))");
  ASSERT_TRUE(wait_reports(50));
  cdp_->wait_for([](const std::vector<Value>&) { return false; }, 300ms);
  const std::vector<Value> net = reports_of("net");
  ASSERT_EQ(net.size(), 50u);
  for (std::size_t i = 0; i < net.size(); ++i) {
    EXPECT_EQ(net[i]["phase"], "request");
    EXPECT_EQ(net[i]["request_body"], "{\"q\":\"n" + std::to_string(i) + "\"}");
  }
}

TEST(PageScript, NodeAcceptsTheSource) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string command =
      "node --check '" + std::string(VQ_SOURCE_DIR) + "/resources/page_script.js'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace page_script_test
}  // namespace vq::browser
