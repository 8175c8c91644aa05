// The editor extension's normaliser: records to the nine editor kinds, with bounded paths,
// ranges, names and ids.
#include "observers/normalizers/editor.hpp"

#include <gtest/gtest.h>

#include "observers/golden.hpp"

namespace vq::observers {
namespace {

std::string run(const std::string& payload) {
  NormalizerState state;
  return golden::run(VscodeNormalizer(), state, schema::Surface::Extension, payload);
}

struct Row {
  std::string payload;
  std::string events;
};

void check(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(run(row.payload), row.events) << row.payload;
}

TEST(VscodeNormalizer, GoldenKinds) {
  check({
      {R"({"event":"focus","path":"src\\app.ts","diff":true,"visible":[[10,20],[21,30],[40,40]]})",
       R"([{"actor":"human","data":{"diff":true,"path":"src/app.ts"},"kind":"editor.focus"},)"
       R"({"actor":"human","data":{"path":"src/app.ts","ranges":[[10,30],[40,40]]},)"
       R"("kind":"editor.visible"}])"},
      {R"({"event":"focus","path":"/etc/x","diff":true,"visible":[[1,2]]})",
       R"([{"actor":"human","data":{"diff":false,"path":null},"kind":"editor.focus"}])"},
      {R"({"event":"focus","path":"a","visible":[]})",
       R"([{"actor":"human","data":{"diff":false,"path":"a"},"kind":"editor.focus"}])"},
      {R"({"event":"visible","path":"a","ranges":[]})",
       R"([{"actor":"human","data":{"path":"a","ranges":[]},"kind":"editor.visible"}])"},
      {R"({"event":"visible","ranges":[[1,2]]})", "[]"},
      {R"({"event":"tab","path":"a","action":"open","diff":true,"original":"Git"})",
       R"([{"actor":"human","data":{"action":"open","diff":true,"original":"git","path":"a"},)"
       R"("kind":"editor.tab"}])"},
      {R"({"event":"tab","path":"a","action":"close","diff":true,"original":"git: HEAD"})",
       R"([{"actor":"human","data":{"action":"close","diff":true,"original":"other",)"
       R"("path":"a"},"kind":"editor.tab"}])"},
      {R"({"event":"tab","path":"a","action":"pin","diff":false,"original":"git"})",
       R"([{"actor":"human","data":{"action":"other","diff":false,"path":"a"},)"
       R"("kind":"editor.tab"}])"},
      {R"({"event":"save","path":"./b"})",
       R"([{"actor":"human","data":{"path":"b"},"kind":"editor.save"}])"},
      {R"({"event":"file_change","path":"c","ranges":[[30,10]],"lines":20000000})",
       R"([{"actor":"system","data":{"lines":10000000,"path":"c","ranges":[[10,30]]},)"
       R"("kind":"editor.file_change"}])"},
      {R"({"event":"file_change","path":"c","lines":-1})",
       R"([{"actor":"system","data":{"path":"c","ranges":[]},"kind":"editor.file_change"}])"},
      {R"({"event":"window","focused":true})",
       R"([{"actor":"human","data":{"focused":true},"kind":"editor.window"}])"},
      {R"({"event":"window","focused":"yes"})",
       R"([{"actor":"human","data":{"focused":false},"kind":"editor.window"}])"},
      {R"({"event":"terminal","action":"open","name":" zsh\u0007 "})",
       R"([{"actor":"human","data":{"action":"open","name":"zsh"},"kind":"editor.terminal"}])"},
      {R"({"event":"task"})",
       R"([{"actor":"human","data":{"name":"","source":null},"kind":"editor.task"}])"},
      {R"({"event":"task","name":"   ","source":"npm"})",
       R"([{"actor":"human","data":{"name":"","source":"npm"},"kind":"editor.task"}])"},
      {R"({"event":"debug","kind":"node","name":"Launch"})",
       R"([{"actor":"human","data":{"kind":"node","name":"Launch"},"kind":"editor.debug"}])"},
      {R"({"event":"selection","path":"a"})", "[]"},
      {R"({"path":"a"})", "[]"},
      {R"({"event":5})", "[]"},
      {R"(["focus"])", "[]"},
  });
}

TEST(VscodeNormalizer, CommonFields) {
  check({
      {R"({"event":"window","ts_ms":1700000000123,"window":"w-1.a_b+","client":"Visual Studio Code"})",
       R"([{"actor":"human","client":"visual-studio-code","data":{"focused":false},)"
       R"("kind":"editor.window","thread":"vscode:w-1.a_b+","ts":"2023-11-14T22:13:20.123Z"}])"},
      // A float time, a window with a space and clients outside the alphabet are dropped.
      {R"x({"event":"window","ts_ms":1.5e12,"window":"w 1","client":"Code (OSS)"})x",
       R"([{"actor":"human","data":{"focused":false},"kind":"editor.window"}])"},
      {R"({"event":"window","client":"Cöde","window":""})",
       R"([{"actor":"human","data":{"focused":false},"kind":"editor.window"}])"},
      {R"({"event":"window","ts_ms":9223372036854775807})",
       R"([{"actor":"human","data":{"focused":false},"kind":"editor.window"}])"},
      {R"({"event":"window","ts_ms":-1000})",
       R"([{"actor":"human","data":{"focused":false},"kind":"editor.window",)"
       R"("ts":"1969-12-31T23:59:59Z"}])"},
  });
}

TEST(VscodeNormalizer, Paths) {
  struct Case {
    std::string raw;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"src\\app.ts", "src/app.ts"},
      {"./././a//b/./c", "a/b/c"},
      {"a/../b", std::nullopt},
      {"/etc/x", std::nullopt},
      {"~/x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"./", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"", std::nullopt},
      {"./.", std::nullopt},
      {"a/./", "a"},
      {std::string(1024, 'x'), std::string(1024, 'x')},
      {std::string(1025, 'x'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(editor::clean_path(c.raw), c.path) << c.raw;
}

TEST(VscodeNormalizer, RangesAreBoundedAndMerged) {
  auto ranges = [](const json::Value& v) {
    std::string out;
    for (const auto& r : editor::clean_ranges(v))
      out += "[" + std::to_string(r.first) + "," + std::to_string(r.last) + "]";
    return out;
  };
  EXPECT_EQ(ranges(json::Value::parse("[[0,0]]")), "[1,1]");
  EXPECT_EQ(ranges(json::Value::parse(R"([[5],["1","2"],[1.0,2],[-1,3],[3,99999999,7]])")),
            "[3,10000000]");
  EXPECT_EQ(ranges(json::Value::parse("[[5,6],[1,3],[4,4],[9,9]]")), "[1,6][9,9]");
  EXPECT_EQ(ranges(json::Value::parse(R"({"a":[1,2]})")), "");

  json::Value many = json::Value::array();
  for (int i = 0; i < 300; ++i) many.push_back({3 * i + 1, 3 * i + 1});
  auto kept = editor::clean_ranges(many);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.back().first, 3u * 63 + 1);

  // Only the first 256 elements are looked at: the later, lower ranges never count.
  json::Value late = json::Value::array();
  for (int i = 0; i < 256; ++i) late.push_back({1000, 1000});
  late.push_back({1, 1});
  EXPECT_EQ(ranges(late), "[1000,1000]");
}

TEST(VscodeNormalizer, ShortTextsAreCut) {
  const std::string long_name(200, 'n');
  NormalizerState state;
  auto events = VscodeNormalizer().normalize(
      golden::envelope("vscode", schema::Surface::Extension,
                       R"({"event":"terminal","name":")" + long_name + R"("})"),
      state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind.get_if<schema::events::EditorTerminal>()->name,
            long_name.substr(0, 120));
  EXPECT_TRUE(state.empty());
}

}  // namespace
}  // namespace vq::observers
