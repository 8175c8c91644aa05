#include "pipeline/journal.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <thread>

#include "journal_fixture.hpp"
#include "pipeline/journal_reader.hpp"
#include "schema/chain.hpp"
#include "support/modes.hpp"

namespace vq::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::FaultyFiles;
using testing::Op;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kChainGenesis(schema::chain::kGenesis);

// The lines of a valid chain of `n` records after (first_seq - 1, prev).
std::vector<std::string> chain_lines(int n, std::string prev = kChainGenesis,
                                     std::uint64_t first_seq = 1) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto rec = schema::JournalRecord::create(prev, first_seq + i, testing::envelope(i));
    prev = rec.hash;
    out.push_back(rec.line());
  }
  return out;
}

std::string join(const std::vector<std::string>& lines, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += lines[i];
  return out;
}

// A monotonic clock that moves only when told.
struct ManualClock {
  wait::ManualClock t;
  JournalEnv env(platform::FileOps* files = nullptr) {
    JournalEnv e;
    e.files = files;
    e.clock = &t;
    return e;
  }
};

const JournalError* jerr(const Error& e) {
  return journal_error_of(e);
}

TEST(Journal, NewDirectoryStartsAtGenesis) {
  TempDir tmp;
  fs::path dir = tmp.path() / "sessions" / "ses_a";
  auto j = Journal::open(dir, JournalSync{});
  ASSERT_TRUE(j.ok()) << j.error().to_string();
  EXPECT_TRUE(fs::exists(dir / "journal.ndjson"));
  EXPECT_EQ(fs::file_size(dir / "journal.ndjson"), 0u);
  EXPECT_EQ(testkit::permission_bits(dir / "journal.ndjson").value_or(0600), 0600u);
  EXPECT_EQ(j->head(), std::make_pair(std::uint64_t{0}, kChainGenesis));
  EXPECT_EQ(j->durable()->get(), (DurableHead::Value{0, kChainGenesis}));

  auto a = j->append(testing::envelope(1));
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_FALSE(a->flush_error);
  EXPECT_EQ(a->record.seq, 1u);
  EXPECT_EQ(a->record.prev, kChainGenesis);
  EXPECT_EQ(a->record.envelope.seq, 1u);
  EXPECT_TRUE(a->record.hash_ok());
  // Not flushed yet: the durable head stays where the file stood.
  EXPECT_EQ(j->durable()->seq(), 0u);
  ASSERT_TRUE(j->sync().ok());
  EXPECT_EQ(j->durable()->get(), (DurableHead::Value{1, a->record.hash}));
  EXPECT_EQ(testing::read_file(j->path()), a->record.line());
}

TEST(Journal, ReopenContinuesTheChainAndReadsBack) {
  TempDir tmp;
  std::vector<schema::JournalRecord> written;
  {
    auto j = Journal::open(tmp.path(), JournalSync{});
    ASSERT_TRUE(j.ok());
    for (int i = 0; i < 3; ++i) written.push_back(j->append(testing::envelope(i))->record);
  }  // dropping the journal flushes it
  auto j = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(j.ok()) << j.error().to_string();
  EXPECT_EQ(j->head(), std::make_pair(std::uint64_t{3}, written.back().hash));
  EXPECT_EQ(j->durable()->get(), (DurableHead::Value{3, written.back().hash}));
  auto next = j->append(testing::envelope(3));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->record.seq, 4u);
  EXPECT_EQ(next->record.prev, written.back().hash);
  written.push_back(next->record);

  auto all = testing::records_from(*j, 0);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(*all, written);
  auto tail = testing::records_from(*j, 3);
  ASSERT_TRUE(tail.ok());
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].seq, 3u);
  EXPECT_TRUE(testing::records_from(*j, 5)->empty());
}

// What `open` makes of the bytes at the end of a file: how many records it keeps and whether
// the file is cut, or the error it gives.
// What an open keeps and what it sets aside, byte for byte, in journal.damaged; whatever it sets
// aside is followed by one record of the damage after the last record kept.
TEST(Journal, OpenKeepsEveryReadableRecordAndSetsTheRestAside) {
  auto lines = chain_lines(3);
  std::string two = join(lines, 2);
  std::string three = join(lines, 3);
  std::string last = lines[2];
  std::string crlf;
  for (auto l : lines) crlf += l.substr(0, l.size() - 1) + "\r\n";
  const std::string torn_fill =
      last.substr(0, 20) + std::string(300, '\0') + "\n" + std::string(50, '\0') + " \t\r\f\n";

  const std::string long_line(JournalReader::kMaxLineBytes + 100, 'L');
  const std::string zeros(JournalReader::kMaxLineBytes + 100, '\0');

  std::string bad_hash = last;
  const std::size_t h = bad_hash.find("\"hash\":\"") + 8;
  bad_hash[h] = bad_hash[h] == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    std::string content;
    std::string kept;       // what the journal starts with after the open
    std::string set_aside;  // what journal.damaged holds
    const char* detail;     // a part of the damage record's detail
    // The record marks it a torn tail alone: nothing readable set aside, nothing kept after it.
    bool torn = false;
    // Whole lines set aside after the last record kept, which the record of the damage numbers
    // past: they may be records the backend holds.
    std::uint64_t skipped = 0;
  };
  std::vector<Case> cases = {
      {"clean", three, three, "", ""},
      {"crlf lines", crlf, crlf, "", ""},
      {"last line without line feed", two + last.substr(0, last.size() - 1), two,
       last.substr(0, last.size() - 1), "line 3 (a torn last line", true},
      {"nul bytes only", std::string(4096, '\0'), "", std::string(4096, '\0'),
       "set aside 1 line(s) of journal.ndjson (4096 bytes)", true},
      {"torn line then zero fill", two + torn_fill, two, torn_fill, "set aside 2 line(s)", true},
      {"garbage line at the end", two + "not a record\n", two, "not a record\n",
       "line 3 (not a valid record, 13 bytes)", false, 1},
      {"empty line at the end", three + "\n", three, "\n", "line 4 (not a valid record, 1 bytes)",
       true},
      {"refused line before a record", lines[0] + "not a record\n" + lines[1], lines[0] + lines[1],
       "not a record\n", "line 2 (not a valid record"},
      {"empty line in the middle", lines[0] + "\n" + lines[1], lines[0] + lines[1], "\n",
       "line 2 (not a valid record"},
      {"refused line before text", two + "{\"seq\":\n" + "x", two, "{\"seq\":\nx",
       "line 3 (not a valid record, 8 bytes), line 4 (a torn last line, 1 bytes)", false, 1},
      {"a last record whose hash does not hold", two + bad_hash, two, bad_hash,
       "line 3 (record 3 hash mismatch", false, 1},
      // Longer than any record: set aside as it is read past, never held whole.
      {"a line longer than any record", lines[0] + long_line + "\n" + lines[1], lines[0] + lines[1],
       long_line + "\n", "line 2 (longer than any record"},
      {"zeros longer than any record at the end", two + zeros, two, zeros,
       "line 3 (a torn last line", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::write_file(tmp.path() / "journal.ndjson", c.content);
    auto j = Journal::open(tmp.path(), JournalSync{});
    ASSERT_TRUE(j.ok()) << j.error().to_string();
    const std::uint64_t kept = std::count(c.kept.begin(), c.kept.end(), '\n');
    const bool noted = !c.set_aside.empty();
    EXPECT_EQ(j->head().first, kept + noted + c.skipped);
    EXPECT_EQ(j->durable()->seq(), kept + noted + c.skipped);
    const std::string file = testing::read_file(tmp.path() / "journal.ndjson");
    EXPECT_EQ(file.substr(0, c.kept.size()), c.kept);
    const fs::path damaged = tmp.path() / "journal.damaged";
    EXPECT_EQ(fs::exists(damaged) ? testing::read_file(damaged) : "", c.set_aside);
    if (noted) {
      ASSERT_TRUE(j->repaired());
      EXPECT_NE(j->repaired()->find(c.detail), std::string::npos) << *j->repaired();
      auto back = testing::records_from(*j, kept + 1 + c.skipped);
      ASSERT_TRUE(back.ok() && back->size() == 1u);
      const schema::Envelope& note = (*back)[0].envelope;
      EXPECT_EQ(note.source, "system");
      EXPECT_EQ(note.payload["kind"], "session.health");
      EXPECT_EQ(note.payload["data"]["observer"], "journal");
      EXPECT_EQ(note.payload["data"]["status"], "degraded");
      EXPECT_EQ(note.payload["data"]["detail"], *j->repaired());
      EXPECT_EQ(note.payload["data"].value("torn_tail", false), c.torn);
    } else {
      EXPECT_FALSE(j->repaired());
      EXPECT_EQ(file, c.content);
    }
    // The next record links onto what was kept.
    auto a = j->append(testing::envelope(9));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->record.seq, kept + noted + c.skipped + 1);
    ASSERT_TRUE(testing::records_from(*j, 0).ok());
  }
}

TEST(Journal, EveryCutOfTheLastLineIsSetAsideAndRecorded) {
  auto lines = chain_lines(3);
  std::string two = join(lines, 2);
  for (std::size_t k = 0; k <= lines[2].size(); ++k) {
    SCOPED_TRACE(k);
    TempDir tmp;
    testing::write_file(tmp.path() / "journal.ndjson", two + lines[2].substr(0, k));
    auto j = Journal::open(tmp.path(), JournalSync{});
    ASSERT_TRUE(j.ok()) << j.error().to_string();
    const bool whole = k == lines[2].size();
    EXPECT_EQ(j->head().first, k == 0 ? 2u : 3u);
    EXPECT_EQ(j->repaired().has_value(), k > 0 && !whole);
    const fs::path damaged = tmp.path() / "journal.damaged";
    EXPECT_EQ(fs::exists(damaged) ? testing::read_file(damaged) : "",
              whole ? "" : lines[2].substr(0, k));
  }
}

TEST(Journal, ChainFaultsAreSetAsideAndTheChainGoesOnFromTheRecordAfterThem) {
  auto lines = chain_lines(3);
  auto from5 = chain_lines(2, kChainGenesis, 5);
  std::string bad_hash = lines[1];
  bad_hash.replace(bad_hash.find("\"hash\":\"") + 8, 1,
                   bad_hash[bad_hash.find("\"hash\":\"") + 8] == 'a' ? "b" : "a");
  struct Case {
    const char* name;
    std::string content;
    std::string kept;
    std::string set_aside;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"starts at 5 without a base", join(from5, 2), join(from5, 2), "{\"torn",
       "the chain breaks before record 5"},
      {"a line left out", lines[0] + lines[2], lines[0] + lines[2], "{\"torn",
       "the chain breaks before record 3"},
      {"a hash changed", lines[0] + bad_hash + lines[2], lines[0] + lines[2], bad_hash + "{\"torn",
       "line 2 (record 2 hash mismatch"},
      {"a record out of turn", lines[0] + lines[1] + lines[0] + lines[2],
       lines[0] + lines[1] + lines[2], lines[0] + "{\"torn",
       "line 3 (record 1 out of turn after record 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::write_file(tmp.path() / "journal.ndjson", c.content + "{\"torn");
    std::optional<std::pair<std::uint64_t, std::string>> head;
    {
      auto j = Journal::open(tmp.path(), JournalSync{});
      ASSERT_TRUE(j.ok()) << j.error().to_string();
      ASSERT_TRUE(j->repaired());
      EXPECT_NE(j->repaired()->find(c.detail), std::string::npos) << *j->repaired();
      head = j->head();
    }
    const std::string file = testing::read_file(tmp.path() / "journal.ndjson");
    EXPECT_EQ(file.substr(0, c.kept.size()), c.kept);
    EXPECT_EQ(testing::read_file(tmp.path() / "journal.damaged"), c.set_aside);
    // Opened again, nothing more is set aside or recorded.
    auto again = Journal::open(tmp.path(), JournalSync{});
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->head(), *head);
    EXPECT_FALSE(again->repaired());
    EXPECT_EQ(testing::read_file(tmp.path() / "journal.ndjson"), file);
  }
}

// A link planted where a repair keeps its set-aside lines is never followed: what it leads to
// stays out of journal.damaged, and the journal still opens.
TEST(Journal, ALinkAtThePendingSetAsideLinesIsNotFollowed) {
  TempDir tmp;
  auto lines = chain_lines(2);
  testing::write_file(tmp.path() / "journal.ndjson", lines[0] + lines[1]);
  const fs::path outside = tmp.path() / "outside";
  testing::write_file(outside, std::string(20, '0') + "\nSECRET-OUTSIDE\n");
  std::error_code ec;
  fs::create_symlink(outside, tmp.path() / "journal.damaged.pending", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto j = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(j.ok()) << j.error().to_string();
  EXPECT_EQ(j->head().first, 2u);
  EXPECT_FALSE(fs::exists(tmp.path() / "journal.damaged"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "journal.damaged.pending")));
  EXPECT_EQ(testing::read_file(outside), std::string(20, '0') + "\nSECRET-OUTSIDE\n");
}

// A folder or FIFO where a repair keeps its set-aside lines holds none: it is moved aside, the
// journal opens, and the open says what it did so the recorder can journal it.
TEST(Journal, AFolderOrFifoAtThePendingSetAsideLinesIsMovedAside) {
  std::vector<std::string> kinds = {"folder"};
#ifndef _WIN32
  kinds.push_back("fifo");
#endif
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    TempDir tmp;
    auto lines = chain_lines(2);
    testing::write_file(tmp.path() / "journal.ndjson", lines[0] + lines[1]);
    const fs::path pending = tmp.path() / "journal.damaged.pending";
    if (kind == "folder") {
      fs::create_directories(pending);
    } else {
#ifndef _WIN32
      ASSERT_EQ(::mkfifo(pending.c_str(), 0600), 0);
#endif
    }
    auto j = Journal::open(tmp.path(), JournalSync{});
    ASSERT_TRUE(j.ok()) << j.error().to_string();
    EXPECT_EQ(j->head().first, 2u);
    ASSERT_TRUE(j->moved_aside());
    EXPECT_NE(j->moved_aside()->find("journal.damaged.pending was"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(pending)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp.path() / "journal.damaged.pending.aside-1")));
    EXPECT_FALSE(fs::exists(tmp.path() / "journal.damaged"));
  }
}

// A repair cut short by a crash, before its new file took the journal's place or while the lines
// it set aside were being added to journal.damaged, and run again: each set-aside line is there
// once, after what an earlier repair had set aside.
TEST(Journal, ARepairRunAgainAfterACrashSetsEachLineAsideOnce) {
  auto lines = chain_lines(3);
  std::string bad_hash = lines[1];
  bad_hash[bad_hash.find("\"hash\":\"") + 8] ^= 1;  // a hex digit turned into another
  const std::string content = lines[0] + bad_hash + lines[2] + "{\"torn";
  const std::string earlier = "set aside by an earlier repair\n";
  struct Case {
    const char* name;
    // Makes the repair stop where a crash would (the open then fails).
    std::function<void(FaultyFiles&)> crash;
  } cases[] = {
      // A crash leaves the new file and the pending lines where they are: nothing removes them.
      {"before the rename",
       [](FaultyFiles& f) {
         f.fail(Op::Rename, EIO);
         f.fail(Op::Remove, EIO, 2);
       }},
      {"while adding to journal.damaged",
       [](FaultyFiles& f) {
         f.before = [&f](Op op) {
           if (op == Op::Rename) f.fail(Op::Write, EIO);
         };
         f.partial_writes = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::write_file(tmp.path() / "journal.ndjson", content);
    testing::write_file(tmp.path() / "journal.damaged", earlier);
    FaultyFiles faulty;
    c.crash(faulty);
    JournalEnv env;
    env.files = &faulty;
    ASSERT_FALSE(Journal::open(tmp.path(), JournalSync{}, env).ok());
    {
      auto j = Journal::open(tmp.path(), JournalSync{});
      ASSERT_TRUE(j.ok()) << j.error().to_string();
      EXPECT_EQ(j->head().first, 4u);  // records 1 and 3, then the record of the damage
    }
    EXPECT_EQ(testing::read_file(tmp.path() / "journal.damaged"), earlier + bad_hash + "{\"torn");
    EXPECT_FALSE(fs::exists(tmp.path() / "journal.damaged.pending"));
    EXPECT_FALSE(fs::exists(tmp.path() / "journal.ndjson.repair"));
    auto again = Journal::open(tmp.path(), JournalSync{});
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->repaired());
    EXPECT_EQ(testing::read_file(tmp.path() / "journal.damaged"), earlier + bad_hash + "{\"torn");
  }
}

// A journal of many blocks has its hashes checked a block behind the scan: the fault reported is
// still the first in the file, wherever the faults stand and whichever check finds them.
TEST(Journal, ChainFaultsOfALongJournalAreTheFirstInTheFile) {
  std::vector<std::string> lines;
  std::string prev(kChainGenesis);
  // About 4 MiB: the open's blocks, each taken many times, and one line longer than a block.
  for (int i = 0; i < 3000; ++i) {
    auto rec =
        schema::JournalRecord::create(prev, 1 + i, testing::envelope(i, i == 1200 ? 700000 : 1000));
    prev = rec.hash;
    lines.push_back(rec.line());
  }
  auto bad_hash = [&](std::size_t at) {
    std::string line = lines[at];
    const std::size_t h = line.find("\"hash\":\"") + 8;
    line[h] = line[h] == 'a' ? 'b' : 'a';
    return line;
  };
  auto with = [&](std::map<std::size_t, std::string> edits) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto it = edits.find(i);
      out += it == edits.end() ? lines[i] : it->second;
    }
    return out;
  };
  // The damage record names every fault, in file order, whichever check found it first.
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"whole", with({}), ""},
      {"a hash changed in the last block", with({{2990, bad_hash(2990)}}),
       ": line 2991 (record 2991 hash mismatch"},
      {"a hash changed early, a line dropped later", with({{10, bad_hash(10)}, {2500, ""}}),
       ": line 11 (record 11 hash mismatch"},
      {"a line dropped early, a hash changed later", with({{10, ""}, {2500, bad_hash(2500)}}),
       ": line 2500 (record 2501 hash mismatch"},
      {"two hashes changed", with({{1700, bad_hash(1700)}, {900, bad_hash(900)}}),
       ": line 901 (record 901 hash mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::write_file(tmp.path() / "journal.ndjson", c.content);
    auto j = Journal::open(tmp.path(), JournalSync{});
    ASSERT_TRUE(j.ok()) << j.error().to_string();
    if (c.error.empty()) {
      EXPECT_EQ(j->head(), std::make_pair(std::uint64_t{3000}, prev));
      EXPECT_FALSE(j->repaired());
    } else {
      ASSERT_TRUE(j->repaired());
      EXPECT_NE(j->repaired()->find(c.error), std::string::npos) << *j->repaired();
    }
  }
}

TEST(Journal, ContinuesFromABase) {
  TempDir tmp;
  std::string h(64, 'a');
  testing::write_file(tmp.path() / "journal.base", "{\"seq\":5,\"hash\":\"" + h + "\"}");
  auto j = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(j.ok()) << j.error().to_string();
  EXPECT_EQ(j->head(), std::make_pair(std::uint64_t{5}, h));
  EXPECT_TRUE(testing::records_from(*j, 0)->empty());
  auto a = j->append(testing::envelope(0));
  EXPECT_EQ(a->record.seq, 6u);
  EXPECT_EQ(a->record.prev, h);
  auto back = testing::records_from(*j, 0);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], a->record);
}

TEST(Journal, ReadBase) {
  struct Case {
    std::string content;
    std::uint64_t seq;
    std::string error;
  };
  std::vector<Case> cases = {
      {"{\"seq\":5,\"hash\":\"abc\"}", 5, ""},
      {"{\n  \"hash\": \"abc\",\n  \"seq\": 5\n}\n", 5, ""},
      {"[5,\"abc\"]", 5, ""},
      {"{\"seq\":5}", 0,
       "journal line 0 is not a valid record: journal.base: missing field `hash` at line 1 column "
       "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    testing::write_file(tmp.path() / "journal.base", c.content);
    auto b = journal::read_base(tmp.path());
    if (!c.error.empty()) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    EXPECT_EQ(b->seq, c.seq);
    EXPECT_EQ(b->hash, "abc");
  }
  TempDir none;
  EXPECT_EQ(*journal::read_base(none.path()), (schema::Base{0, kChainGenesis}));
}

TEST(Journal, StartAtBase) {
  std::string h(64, 'c');
  {  // seq 0 needs the genesis hash, and nothing is created.
    TempDir tmp;
    auto j = Journal::create_at_base(tmp.path() / "new", 0, "abc");
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message(),
              "journal cannot continue from seq 0: seq 0 must have the genesis hash");
    EXPECT_FALSE(fs::exists(tmp.path() / "new"));
  }
  {  // written once, 0600, through a temporary file; the same base again only opens.
    TempDir tmp;
    fs::path dir = tmp.path() / "ses";
    {
      auto j = Journal::create_at_base(dir, 7, h);
      ASSERT_TRUE(j.ok()) << j.error().to_string();
      EXPECT_EQ(j->head(), std::make_pair(std::uint64_t{7}, h));
      ASSERT_TRUE(j->append(testing::envelope(1)).ok());
    }
    EXPECT_EQ(testing::read_file(dir / "journal.base"), "{\"seq\":7,\"hash\":\"" + h + "\"}");
    EXPECT_EQ(testkit::permission_bits(dir / "journal.base").value_or(0600), 0600u);
    EXPECT_FALSE(fs::exists(dir / "journal.base.tmp"));
    auto again = Journal::create_at_base(dir, 7, h);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->head().first, 8u);
    again = Journal::create_at_base(dir, 9, h);  // a base is never moved
    ASSERT_FALSE(again.ok());
  }
  {  // records from the genesis accept only the genesis
    TempDir tmp;
    testing::write_file(tmp.path() / "journal.ndjson", join(chain_lines(2), 2));
    EXPECT_TRUE(Journal::create_at_base(tmp.path(), 0, kChainGenesis).ok());
    auto j = Journal::create_at_base(tmp.path(), 7, h);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message(), "journal cannot continue from seq 7: " + tmp.path().string() +
                                       " already holds a journal from seq 1");
    EXPECT_FALSE(fs::exists(tmp.path() / "journal.base"));
  }
  {  // an empty journal file takes a base
    TempDir tmp;
    testing::write_file(tmp.path() / "journal.ndjson", "");
    EXPECT_TRUE(Journal::create_at_base(tmp.path(), 3, h).ok());
  }
}

TEST(Journal, StartAtBaseTreatsOnlyAMissingFileAsEmpty) {
  TempDir tmp;
  FaultyFiles files;
  files.fail(Op::FileSize, EACCES);
  JournalEnv env;
  env.files = &files;
  auto j = Journal::create_at_base(tmp.path(), 7, std::string(64, 'c'), env);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().message(), "journal i/o: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(tmp.path() / "journal.base"));
}

TEST(Journal, FlushesByCountAndByTime) {
  TempDir tmp;
  FaultyFiles files;
  ManualClock clock;
  auto j = Journal::open(tmp.path(), JournalSync{}, clock.env(&files));
  ASSERT_TRUE(j.ok());
  int syncs = files.calls(Op::Sync);
  for (int i = 1; i <= 63; ++i) ASSERT_TRUE(j->append(testing::envelope(i)).ok());
  EXPECT_EQ(files.calls(Op::Sync), syncs);
  EXPECT_EQ(j->durable()->seq(), 0u);
  EXPECT_EQ(j->pending(), 63u);
  ASSERT_TRUE(j->append(testing::envelope(64)).ok());
  EXPECT_EQ(files.calls(Op::Sync), syncs + 1);
  EXPECT_EQ(j->durable()->seq(), 64u);
  EXPECT_EQ(j->pending(), 0u);

  // By time: the tick flushes once the oldest pending record is 200 ms old.
  ASSERT_TRUE(j->append(testing::envelope(65)).ok());
  clock.t.advance(199ms);
  ASSERT_TRUE(j->sync_if_due().ok());
  EXPECT_EQ(j->durable()->seq(), 64u);
  clock.t.advance(1ms);
  ASSERT_TRUE(j->sync_if_due().ok());
  EXPECT_EQ(j->durable()->seq(), 65u);
  // Nothing pending: the tick does nothing.
  int before = files.calls(Op::Sync);
  clock.t.advance(1s);
  ASSERT_TRUE(j->sync_if_due().ok());
  EXPECT_EQ(files.calls(Op::Sync), before);

  // An append that finds the oldest pending record due flushes too.
  ASSERT_TRUE(j->append(testing::envelope(66)).ok());
  clock.t.advance(250ms);
  ASSERT_TRUE(j->append(testing::envelope(67)).ok());
  EXPECT_EQ(j->durable()->seq(), 67u);
}

TEST(Journal, SyncPublishesTheHeadEvenWithNothingPending) {
  TempDir tmp;
  auto j = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(j.ok());
  auto durable = j->durable();
  durable->publish(0, "stale");
  ASSERT_TRUE(j->sync().ok());
  EXPECT_EQ(durable->get(), (DurableHead::Value{0, kChainGenesis}));
}

TEST(Journal, OpenFlushesFileAndFolderBeforeCallingThemDurable) {
  TempDir tmp;
  testing::write_file(tmp.path() / "journal.ndjson", join(chain_lines(2), 2));
  FaultyFiles files;
  JournalEnv env;
  env.files = &files;
  {
    auto j = Journal::open(tmp.path(), JournalSync{}, env);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(files.calls(Op::Sync), 1);
    EXPECT_EQ(files.calls(Op::SyncDir), 1);
  }
  for (Op op : {Op::Sync, Op::SyncDir}) {
    files.fail(op, EIO);
    auto j = Journal::open(tmp.path(), JournalSync{}, env);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().message(), "journal i/o: Input/output error (os error 5)");
    // The I/O error is the cause beneath.
    EXPECT_EQ(j.error().chain().back(), "Input/output error (os error 5)");
  }
}

TEST(Journal, FlushFailureInsideAppendStillReturnsTheRecord) {
  TempDir tmp;
  FaultyFiles files;
  JournalEnv env;
  env.files = &files;
  auto j = Journal::open(tmp.path(), JournalSync{4, 1h}, env);
  ASSERT_TRUE(j.ok());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(j->append(testing::envelope(i)).ok());
  files.fail(Op::Sync, EIO, 2);
  auto fourth = j->append(testing::envelope(4));
  ASSERT_TRUE(fourth.ok()) << fourth.error().to_string();
  EXPECT_EQ(fourth->record.seq, 4u);
  ASSERT_TRUE(fourth->flush_error);
  EXPECT_EQ(fourth->flush_error->message(), "journal i/o: Input/output error (os error 5)");
  EXPECT_EQ(j->durable()->seq(), 0u);
  EXPECT_EQ(j->head().first, 4u);

  // While the flush is not confirmed nothing is appended behind it.
  auto refused = j->append(testing::envelope(5));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "journal i/o: Input/output error (os error 5)");
  EXPECT_EQ(j->head().first, 4u);
  EXPECT_EQ(j->durable()->seq(), 0u);

  // The next attempt writes the unflushed lines again and flushes them.
  int truncates = files.calls(Op::Truncate);
  auto fifth = j->append(testing::envelope(5));
  ASSERT_TRUE(fifth.ok()) << fifth.error().to_string();
  EXPECT_EQ(fifth->record.seq, 5u);
  EXPECT_EQ(files.calls(Op::Truncate), truncates + 1);
  EXPECT_EQ(j->durable()->seq(), 4u);
  ASSERT_TRUE(j->sync().ok());
  EXPECT_EQ(j->durable()->seq(), 5u);
  j = Journal::open(tmp.path() / "other", JournalSync{});  // release the lock
  auto reopened = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(reopened->head().first, 5u);
}

TEST(Journal, FailedWriteIsCutBackAndTheSeqReused) {
  TempDir tmp;
  FaultyFiles files;
  files.partial_writes = true;
  JournalEnv env;
  env.files = &files;
  auto j = Journal::open(tmp.path(), JournalSync{}, env);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(j->append(testing::envelope(1)).ok());
  std::uint64_t len = fs::file_size(j->path());

  files.fail(Op::Write, ENOSPC);
  auto failed = j->append(testing::envelope(2, 500));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "journal i/o: No space left on device (os error 28)");
  EXPECT_EQ(fs::file_size(j->path()), len);
  auto next = j->append(testing::envelope(3));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->record.seq, 2u);
}

TEST(Journal, RefusesAppendsUntilTheCutBackSucceeds) {
  TempDir tmp;
  FaultyFiles files;
  files.partial_writes = true;
  JournalEnv env;
  env.files = &files;
  auto j = Journal::open(tmp.path(), JournalSync{}, env);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(j->append(testing::envelope(1)).ok());
  std::uint64_t len = fs::file_size(j->path());

  files.fail(Op::Write, EIO);
  files.fail(Op::Truncate, EIO, 2);
  ASSERT_FALSE(j->append(testing::envelope(2, 500)).ok());
  EXPECT_GT(fs::file_size(j->path()), len);  // the partial line is still there

  int writes = files.calls(Op::Write);
  auto refused = j->append(testing::envelope(3));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(files.calls(Op::Write), writes);  // nothing written behind the partial line
  EXPECT_EQ(j->head().first, 1u);

  auto next = j->append(testing::envelope(4));
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ(next->record.seq, 2u);
  ASSERT_TRUE(j->sync().ok());
  auto back = testing::records_from(*j, 0);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->size(), 2u);
}

TEST(Journal, SyncFlushesTheGoodLinesWhileACutIsOwed) {
  TempDir tmp;
  FaultyFiles files;
  files.partial_writes = true;
  JournalEnv env;
  env.files = &files;
  auto j = Journal::open(tmp.path(), JournalSync{}, env);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(j->append(testing::envelope(1)).ok());
  files.fail(Op::Write, EIO);
  files.fail(Op::Truncate, EIO, 2);  // the append's cut and the sync's retry
  ASSERT_FALSE(j->append(testing::envelope(2, 500)).ok());

  int syncs = files.calls(Op::Sync);
  auto synced = j->sync();
  ASSERT_FALSE(synced.ok());  // the cut is still owed, and said so
  EXPECT_EQ(files.calls(Op::Sync), syncs + 1);
  EXPECT_EQ(j->durable()->seq(), 1u);
  ASSERT_TRUE(j->append(testing::envelope(3)).ok());
}

// The writer puts out any string and any depth; a line that `open` would refuse is not written,
// since with records after it the journal could never be opened again.
TEST(Journal, RefusesALineItCouldNotReadBack) {
  auto nested = [](int levels) {
    json::Value v = json::Value::array();
    for (int i = 1; i < levels; ++i) {
      json::Value outer = json::Value::array();
      outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  TempDir tmp;
  auto j = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(j.ok());
  // The record and its envelope are the first two of the 127 levels a line may hold.
  schema::Envelope deepest = testing::envelope(1);
  deepest.payload = nested(125);
  ASSERT_TRUE(j->append(deepest).ok());
  std::uint64_t len = fs::file_size(j->path());

  struct Case {
    const char* name;
    schema::Envelope envelope;
    std::string prefix;
  };
  schema::Envelope deep = testing::envelope(2);
  deep.payload = nested(126);
  schema::Envelope bytes = testing::envelope(2);
  bytes.meta["cwd"] = std::string("/home/\xff");
  std::vector<Case> cases = {
      {"too deep", deep,
       "journal line 0 is not a valid record: recursion limit exceeded at line 1"},
      {"not UTF-8", bytes,
       "journal line 0 is not a valid record: invalid unicode code point at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = j->append(c.envelope);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message().rfind(c.prefix, 0), 0u) << a.error().message();
    ASSERT_NE(jerr(a.error()), nullptr);
    EXPECT_TRUE(std::holds_alternative<JournalError::Corrupt>(jerr(a.error())->value));
    EXPECT_EQ(fs::file_size(j->path()), len);
  }
  auto next = j->append(testing::envelope(3));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->record.seq, 2u);
  j = Journal::open(tmp.path() / "other", JournalSync{});  // release the lock
  auto reopened = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(reopened->head().first, 2u);
}

// The append check and the record reader decide alike on lines at the nesting budget and one
// past it, whatever the brackets and quotes inside strings and keys.
TEST(Journal, RefusesExactlyTheLinesTheReaderRefuses) {
  // `levels` arrays (or single-member objects) around `inner`.
  auto wrap = [](json::Value inner, int levels, bool objects, const std::string& key = "k") {
    for (int i = 0; i < levels; ++i) {
      json::Value outer = objects ? json::Value::object() : json::Value::array();
      if (objects) {
        outer[key] = std::move(inner);
      } else {
        outer.push_back(std::move(inner));
      }
      inner = std::move(outer);
    }
    return inner;
  };
  // The record and its envelope are the first two levels of a line's 127.
  struct Case {
    const char* name;
    json::Value payload;
    bool readable;
  };
  const Case cases[] = {
      {"arrays at the budget", wrap(json::Value::array(), 124, false), true},
      {"arrays one past", wrap(json::Value::array(), 125, false), false},
      {"objects at the budget", wrap(json::Value::object(), 124, true), true},
      {"objects one past", wrap(json::Value::object(), 125, true), false},
      {"brackets in a string at the budget", wrap(json::Value::array({"]]]}}[[[{{"}), 124, false),
       true},
      {"escaped quotes and brackets", wrap(json::Value::array({"\"[[\\", "\\\"{{"}), 124, false),
       true},
      {"escaped quotes one past", wrap(json::Value::array({"\"]]\\"}), 125, false), false},
      {"brackets in keys at the budget", wrap(json::Value::object(), 124, true, "\"}}]]\\"), true},
      {"a bad byte in a key", wrap(json::Value::object(), 3, true, "k\xff"), false},
  };
  TempDir tmp;
  auto j = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(j.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schema::Envelope e = testing::envelope(1);
    e.payload = c.payload;
    auto [seq, head] = j->head();
    std::string line;
    schema::JournalRecord::create(head, seq + 1, e).write_json(line);
    auto read = schema::JournalRecord::from_json_bytes(line);
    EXPECT_EQ(read.ok(), c.readable);
    auto appended = j->append(e);
    ASSERT_EQ(appended.ok(), read.ok());
    if (!read.ok()) {
      EXPECT_EQ(appended.error().message(),
                "journal line 0 is not a valid record: " + read.error().message());
    }
  }
}

TEST(Journal, OneWriterPerSession) {
  TempDir tmp;
  auto first = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(first.ok());
  auto second = Journal::open(tmp.path(), JournalSync{});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "journal i/o: another process is writing this session's journal (" +
                (tmp.path() / "journal.lock").string() + " is locked)");
  EXPECT_FALSE(Journal::create_at_base(tmp.path(), 0, kChainGenesis).ok());
  first = Journal::open(tmp.path() / "elsewhere", JournalSync{});
  EXPECT_TRUE(Journal::open(tmp.path(), JournalSync{}).ok());
}

// A writer that is ending lets go of the lock soon: opening waits for it as long as it is told,
// and says how long it waited when the lock stays held.
TEST(Journal, OpeningWaitsForAnEndingWriter) {
  TempDir tmp;
  wait::ManualClock clock;
  JournalEnv waiting;
  waiting.clock = &clock;
  waiting.lock_wait = std::chrono::milliseconds(30'000);
  auto first = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(first.ok());
  std::optional<Result<Journal>> second;
  std::thread opening([&] { second.emplace(Journal::open(tmp.path(), JournalSync{}, waiting)); });
  // The second open found the lock held and waits for it: the first writer ends now.
  const std::optional<wait::Duration> pause = clock.next_wait();
  first = Journal::open(tmp.path() / "elsewhere", JournalSync{});
  if (pause) clock.advance(*pause);
  opening.join();
  ASSERT_TRUE(pause) << "the second open did not wait for the lock";
  ASSERT_TRUE(second->ok()) << second->error().to_string();

  JournalEnv brief;
  brief.lock_wait = std::chrono::milliseconds(200);
  const auto t0 = std::chrono::steady_clock::now();
  auto third = Journal::open(tmp.path(), JournalSync{}, brief);
  ASSERT_FALSE(third.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(third.error().message(),
            "journal i/o: another process is writing this session's journal (" +
                (tmp.path() / "journal.lock").string() + " is locked, still after 200 ms)");
}

TEST(Journal, DroppingTheJournalFlushes) {
  TempDir tmp;
  FaultyFiles files;
  JournalEnv env;
  env.files = &files;
  std::shared_ptr<DurableHead> durable;
  {
    auto j = Journal::open(tmp.path(), JournalSync{}, env);
    ASSERT_TRUE(j.ok());
    durable = j->durable();
    ASSERT_TRUE(j->append(testing::envelope(1)).ok());
    EXPECT_EQ(durable->seq(), 0u);
  }
  EXPECT_EQ(durable->seq(), 1u);  // the head outlives the journal
}

TEST(Journal, ReadFromReportsACorruptLineBySeq) {
  TempDir tmp;
  auto j = Journal::open(tmp.path(), JournalSync{});
  ASSERT_TRUE(j.ok());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(j->append(testing::envelope(i)).ok());
  ASSERT_TRUE(j->sync().ok());
  // Overwrite the second line's first byte behind the journal's back.
  std::string content = testing::read_file(j->path());
  content[content.find('\n') + 1] = '#';
  testing::write_file(j->path(), content);
  auto back = testing::records_from(*j, 0);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message(),
            "journal line 2 is not a valid record: expected value at line 1 column 1");
}

TEST(JournalError, TextsAndDebugForms) {
  struct Case {
    Error error;
    std::string text;
    std::string debug;
    std::size_t layers;
  };
  std::vector<Case> cases;
  cases.push_back({journal_io(platform::io_error(2)),
                   "journal i/o: No such file or directory (os error 2)",
                   "Io(No such file or directory (os error 2))", 2});
  cases.push_back({journal_corrupt(3, "expected value at line 1 column 1"),
                   "journal line 3 is not a valid record: expected value at line 1 column 1",
                   "Corrupt { line: 3, reason: \"expected value at line 1 column 1\" }", 1});
  cases.push_back({journal_chain(schema::ChainError::gap(1, 5)),
                   "journal chain broken: sequence gap: expected 1, found 5",
                   "Chain(Gap { expected: 1, found: 5 })", 2});
  cases.push_back({journal_continuation(0, "seq 0 must have the genesis hash"),
                   "journal cannot continue from seq 0: seq 0 must have the genesis hash",
                   "Continuation { seq: 0, reason: \"seq 0 must have the genesis hash\" }", 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
    ASSERT_NE(jerr(c.error), nullptr);
    EXPECT_EQ(jerr(c.error)->text(), c.text);
    EXPECT_EQ(jerr(c.error)->debug(), c.debug);
    EXPECT_EQ(c.error.layers().size(), c.layers);
  }
}

}  // namespace
}  // namespace vq::pipeline
