#include "browser/capture/page_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::browser {
namespace {

using json::Value;

LoadedAdapter load(std::string_view text) { return adapter::parse_adapter(text).value(); }

const char* kOne = R"(id = "one"
version = 1
origins = [" https://Example.org/ ", "example.org", "https://example.org:8443", "https://example.org:*"]
[[network]]
match = { path = "/a" }
emit = "a.b"
[[network]]
match = { method = "post", path = "/b", phase = "response-stream" }
emit = "a.b"
[[dom]]
on = "appear"
selector = "p"
emit = "ai.response"
extract = { text = ["$.body.content", ":scope"], thread = "$.path[1]" }
[[dom]]
on = "click"
selector = "b"
emit = "ui.click"
settle_ms = 5
)";

TEST(PageScriptConfig, AdapterEntry) {
  const LoadedAdapter one = load(kOne);
  const Value want = Value::parse(R"({
    "adapter": )" + json::to_compact(one.summary.to_json()) + R"(,
    "origins": [" https://Example.org/ ", "example.org", "https://example.org:8443",
                "https://example.org:*"],
    "match_patterns": ["https://example.org/*", "*://*.example.org/*",
                       "https://example.org:8443/*", "https://example.org/*"],
    "network": [{"method": null, "path": "/a", "phase": "request"},
                {"method": "post", "path": "/b", "phase": "response-stream"}],
    "dom": [{"on": "appear", "selector": "p", "emit": "ai.response",
             "extract": {"text": ["$.body.content", ":scope"], "thread": "$.path[1]"},
             "settle_ms": null},
            {"on": "click", "selector": "b", "emit": "ui.click", "extract": {}, "settle_ms": 5}]
  })");
  EXPECT_EQ(adapter::page_script_config(one), want);
}

TEST(PageScriptConfig, BothPaths) {
  const AdapterSet empty;
  EXPECT_EQ(adapter::extension_page_script_config(empty)["adapters"], Value::array());
  EXPECT_EQ(adapter::extension_page_script_config(empty)["match_patterns"], Value::array());

  const AdapterSet two = {load(kOne), load("id = \"two\"\nversion = 1\norigins = [\"example.org\"]\n")};
  const Value ext = adapter::extension_page_script_config(two);
  EXPECT_EQ(ext["match_patterns"],
            Value::parse(R"(["*://*.example.org/*", "https://example.org/*",
                             "https://example.org:8443/*"])"));
  EXPECT_EQ(ext["adapters"][1]["match_patterns"], Value::parse(R"(["*://*.example.org/*"])"));
  EXPECT_EQ(ext["wrapNetwork"], true);
  EXPECT_TRUE(ext["titleMarker"].is_null());
  EXPECT_EQ(ext["adapters_hash"], adapter::adapters_hash(two));

  const Value marked = adapter::devtools_page_script_config(two, "● REC · ");
  EXPECT_EQ(marked["titleMarker"], "● REC · ");
  EXPECT_EQ(marked["wrapNetwork"], false);
  EXPECT_EQ(marked["adapters"], adapter::page_script_configs(two));
  EXPECT_FALSE(marked.contains("match_patterns"));
  EXPECT_FALSE(marked.contains("adapters_hash"));
  EXPECT_TRUE(adapter::devtools_page_script_config(two, std::nullopt)["titleMarker"].is_null());
}

}  // namespace
}  // namespace vq::browser
