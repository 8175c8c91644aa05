#include "pipeline/journal_tail.hpp"

#include <gtest/gtest.h>

#include "pipeline/journal_fixture.hpp"
#include "schema/chain.hpp"
#include "schema/journal_record.hpp"
#include "support/temp_dir.hpp"

namespace vq::pipeline {
namespace journal_tail_test {
namespace {

namespace fs = std::filesystem;

// The journal's last complete record is read from its end, whatever the length of the lines
// before it or of its own payload; a torn last line is none.
TEST(ReadLastRecord, TheLastCompleteLineTellsItsTimeAndKind) {
  std::string prev(schema::chain::kGenesis);
  const auto line = [&](std::uint64_t seq, schema::Envelope e) {
    auto rec = schema::JournalRecord::create(prev, seq, std::move(e));
    prev = rec.hash;
    return rec.line();
  };
  schema::Envelope end = schema::system_envelope(
      "session.end", json::Value{{"reason", "submitted"}}, time::Instant{1700000500, 0});
  end.session = "ses_test";
  const std::string first = line(1, testing::envelope(1, 200 << 10));
  const std::string big = line(2, testing::envelope(2, 300 << 10));
  const std::string ended = line(3, end);
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::int64_t> secs;
    std::optional<std::string> kind;
  } cases[] = {
      {"empty", "", std::nullopt, std::nullopt},
      {"one long record", first, 1700000001, std::nullopt},
      {"a last record longer than what is read of it", first + big, 1700000002, std::nullopt},
      {"an end record", first + big + ended, 1700000500, "session.end"},
      {"a torn last line", first + big + ended.substr(0, 40), 1700000002, std::nullopt},
      {"a torn line alone", ended.substr(0, 40), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const fs::path file = tmp.path() / "journal.ndjson";
    testing::write_file(file, c.content);
    const std::optional<LastRecord> last = read_last_record(file);
    ASSERT_EQ(last.has_value(), c.secs.has_value());
    if (!last) continue;
    EXPECT_EQ(last->received_at, (time::Instant{*c.secs, 0}));
    EXPECT_EQ(last->kind, c.kind);
  }
  EXPECT_FALSE(read_last_record(fs::path("/nonexistent/journal.ndjson")));
}

}  // namespace
}  // namespace journal_tail_test
}  // namespace vq::pipeline
