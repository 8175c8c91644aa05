#include "pipeline/journal_writer_form.hpp"

#include <random>

#include "base/json/json_reader.hpp"
#include "journal_fixture.hpp"
#include "pipeline/journal.hpp"
#include "schema/chain.hpp"
#include "schema/journal_record.hpp"

namespace vq::pipeline {
namespace {

const std::string kGenesis(schema::chain::kGenesis);

// What the scan promises: a line it takes is one the record reader accepts, with the same
// numbers and texts, whose envelope the writer writes back byte for byte.
void expect_exact(std::string_view line) {
  std::optional<CanonicalLine> scanned = scan_canonical_line(line);
  if (!scanned) return;
  auto record = schema::JournalRecord::from_json_bytes(line);
  ASSERT_TRUE(record.ok()) << "taken but refused by the reader: " << line << "\n"
                           << record.error().to_string();
  EXPECT_EQ(scanned->seq, record->seq) << line;
  EXPECT_EQ(scanned->prev, record->prev) << line;
  EXPECT_EQ(scanned->hash, record->hash) << line;
  EXPECT_EQ(scanned->envelope_seq, record->envelope.seq) << line;
  EXPECT_EQ(scanned->envelope, record->envelope.to_json()) << line;
}

// A record line as the journal writes it, around an envelope whose payload is `payload`.
std::string written_line(const std::string& payload_json, bool with_meta = true,
                         bool with_session = true, time::Instant at = {1700000000, 0}) {
  schema::Envelope e;
  if (with_session) e.session = "ses_scan";
  e.source = "claude-code";
  e.surface = schema::Surface::Shell;
  e.received_at = at;
  if (with_meta) e.meta["CLAUDE_PROJECT_DIR"] = "/work/p";
  auto payload = json::parse(payload_json);
  EXPECT_TRUE(payload.ok()) << payload_json << ": " << payload.error().to_string();
  if (payload.ok()) e.payload = std::move(payload).value();
  auto record = schema::JournalRecord::create(kGenesis, 7, std::move(e));
  std::string line = record.line();
  line.pop_back();
  return line;
}

// `depth` arrays around a 1.
std::string nested(int depth) {
  std::string out;
  out.append(static_cast<std::size_t>(depth), '[');
  out += '1';
  out.append(static_cast<std::size_t>(depth), ']');
  return out;
}

// Replaces the first `from` in `line` by `to`.
std::string edited(std::string line, std::string_view from, std::string_view to) {
  auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << line;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

TEST(JournalWriterForm, TakesWhatTheWriterWrites) {
  const std::string payloads[] = {
      R"({})",
      R"(null)",
      R"([])",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"n":-9223372036854775808,"u":18446744073709551615,"z":0,"m":-1})",
      R"({"text":"caf\u00e9 \u4e2d\u6587 \ud83d\ude00 ü"})",
      R"({"esc":"q\" b\\ \b\f\n\r\t \u0001 \u001f \u007f /"})",
      R"({"":1,"A":2,"a":3,"aa":4,"b":5,"\u00e9":6})",
      nested(30),
      R"({"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
  };
  for (const std::string& payload : payloads) {
    for (int variant = 0; variant < 3; ++variant) {
      std::string line = written_line(payload, variant != 1, variant != 2,
                                      time::Instant{1700000000 + variant, variant * 1000u});
      SCOPED_TRACE(line);
      EXPECT_TRUE(scan_canonical_line(line).has_value());
      expect_exact(line);
    }
  }
  // A carriage return before the line feed is white space after the record.
  std::string crlf = written_line("{}") + "\r";
  EXPECT_TRUE(scan_canonical_line(crlf).has_value());
  expect_exact(crlf);
}

// Lines the reader accepts (or refuses) whose envelope is not in the writer's form, and lines
// that are not records at all: the scan leaves every one of them to the reader.
TEST(JournalWriterForm, LeavesEveryOtherLineToTheReader) {
  const std::string line = written_line(R"({"a":1,"b":"x","c":[1,2]})");
  const std::string bare = written_line(R"({"a":1})", false, false);
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"space after a colon", edited(line, R"("a":1)", R"("a": 1)")},
      {"space between records keys", edited(line, R"(,"prev")", R"(, "prev")")},
      {"space before the line", " " + line},
      {"keys out of order", edited(line, R"("a":1,"b":"x")", R"("b":"x","a":1)")},
      {"a repeated key", edited(line, R"("b":"x")", R"("a":2)")},
      {"an escaped slash", edited(line, R"("x")", R"("\/")")},
      {"a needless \\u escape", edited(line, R"("x")", R"("\u0078")")},
      {"an uppercase \\u escape", edited(line, R"("x")", R"("\u001F")")},
      {"\\u for a short escape", edited(line, R"("x")", R"("\u000a")")},
      {"an escaped key", edited(line, R"("b":)", R"("\u0062":)")},
      {"a raw control character", edited(line, R"("x")", "\"\x01\"")},
      {"a float", edited(line, R"("a":1)", R"("a":1.0)")},
      {"an exponent", edited(line, R"("a":1)", R"("a":1e0)")},
      {"minus zero", edited(line, R"("a":1)", R"("a":-0)")},
      {"a leading zero", edited(line, R"("a":1)", R"("a":01)")},
      {"past u64", edited(line, R"("a":1)", R"("a":18446744073709551616)")},
      {"past i64", edited(line, R"("a":1)", R"("a":-9223372036854775809)")},
      {"a record seq with a fraction", edited(line, R"({"seq":7)", R"({"seq":7.0)")},
      {"v past u32", edited(line, R"({"v":1)", R"({"v":4294967296)")},
      {"an empty meta", edited(bare, R"(,"payload")", R"(,"meta":{},"payload")")},
      {"a meta that is no map", edited(bare, R"(,"payload")", R"(,"meta":[1],"payload")")},
      {"an empty session", edited(bare, R"(,"source")", R"(,"session":"","source")")},
      {"a null session", edited(bare, R"(,"source")", R"(,"session":null,"source")")},
      {"no seq in the envelope", edited(line, R"({"v":1,"seq":7)", R"({"v":1)")},
      {"an unknown surface", edited(line, R"("shell")", R"("Shell")")},
      {"a lenient time", edited(line, R"(20Z")", R"(20z")")},
      {"a needless fraction", edited(line, R"(20Z")", R"(20.000Z")")},
      {"an unknown envelope key", edited(line, R"(,"payload")", R"(,"zz":1,"payload")")},
      {"an unknown record key", edited(line, R"(,"envelope")", R"(,"x":1,"envelope")")},
      {"trailing text", line + "x"},
      {"a second value", line + " {}"},
      {"a line cut short", line.substr(0, line.size() - 1)},
      {"invalid UTF-8", edited(line, R"("x")", "\"\xff\"")},
      {"an overlong form", edited(line, R"("x")", "\"\xc0\xaf\"")},
      {"a UTF-8 surrogate", edited(line, R"("x")", "\"\xed\xa0\x80\"")},
      {"above U+10FFFF", edited(line, R"("x")", "\"\xf4\x90\x80\x80\"")},
      {"a cut sequence", edited(line, R"("x")", "\"\xe4\xb8\"")},
      {"an escaped prev", edited(line, R"("prev":"0)", R"("prev":"\u0030)")},
      {"empty", ""},
      {"an array record", "[7,\"a\",\"b\",{}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(scan_canonical_line(c.line).has_value()) << c.line;
    expect_exact(c.line);
  }
  // Deeper than the scan follows, though the reader would take it.
  std::string deep = written_line(nested(70));
  EXPECT_FALSE(scan_canonical_line(deep).has_value());
}

// The writer's times are told from their characters; every other spelling goes to the reader,
// and a time the writer would spell otherwise is never taken.
TEST(JournalWriterForm, TimesInTheWritersFormOnly) {
  const std::string line = written_line(R"({"a":1})");
  const std::string written = "2023-11-14T22:13:20Z";
  ASSERT_NE(line.find(written), std::string::npos);
  struct Case {
    const char* time;
    bool taken;
  } cases[] = {
      {"2023-11-14T22:13:20Z", true},           {"2023-11-14T22:13:20.123Z", true},
      {"2023-11-14T22:13:20.123456Z", true},    {"2023-11-14T22:13:20.000001Z", true},
      {"2023-11-14T22:13:20.123456789Z", true}, {"2024-02-29T23:59:59Z", true},
      {"0000-01-01T00:00:00Z", true},           {"9999-12-31T23:59:59.999999999Z", true},
      {"2023-11-14T22:13:20.000Z", false},      {"2023-11-14T22:13:20.120Z", true},
      {"2023-11-14T22:13:20.123000Z", false},   {"2023-11-14T22:13:20.123456000Z", false},
      {"2023-11-14T22:13:20.1Z", false},        {"2023-11-14T22:13:20.1234Z", false},
      {"2023-02-29T00:00:00Z", false},          {"2023-04-31T00:00:00Z", false},
      {"2023-13-01T00:00:00Z", false},          {"2023-00-01T00:00:00Z", false},
      {"2023-11-00T00:00:00Z", false},          {"2023-11-14T24:00:00Z", false},
      {"2023-11-14T23:60:00Z", false},          {"2016-12-31T23:59:60Z", false},
      {"2023-11-14t22:13:20Z", false},          {"2023-11-14 22:13:20Z", false},
      {"2023-11-14T22:13:20z", false},          {"2023-11-14T22:13:20+00:00", false},
      {"2023-11-14T22:13:2xZ", false},          {"+2023-11-14T22:13:20Z", false},
      {"10000-01-01T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    const std::string e = edited(line, written, c.time);
    EXPECT_EQ(scan_canonical_line(e).has_value(), c.taken);
    expect_exact(e);
  }
}

// Long strings are passed over many bytes at a time: whatever needs a look, wherever it falls,
// is seen.
TEST(JournalWriterForm, LongStringsAreReadWhole) {
  const std::string line = written_line(R"({"a":"x"})");
  for (const char* special : {"\\\"", "\\n", "\xc3\xa9", "\x01", "\"", "\xff"}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'y');
      text.insert(at, special);
      const std::string e = edited(line, R"("x")", "\"" + text + "\"");
      SCOPED_TRACE(e);
      expect_exact(e);
      const bool writer_form = std::string_view(special) == "\\\"" ||
                               std::string_view(special) == "\\n" ||
                               std::string_view(special) == "\xc3\xa9";
      EXPECT_EQ(scan_canonical_line(e).has_value(), writer_form);
    }
  }
}

// Single-byte edits of written lines, in their thousands: each one the scan takes must be one
// the reader and the writer agree on.
TEST(JournalWriterForm, NoEditSlipsThrough) {
  const std::string lines[] = {
      written_line(R"({"a":[1,-2,{"b":"caf\u00e9"}],"c":"q\"\\\n","d":null,"e":true})"),
      written_line(R"({"x":18446744073709551615})", false, false, {1700000000, 123456789}),
  };
  const char bytes[] = {' ', '"', '\\', ',', ':', '{', '}',    '[',    ']',    '0',    '1',
                        '-', '.', 'e',  'a', 'u', 'Z', '\x00', '\x1f', '\x80', '\xc3', '\xff'};
  std::mt19937 rng(16);
  int taken = 0;
  for (const std::string& line : lines) {
    for (int i = 0; i < 4000; ++i) {
      std::string e = line;
      std::size_t at = rng() % e.size();
      char b = bytes[rng() % sizeof bytes];
      switch (rng() % 3) {
        case 0:
          e[at] = b;
          break;
        case 1:
          e.insert(e.begin() + static_cast<std::ptrdiff_t>(at), b);
          break;
        default:
          e.erase(at, 1);
      }
      if (scan_canonical_line(e)) ++taken;
      expect_exact(e);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(taken, 0);  // some edits stay in the writer's form (a changed digit or letter)
}

// A journal of lines in the writer's form and hand-edited ones: each is judged against the
// canonical form of its envelope, wherever its text stands.
TEST(JournalWriterForm, OpenJudgesEveryLineByTheCanonicalForm) {
  using testing::TempDir;
  std::vector<std::string> lines;
  std::string prev = kGenesis;
  for (int i = 0; i < 4; ++i) {
    auto rec = schema::JournalRecord::create(prev, i + 1, testing::envelope(i));
    prev = rec.hash;
    lines.push_back(rec.line());
  }
  // The same envelope in another layout: still the record its hash was made for.
  std::string spaced = edited(lines[1], R"("payload":{"n":1})", R"("payload" : { "n" : 1 })");
  // Another envelope under the old hash.
  std::string changed = edited(lines[1], R"("payload":{"n":1})", R"("payload":{"n":2})");
  std::string changed_spaced =
      edited(lines[1], R"("payload":{"n":1})", R"("payload" : { "n" : 2 })");
  // A fault is repaired: the lines that cannot be kept are set aside, and a record of the
  // damage follows the last one kept.
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t head;       // the seq of the last record after the open
    std::uint64_t records;    // how many records it holds then
    std::string set_aside;    // what journal.damaged holds
    std::string detail_part;  // in the record of the damage; empty: no repair
  } cases[] = {
      {"as written", lines[0] + lines[1] + lines[2] + lines[3], 4, 4, "", ""},
      {"a hand-laid-out line", lines[0] + spaced + lines[2] + lines[3], 4, 4, "", ""},
      {"a changed line", lines[0] + changed + lines[2] + lines[3], 5, 4, changed,
       "line 2 (record 2 hash mismatch"},
      {"a changed hand-laid-out line", lines[0] + changed_spaced + lines[2] + lines[3], 5, 4,
       changed_spaced, "line 2 (record 2 hash mismatch"},
      {"a broken link", lines[0] + lines[2] + lines[3], 5, 4, "",
       "no line set aside; the chain breaks before record 3"},
      {"a link to the wrong record",
       lines[0] + edited(lines[1], "\"prev\":\"", "\"prev\":\"0") + lines[2], 4, 3,
       edited(lines[1], "\"prev\":\"", "\"prev\":\"0"), "the chain breaks before record 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool visiting : {false, true}) {
      TempDir tmp;
      testing::write_file(tmp.path() / "journal.ndjson", c.content);
      std::uint64_t visited = 0;
      Journal::Replay replay;
      if (visiting) {
        replay.visit = [&](const schema::JournalRecord&) { ++visited; };
        replay.restart = [&] { visited = 0; };
      }
      auto j = Journal::open(tmp.path(), JournalSync{}, {}, replay);
      ASSERT_TRUE(j.ok()) << j.error().to_string();
      EXPECT_EQ(j->head().first, c.head);
      if (visiting) {
        EXPECT_EQ(visited, c.records);
      }
      auto back = testing::records_from(*j, 0);
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      EXPECT_EQ(back->size(), c.records);
      const fs::path damaged = tmp.path() / "journal.damaged";
      EXPECT_EQ(fs::exists(damaged) ? testing::read_file(damaged) : "", c.set_aside);
      if (c.detail_part.empty()) {
        EXPECT_FALSE(j->repaired());
        EXPECT_EQ(j->head().second, prev);
        continue;
      }
      ASSERT_TRUE(j->repaired());
      EXPECT_NE(j->repaired()->find(c.detail_part), std::string::npos) << *j->repaired();
      // Opened again, the repaired journal is as it was left: nothing more is set aside.
      const auto head = j->head();
      { Journal closed = std::move(*j); }
      auto again = Journal::open(tmp.path(), JournalSync{});
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      EXPECT_EQ(again->head(), head);
      EXPECT_FALSE(again->repaired());
    }
  }
}

}  // namespace
}  // namespace vq::pipeline
