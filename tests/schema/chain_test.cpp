#include "schema/chain.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json/json_reader.hpp"
#include "schema/journal_record.hpp"

namespace vq::schema {
namespace {

Envelope envelope(int n) {
  Envelope e;
  e.source = "system";
  e.surface = Surface::System;
  e.received_at = time::Instant{1714564800 + n, 0};
  e.payload = nlohmann::json{{"n", n}};
  return e;
}

// A fresh journal's records 1..count.
std::vector<JournalRecord> run(int count, std::string prev = std::string(chain::kGenesis),
                               std::uint64_t first = 1) {
  std::vector<JournalRecord> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(JournalRecord::create(prev, first + i, envelope(i)));
    prev = out.back().hash;
  }
  return out;
}

std::string verify_text(std::string_view prev, std::uint64_t first,
                        const std::vector<JournalRecord>& records) {
  auto r = chain::verify_records(prev, first, records);
  return r.ok() ? "ok:" + *r : r.error().message();
}

// A fixed vector: SHA-256 of the genesis, one line feed and the envelope's compact JSON, worked
// out apart from this code.
TEST(Chain, GenesisAndLinkHash) {
  EXPECT_EQ(chain::kGenesis, std::string(64, '0'));
  Envelope e = envelope(1);
  ASSERT_EQ(e.to_json(), R"({"v":1,"seq":0,"source":"system","surface":"system",)"
                         R"("received_at":"2024-05-01T12:00:01Z","payload":{"n":1}})");
  EXPECT_EQ(chain::link_hash(chain::kGenesis, e),
            "1842a63bc46f06d34fc6f53ac64cb21bbe1af4d87dbbc95793c8e1c391c089e6");
}

TEST(Chain, CreateSetsTheEnvelopeSeqBeforeHashing) {
  Envelope e = envelope(3);
  ASSERT_EQ(e.seq, 0u);
  JournalRecord r = JournalRecord::create("abc", 7, e);
  EXPECT_EQ(r.seq, 7u);
  EXPECT_EQ(r.prev, "abc");
  EXPECT_EQ(r.envelope.seq, 7u);
  std::string json = r.envelope.to_json();
  EXPECT_NE(json.find("\"seq\":7"), std::string::npos);
  EXPECT_EQ(r.hash, crypto::sha256_hex("abc\n" + json));
  EXPECT_TRUE(r.hash_ok());
}

// A recorder journals on threads that end before it does (an observer's, the pipe's): records
// made and checked there are the same as anywhere, and the thread's end frees what it used.
TEST(Chain, RecordsMadeOnThreadsThatEnd) {
  const std::vector<JournalRecord> expected = run(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    std::vector<std::vector<JournalRecord>> made(4);
    for (auto& out : made) {
      threads.emplace_back([&out] {
        std::string prev(chain::kGenesis);
        for (int i = 0; i < 3; ++i) {
          std::string line;
          out.push_back(JournalRecord::create(prev, 1 + i, envelope(i), line));
          prev = out.back().hash;
        }
        EXPECT_TRUE(out.back().hash_ok());
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& out : made) ASSERT_EQ(out, expected);
  }
}

TEST(Chain, VerifyRecords) {
  auto good = run(3);
  EXPECT_EQ(verify_text(chain::kGenesis, 1, {}), "ok:" + std::string(chain::kGenesis));
  EXPECT_EQ(verify_text(chain::kGenesis, 1, good), "ok:" + good.back().hash);

  // A continued journal starts from its base.
  auto continued = run(2, "base-head", 11);
  EXPECT_EQ(verify_text("base-head", 11, continued), "ok:" + continued.back().hash);

  struct Case {
    const char* name;
    std::vector<JournalRecord> records;
    std::string error;
    ChainError expected;
  };
  std::vector<Case> cases;
  {
    auto r = run(1, std::string(63, '0') + "1");
    cases.push_back({"first prev not genesis", r, "record 1 does not link to its predecessor",
                     ChainError::broken_link(1)});
  }
  {
    auto r = run(4);
    r.erase(r.begin() + 2);
    cases.push_back({"gap", r, "sequence gap: expected 3, found 4", ChainError::gap(3, 4)});
  }
  {
    auto r = run(3);
    r.erase(r.begin());
    cases.push_back({"starts late", r, "sequence gap: expected 1, found 2", ChainError::gap(1, 2)});
  }
  {
    auto r = run(2);
    r[1].seq = 5;
    r[1].prev = "wrong";
    cases.push_back(
        {"gap before link", r, "sequence gap: expected 2, found 5", ChainError::gap(2, 5)});
  }
  {
    auto r = run(3);
    r[1].envelope.payload["n"] = 99;
    cases.push_back({"payload changed", r, "record 2 hash mismatch", ChainError::bad_hash(2)});
  }
  {
    auto r = run(2);
    // The hash covers the envelope as it is, but its seq is not the record's.
    r[1].envelope.seq = 9;
    r[1].hash = chain::link_hash(r[1].prev, r[1].envelope);
    cases.push_back({"envelope seq differs", r, "record 2 hash mismatch", ChainError::bad_hash(2)});
  }
  {
    auto r = run(2);
    for (char& c : r[0].hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r[1].prev = r[0].hash;
    cases.push_back({"uppercase hash", r, "record 1 hash mismatch", ChainError::bad_hash(1)});
  }
  for (const auto& c : cases) {
    auto result = chain::verify_records(chain::kGenesis, 1, c.records);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    const ChainError* found = result.error().find<ChainError>();
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(*found, c.expected) << c.name;
  }
}

TEST(Chain, HashOk) {
  auto r = run(3);
  // A wrong predecessor does not matter to the record's own check.
  JournalRecord moved = JournalRecord::create("not-the-real-head", 2, envelope(5));
  EXPECT_TRUE(moved.hash_ok());
  JournalRecord changed = r[1];
  changed.envelope.source = "other";
  EXPECT_FALSE(changed.hash_ok());
  JournalRecord renumbered = r[1];
  renumbered.envelope.seq = 3;
  renumbered.hash = chain::link_hash(renumbered.prev, renumbered.envelope);
  EXPECT_FALSE(renumbered.hash_ok());
  JournalRecord upper = r[0];
  for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(upper.hash_ok());
}

TEST(Chain, ErrorTexts) {
  EXPECT_EQ(ChainError::gap(3, 5).text(), "sequence gap: expected 3, found 5");
  EXPECT_EQ(ChainError::gap(3, 5).debug(), "Gap { expected: 3, found: 5 }");
  EXPECT_EQ(ChainError::broken_link(1).debug(), "BrokenLink { seq: 1 }");
  EXPECT_EQ(ChainError::bad_hash(7).debug(), "BadHash { seq: 7 }");
  Error e = ChainError::bad_hash(7).to_error();
  e.context("journal chain broken");
  EXPECT_EQ(e.to_string(), "journal chain broken: record 7 hash mismatch");
  ASSERT_NE(e.find<ChainError>(), nullptr);
}

TEST(Chain, CheckpointText) {
  EXPECT_EQ(chain::checkpoint_text("ses_abc", 42, "h"), "vantorque-checkpoint-v1\nses_abc\n42\nh");
}

TEST(JournalRecord, LineForm) {
  JournalRecord r = JournalRecord::create(chain::kGenesis, 1, envelope(0));
  std::string line = r.line();
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line, R"({"seq":1,"prev":")" + std::string(chain::kGenesis) + R"(","hash":")" + r.hash +
                      R"(","envelope":)" + r.envelope.to_json() + "}\n");
  std::string body = line.substr(0, line.size() - 1);
  for (auto read : {&JournalRecord::from_json_text, &JournalRecord::from_json_bytes}) {
    auto back = read(body);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->line(), line);
    EXPECT_TRUE(back->hash_ok());
  }
}

// The line written as the record is made is the record's own write_json, whatever its texts
// hold, so what is hashed is what is stored.
TEST(JournalRecord, LineWrittenAtCreationIsTheRecordsLine) {
  Envelope plain = envelope(2);
  Envelope odd = envelope(3);
  odd.session = "ses_\"quoted\"";
  odd.meta = nlohmann::json{{"vq_delivery", "0123456789abcdef"}, {"k", "tab\there"}};
  odd.payload = nlohmann::json{{"text", std::string(100, 'x') + "\u00e9\n\x01"
                                                                "end"},
                               {"f", 1.5}};
  for (const std::string& prev : {std::string(chain::kGenesis), std::string("a\"b\\c\n")}) {
    for (const Envelope& e : {plain, odd}) {
      std::string line = "kept:";
      JournalRecord made = JournalRecord::create(prev, 9, e, line);
      EXPECT_EQ(made, JournalRecord::create(prev, 9, e));
      std::string expected;
      made.write_json(expected);
      EXPECT_EQ(line, "kept:" + expected);
      EXPECT_TRUE(made.hash_ok());
    }
  }
}

TEST(JournalRecord, Reading) {
  JournalRecord r = JournalRecord::create(chain::kGenesis, 1, envelope(0));
  const std::string env = r.envelope.to_json();
  const std::string prev = R"("prev":")" + r.prev + R"(")";
  const std::string hash = R"("hash":")" + r.hash + R"(")";

  auto reordered = JournalRecord::from_json_text("{\"envelope\":" + env + "," + hash + "," + prev +
                                                 ",\"seq\":1,\"x\":[{\"a\":[]}]}");
  ASSERT_TRUE(reordered.ok()) << reordered.error().message();
  EXPECT_EQ(*reordered, r);

  auto array =
      JournalRecord::from_json_text("[1,\"" + r.prev + "\",\"" + r.hash + "\"," + env + "]");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, r);

  auto escaped = JournalRecord::from_json_text("{\"s\\u0065q\":1," + prev + "," + hash +
                                               ",\"envelope\":" + env + "}");
  ASSERT_TRUE(escaped.ok());

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{}", "missing field `seq` at line 1 column 2"},
      {"{\"Seq\":1," + prev + "," + hash + ",\"envelope\":" + env + "}", "missing field `seq`"},
      {"{\"seq\":1,\"envelope\":" + env + "}", "missing field `prev`"},
      {"{\"seq\":1,\"seq\":1}", "duplicate field `seq` at line 1 column 14"},
      {"[]", "invalid length 0, expected struct JournalRecord with 4 elements at line 1 column 2"},
      {"[1,\"a\"]", "invalid length 2, expected struct JournalRecord with 4 elements"},
      {"[1,\"a\",\"b\"," + env + ",5]", "trailing characters"},
      {"{\"seq\":1," + prev + "," + hash + ",\"envelope\":5}",
       "invalid type: integer `5`, expected struct Envelope"},
      {"{\"seq\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"{\"seq\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"seq\":1.0}", "invalid type: floating point `1.0`, expected u64"},
      {"{\"seq\":1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"{\"seq\":\"1\"}", "invalid type: string \"1\", expected u64"},
      {"{\"seq\":null}", "invalid type: null, expected u64"},
      {"{\"seq\":01}", "invalid number"},
      {"{\"seq\":1,\"prev\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"seq\":1,\"prev\":null}", "invalid type: null, expected a string"},
      {"{\"seq\":1,\"x\":[1 2]}", "expected `,` or `]`"},
      {"null", "invalid type: null, expected struct JournalRecord at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct JournalRecord"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto got = JournalRecord::from_json_text(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    std::string m = got.error().message();
    if (c.message.find(" at line ") == std::string::npos) m = m.substr(0, m.find(" at line "));
    EXPECT_EQ(m, c.message) << c.text;
  }

  // Any texts are accepted for prev and hash; verification judges them.
  auto odd = JournalRecord::from_json_text(
      "{\"seq\":18446744073709551615,\"prev\":\"\",\"hash\":\"XYZ\","
      "\"envelope\":" +
      env + "}");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->seq, 18446744073709551615u);
  EXPECT_FALSE(odd->hash_ok());

  std::string line = r.line();
  line.pop_back();
  EXPECT_TRUE(JournalRecord::from_json_text(line + " \t\r").ok());
  EXPECT_FALSE(JournalRecord::from_json_text(line + "x").ok());
}

TEST(JournalRecord, ByteForm) {
  JournalRecord r = JournalRecord::create("a\xff", 1, envelope(0));
  std::string line = r.line();
  line.pop_back();
  auto bytes = JournalRecord::from_json_bytes(line);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message(), "invalid unicode code point at line 1 column 20");
  EXPECT_TRUE(JournalRecord::from_json_text(line).ok());
  JournalRecord ok = JournalRecord::create("a", 1, envelope(0));
  std::string skipped = ok.line();
  skipped.insert(1, "\"junk\":\"\xff\",");
  skipped.pop_back();
  EXPECT_TRUE(JournalRecord::from_json_bytes(skipped).ok());
}

TEST(JournalRecord, DepthIncludesTheRecord) {
  JournalRecord r = JournalRecord::create(chain::kGenesis, 1, envelope(0));
  auto with_payload = [&](int depth) {
    JournalRecord copy = r;
    copy.envelope.payload = nlohmann::json::array();
    nlohmann::json* p = &copy.envelope.payload;
    for (int i = 1; i < depth; ++i) {
      p->push_back(nlohmann::json::array());
      p = &(*p)[0];
    }
    std::string line = copy.line();
    line.pop_back();
    return line;
  };
  // Record and envelope take two levels, so the payload may nest 125.
  EXPECT_TRUE(JournalRecord::from_json_text(with_payload(125)).ok());
  auto deep = JournalRecord::from_json_text(with_payload(126));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message().substr(0, 24), "recursion limit exceeded");
  std::string skipped =
      "{\"x\":" + std::string(300, '[') + std::string(300, ']') + "," + with_payload(125).substr(1);
  EXPECT_TRUE(JournalRecord::from_json_text(skipped).ok());
}

TEST(SeqOnly, Reading) {
  EXPECT_EQ(SeqOnly::from_json_bytes(R"({"prev":"x","seq":5,"envelope":5})")->seq, 5u);
  auto arr = SeqOnly::from_json_bytes(R"([1,"a","b",{}])");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().message(), "trailing characters at line 1 column 4");
  EXPECT_EQ(SeqOnly::from_json_bytes("[3]")->seq, 3u);
  EXPECT_EQ(SeqOnly::from_json_bytes("[]").error().message(),
            "invalid length 0, expected struct SeqOnly with 1 element at line 1 column 2");
  EXPECT_EQ(SeqOnly::from_json_bytes("{\"x\":[1,}").error().message(),
            "expected value at line 1 column 9");
  EXPECT_EQ(SeqOnly::from_json_bytes("{\"seq\":1,\"envelope\":\"\xff\"}")->seq, 1u);
}

TEST(Base, Reading) {
  auto b = Base::from_json_bytes("{\n  \"seq\": 5,\n  \"hash\": \"abc\",\n  \"x\": {}\n}\n");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (Base{5, "abc"}));
  EXPECT_EQ(*Base::from_json_bytes(R"([5,"abc"])"), (Base{5, "abc"}));
  EXPECT_EQ(Base::from_json_bytes("{\"seq\":5}").error().message(),
            "missing field `hash` at line 1 column 9");
  EXPECT_EQ(Base::from_json_bytes("{\n\"seq\": 5\n}").error().message(),
            "missing field `hash` at line 3 column 1");
  EXPECT_EQ(Base::from_json_bytes("true").error().message(),
            "invalid type: boolean `true`, expected struct Base at line 1 column 4");
  EXPECT_EQ(Base::from_json_bytes("[5]").error().message(),
            "invalid length 1, expected struct Base with 2 elements at line 1 column 3");
}

}  // namespace
}  // namespace vq::schema
