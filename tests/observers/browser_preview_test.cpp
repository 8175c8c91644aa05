// The browser normaliser (channel-blind dedup keys over per-channel counts) and the preview
// normaliser (bounded page paths).
#include "observers/normalizers/browser.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "observers/golden.hpp"
#include "observers/normalizers/preview.hpp"

namespace vq::observers {
namespace {

using schema::Surface;

std::string browser(NormalizerState& state, Surface surface, const std::string& payload) {
  return golden::run(BrowserNormalizer(), state, surface, payload);
}

TEST(BrowserNormalizer, Golden) {
  NormalizerState state;
  struct Row {
    Surface surface;
    std::string payload;
    std::string events;
  };
  const std::string nav_sha = crypto::sha256_hex("https://a.test/x");
  const std::string host_sha = crypto::sha256_hex("b.test");
  const std::vector<Row> rows = {
      {Surface::Cdp, R"({"type":"tab","tab":"t1","action":"created","opener":"t0"})",
       R"([{"actor":"human","data":{"action":"created","tab":"t1"},"kind":"browser.tab",)"
       R"("refs":{"opener":"t0"}}])"},
      {Surface::Cdp, R"({"type":"tab","tab":"t1"})", "[]"},
      {Surface::Cdp, R"({"type":"tab","action":"closed"})", "[]"},
      {Surface::Cdp,
       R"({"type":"copy","chars":42,"origin":"https://a.test","tab":"t1","ts_ms":1700000000123})",
       R"([{"actor":"human","data":{"chars":42,"origin":"https://a.test"},)"
       R"("dedup_key":"browser.copy:42#1","kind":"browser.copy","refs":{"tab":"t1"},)"
       R"("ts":"2023-11-14T22:13:20.123Z"}])"},
      // The same copy through the other channel: the same key.
      {Surface::Extension, R"({"type":"copy","chars":42})",
       R"([{"actor":"human","data":{"chars":42,"origin":null},"dedup_key":"browser.copy:42#1",)"
       R"("kind":"browser.copy"}])"},
      {Surface::Extension, R"({"type":"copy","chars":42,"ts_ms":"1700000000123"})",
       R"([{"actor":"human","data":{"chars":42,"origin":null},"dedup_key":"browser.copy:42#2",)"
       R"("kind":"browser.copy"}])"},
      {Surface::Extension,
       R"({"type":"paste","chars":-1,"host":"b.test","ts_ms":1.7000000001239e12})",
       R"([{"actor":"human","data":{"chars":0,"origin":"b.test"},"dedup_key":"browser.paste:0#1",)"
       R"("kind":"browser.paste","ts":"2023-11-14T22:13:20.123Z"}])"},
      {Surface::Extension, R"({"type":"paste","chars":"12"})",
       R"([{"actor":"human","data":{"chars":0,"origin":null},"dedup_key":"browser.paste:0#2",)"
       R"("kind":"browser.paste"}])"},
      {Surface::Cdp, R"({"type":"navigation","url":"https://a.test/x","host":"a.test","tab":"t1"})",
       R"([{"actor":"human","data":{"tab":"t1","url":"https://a.test/x"},"dedup_key":)"
       R"("browser.navigation:full:)" +
           nav_sha + R"(#1","kind":"browser.navigation"}])"},
      {Surface::Cdp, R"({"type":"navigation","host":"b.test","blocked":true})",
       R"([{"actor":"human","data":{"tab":null,"url":"b.test"},"dedup_key":)"
       R"("browser.navigation:blocked:)" +
           host_sha +
           R"(#1","kind":"browser.navigation",)"
           R"("refs":{"gated":"blocked"}}])"},
      {Surface::Cdp, R"({"type":"navigation","host":"b.test","blocked":"true"})",
       R"([{"actor":"human","data":{"tab":null,"url":"b.test"},"dedup_key":)"
       R"("browser.navigation:host:)" +
           host_sha +
           R"(#1","kind":"browser.navigation",)"
           R"("refs":{"gated":"host"}}])"},
      {Surface::Cdp, R"({"type":"navigation","tab":"t1"})", "[]"},
      {Surface::Cdp, R"({"type":"net","url":"https://a.test"})", "[]"},
      {Surface::Cdp, R"({"url":"https://a.test"})", "[]"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(browser(state, row.surface, row.payload), row.events) << row.payload;
}

TEST(BrowserNormalizer, AdapterFactsMeetAcrossRulesAndChannels) {
  NormalizerState state;
  const std::string digest = crypto::sha256_hex("fix the bug please");
  const std::string adapter = R"("adapter":{"id":"chat-site","version":3,"sha256":"ab"})";
  const std::string network =
      R"({"type":"adapter","via":"network",)" + adapter +
      R"(,"rule":"network[0]","emit":"ai.prompt","fields":{"text":"fix  the bug\nplease\n",)"
      R"("thread":"c1","model":"m"},"request_id":"r1","tab":"t1"})";
  const std::string dom = R"({"type":"adapter","via":"dom","adapter":{"id":"chat-site",)"
                          R"("version":"3"},"rule":"dom[1]","emit":"ai.prompt",)"
                          R"("fields":{"text":"fix the bug please","thread":"c1"}})";
  EXPECT_EQ(browser(state, Surface::Cdp, network),
            R"([{"actor":"human","client":"chat-site","data":{"injected":false,"text":)"
            R"("fix  the bug\nplease\n"},"dedup_key":"ai.prompt:)" +
                digest +
                R"(#1","kind":"ai.prompt","refs":{"adapter":"chat-site","adapter_sha256":"ab",)"
                R"("adapter_version":"3","model":"m","request_id":"r1","rule":"network[0]",)"
                R"("tab":"t1","via":"network"},"thread":"c1"}])");
  EXPECT_EQ(browser(state, Surface::Extension, dom),
            R"([{"actor":"human","client":"chat-site","data":{"injected":false,"text":)"
            R"("fix the bug please"},"dedup_key":"ai.prompt:)" +
                digest +
                R"(#1","kind":"ai.prompt","refs":{"adapter":"chat-site","adapter_version":)"
                R"("\"3\"","rule":"dom[1]","via":"dom"},"thread":"c1"}])");

  // Other kinds keep their fields without the thread; no via means "network".
  const std::string thought_data = R"({"text":"hm"})";
  EXPECT_EQ(
      browser(state, Surface::Cdp,
              R"({"type":"adapter","emit":"ai.thought","fields":{"text":"hm","thread":"c1"}})"),
      R"([{"actor":"human","data":{"text":"hm"},"dedup_key":"ai.thought:)" +
          crypto::sha256_hex(thought_data) +
          R"(#1","kind":"ai.thought","refs":{"via":"network"},"thread":"c1"}])");
  EXPECT_EQ(browser(state, Surface::Cdp, R"({"type":"adapter","emit":"ai.response","fields":{}})"),
            "[]");
  EXPECT_EQ(browser(state, Surface::Cdp, R"({"type":"adapter","emit":5})"), "[]");
  // Records that give nothing leave the counts alone.
  EXPECT_EQ(state.browser_counts("browser/counts").size(), 3u);
}

TEST(PreviewNormalizer, Golden) {
  NormalizerState state;
  struct Row {
    std::string payload;
    std::string events;
  };
  const std::vector<Row> rows = {
      {R"({"type":"open","port":3000,"path":"/app?page=2#top"})",
       R"([{"actor":"human","data":{"path":"/app","port":3000},"kind":"preview.open"}])"},
      {R"({"type":"navigate","port":3000,"path":"dashboard"})",
       R"([{"actor":"human","data":{"path":"/dashboard","port":3000},"kind":"preview.navigate"}])"},
      {R"({"type":"open","port":1})",
       R"([{"actor":"human","data":{"path":"/","port":1},"kind":"preview.open"}])"},
      {R"({"type":"open","port":65535,"path":"?x=1"})",
       R"([{"actor":"human","data":{"path":"/","port":65535},"kind":"preview.open"}])"},
      {R"({"type":"open","port":80,"path":"/a\tb\nc\u0085"})",
       R"([{"actor":"human","data":{"path":"/abc","port":80},"kind":"preview.open"}])"},
      {R"({"type":"close","port":80,"path":"/x"})",
       R"([{"actor":"human","data":{"port":80},"kind":"preview.close"}])"},
      {R"({"type":"port","port":80,"listening":false})",
       R"([{"actor":"system","data":{"listening":false,"port":80},"kind":"preview.port"}])"},
      {R"({"type":"port","port":80,"listening":"true"})", "[]"},
      {R"({"type":"reload","port":80})", "[]"},
      {R"({"port":80})", "[]"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(golden::run(PreviewNormalizer(), state, Surface::System, row.payload), row.events)
        << row.payload;
  for (const char* port : {"0", "65536", "-1", "80.5", "\"3000\"", "null"}) {
    EXPECT_EQ(golden::run(PreviewNormalizer(), state, Surface::System,
                          std::string(R"({"type":"close","port":)") + port + "}"),
              "[]")
        << port;
  }
  EXPECT_EQ(preview::clean_path(std::string(600, 'a')), "/" + std::string(512, 'a'));
  EXPECT_EQ(preview::clean_path("/" + std::string(600, 'a')), "/" + std::string(511, 'a'));
}

}  // namespace
}  // namespace vq::observers
