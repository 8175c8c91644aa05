#include "pipeline/journal_reader.hpp"

#include "journal_fixture.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/journal_error.hpp"
#include "platform/files.hpp"
#include "schema/chain.hpp"

namespace vq::pipeline {
namespace {

using testing::FaultyFiles;
using testing::Op;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kAll = ~std::uint64_t{0};

// A line that the seq-only reader accepts, padded to `width` characters.
std::string seq_line(std::uint64_t seq, std::size_t width = 0) {
  std::string head = "{\"seq\":" + std::to_string(seq) + ",\"x\":\"";
  std::size_t fill = width > head.size() + 2 ? width - head.size() - 2 : 0;
  return head + std::string(fill, 'a') + "\"}";
}

std::string lines(std::uint64_t from, std::uint64_t to, std::size_t width = 0) {
  std::string out;
  for (std::uint64_t s = from; s <= to; ++s) out += seq_line(s, width) + "\n";
  return out;
}

struct ReaderFixture {
  TempDir tmp;
  FaultyFiles files;
  fs::path path = tmp.path() / "journal.ndjson";

  JournalReader open() {
    auto r = JournalReader::open(path, &files);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(r).value();
  }
};

TEST(JournalReader, ReadsLinesInTurnFromTheBase) {
  ReaderFixture f;
  testing::write_file(f.path, lines(1, 2));
  JournalReader r = f.open();
  EXPECT_EQ(r.next_seq(), 1u);
  auto first = r.next_line();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->text, seq_line(1));
  EXPECT_EQ((*first)->seq, 1u);
  EXPECT_EQ((*r.next_line())->seq, 2u);
  EXPECT_FALSE(r.next_line()->has_value());

  // With a base of 41 the first line carries 42; seeking before it is no error and no reopen.
  testing::write_file(f.tmp.path() / "journal.base", "{\"seq\":41,\"hash\":\"h\"}");
  testing::write_file(f.path, lines(42, 43));
  JournalReader based = f.open();
  EXPECT_EQ(based.next_seq(), 42u);
  int opens = f.files.calls(Op::Open);
  ASSERT_TRUE(based.seek(5).ok());
  EXPECT_EQ(based.next_seq(), 42u);
  EXPECT_EQ(f.files.calls(Op::Open), opens);
  EXPECT_EQ((*based.next_line())->seq, 42u);
}

TEST(JournalReader, OpenFailures) {
  TempDir tmp;
  auto missing = JournalReader::open(tmp.path() / "journal.ndjson");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::is_not_found(missing.error())) << missing.error().to_string();
  EXPECT_TRUE(missing.error().message().starts_with("journal i/o: ")) << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with(" (os error 2)")) << missing.error().message();

  testing::write_file(tmp.path() / "journal.ndjson", "");
  testing::write_file(tmp.path() / "journal.base", "{\"seq\":1}");
  auto bad_base = JournalReader::open(tmp.path() / "journal.ndjson");
  ASSERT_FALSE(bad_base.ok());
  EXPECT_EQ(bad_base.error().message(),
            "journal line 0 is not a valid record: journal.base: missing field `hash` at line 1 "
            "column 9");
}

TEST(JournalReader, LeavesALineBeingWrittenForLater) {
  for (std::size_t width : {std::size_t{40}, std::size_t{20000}}) {  // inside and beyond the buffer
    SCOPED_TRACE(width);
    ReaderFixture f;
    std::string second = seq_line(2, width);
    testing::write_file(f.path, seq_line(1) + "\n" + second.substr(0, width / 2));
    JournalReader r = f.open();
    EXPECT_EQ((*r.next_line())->seq, 1u);
    EXPECT_FALSE(r.next_line()->has_value());
    EXPECT_FALSE(r.next_line()->has_value());
    EXPECT_EQ(r.next_seq(), 2u);
    testing::append_file(f.path, second.substr(width / 2) + "\n");
    auto line = r.next_line();
    ASSERT_TRUE(line.ok() && line->has_value()) << (line.ok() ? "" : line.error().to_string());
    EXPECT_EQ((*line)->text, second);
  }
}

TEST(JournalReader, BadLinesAreConsumedAndReported) {
  ReaderFixture f;
  testing::write_file(f.path, seq_line(1) + "\n\n" + seq_line(3) + "\n" + seq_line(2) + "\n");
  JournalReader r = f.open();
  ASSERT_TRUE(r.next_line().ok());
  auto empty = r.next_line();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "journal line 2 is not a valid record: EOF while parsing a value at line 1 column 0");
  // A seq further on is a gap a repair of the journal left; one that goes back is out of turn.
  auto skipped = r.next_line();
  ASSERT_TRUE(skipped.ok() && skipped->has_value());
  EXPECT_EQ((*skipped)->seq, 3u);
  auto back = r.next_line();
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message(), "journal chain broken: sequence gap: expected 4, found 2");
  ASSERT_NE(back.error().find<schema::ChainError>(), nullptr);
  EXPECT_EQ(*back.error().find<schema::ChainError>(), schema::ChainError::gap(4, 2));
  EXPECT_EQ(r.next_seq(), 4u);
}

// Seeking into a gap stops at the first line after it.
TEST(JournalReader, SeekIntoAGapStopsAtTheLineAfterIt) {
  ReaderFixture f;
  testing::write_file(
      f.path, seq_line(1) + "\n" + seq_line(2) + "\n" + seq_line(5) + "\n" + seq_line(6) + "\n");
  JournalReader r = f.open();
  ASSERT_TRUE(r.seek(4).ok());
  auto batch = r.read_batch(6, 10, 1 << 20);
  ASSERT_TRUE(batch.ok());
  std::vector<std::uint64_t> seqs;
  for (auto& l : *batch) seqs.push_back(l.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{5, 6}));
}

TEST(JournalReader, Batches) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t durable, max_records, max_bytes;
    std::vector<std::uint64_t> seqs;
  };
  std::vector<Case> cases = {
      {"max_records 0 takes one", lines(1, 5), kAll, 0, 1 << 20, {1}},
      {"bytes total passes the limit by the last line", lines(1, 5, 99), kAll, 500, 250, {1, 2, 3}},
      {"a line longer than max_bytes still comes", lines(1, 2, 5000), kAll, 500, 1000, {1}},
      {"never past the durable seq", lines(1, 5), 3, 500, 1 << 20, {1, 2, 3}},
      {"record limit", lines(1, 5), kAll, 2, 1 << 20, {1, 2}},
      {"stops at a line being written", lines(1, 2) + seq_line(3), kAll, 500, 1 << 20, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f;
    testing::write_file(f.path, c.content);
    JournalReader r = f.open();
    auto batch = r.read_batch(c.durable, c.max_records, c.max_bytes);
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    std::vector<std::uint64_t> seqs;
    for (auto& l : *batch) seqs.push_back(l.seq);
    EXPECT_EQ(seqs, c.seqs);
  }

  ReaderFixture f;  // nothing durable ahead: the file is not read at all
  testing::write_file(f.path, lines(1, 3));
  JournalReader r = f.open();
  ASSERT_TRUE(r.read_batch(3, 500, 1 << 20).ok());
  int reads = f.files.calls(Op::Read);
  EXPECT_TRUE(r.read_batch(3, 500, 1 << 20)->empty());
  EXPECT_EQ(f.files.calls(Op::Read), reads);
}

TEST(JournalReader, ABatchErrorDropsTheLinesCollected) {
  ReaderFixture f;
  testing::write_file(f.path, lines(1, 2) + seq_line(1) + "\n");
  JournalReader r = f.open();
  auto batch = r.read_batch(kAll, 500, 1 << 20);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().message(), "journal chain broken: sequence gap: expected 3, found 1");
}

TEST(JournalReader, SeekBack) {
  ReaderFixture f;
  testing::write_file(f.path, lines(1, 30, 300));
  JournalReader r = f.open();
  ASSERT_EQ(r.read_batch(kAll, 10, kAll)->size(), 10u);
  ASSERT_EQ(r.read_batch(kAll, 10, kAll)->size(), 10u);
  EXPECT_EQ(r.next_seq(), 21u);

  // A retry of the last batch goes back to where it began, without a reopen or a rescan.
  int opens = f.files.calls(Op::Open);
  int reads = f.files.calls(Op::Read);
  ASSERT_TRUE(r.seek(11).ok());
  EXPECT_EQ(r.next_seq(), 11u);
  EXPECT_EQ(f.files.calls(Op::Open), opens);
  EXPECT_EQ(f.files.calls(Op::Read), reads);
  auto again = r.read_batch(kAll, 10, kAll);
  ASSERT_EQ(again->size(), 10u);
  EXPECT_EQ(again->front().seq, 11u);
  EXPECT_EQ(again->front().text, seq_line(11, 300));
  ASSERT_TRUE(r.seek(15).ok());  // inside the last batch
  EXPECT_EQ(f.files.calls(Op::Open), opens);
  EXPECT_EQ((*r.next_line())->seq, 15u);

  // Further back: the file is opened again and read from its first line.
  ASSERT_TRUE(r.seek(3).ok());
  EXPECT_EQ(f.files.calls(Op::Open), opens + 1);
  EXPECT_EQ((*r.next_line())->seq, 3u);

  // Forward and beyond the end: stops at the end without error.
  ASSERT_TRUE(r.seek(1000).ok());
  EXPECT_EQ(r.next_seq(), 31u);

  // A failed reopen keeps the reader where it was.
  f.files.fail(Op::Open, EMFILE);
  ASSERT_FALSE(r.seek(1).ok());
  EXPECT_EQ(r.next_seq(), 31u);
}

TEST(JournalReader, FollowsAJournalUpToItsDurableHead) {
  TempDir tmp;
  auto j = Journal::open(tmp.path(), JournalSync{1000, std::chrono::hours(1)});
  ASSERT_TRUE(j.ok());
  auto r = JournalReader::open(j->path());
  ASSERT_TRUE(r.ok());
  std::vector<std::string> written;
  for (int i = 0; i < 5; ++i) written.push_back(j->append(testing::envelope(i))->record.line());
  auto durable = j->durable();
  EXPECT_TRUE(r->read_batch(durable->seq(), 500, 1 << 20)->empty());
  ASSERT_TRUE(j->sync().ok());
  auto batch = r->read_batch(durable->seq(), 500, 1 << 20);
  ASSERT_EQ(batch->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*batch)[i].text + "\n", written[i]);
}

}  // namespace
}  // namespace vq::pipeline
