// Replay: the record check, the signal cap, and bundles written by the program's own pipeline
// read back, replayed and compared, genuine and altered.
#include "replay/replay.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pipeline/pipeline.hpp"
#include "platform/system.hpp"
#include "replay/bundle_reader.hpp"
#include "schema/chain.hpp"
#include "session/lib.hpp"
#include "support/tar_gz.hpp"
#include "support/temp_dir.hpp"

namespace vq::replay {
namespace replay_test {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testkit::gzip;
using testkit::tar_entry;
using testkit::tar_gz;

schema::Envelope system_envelope(int n, std::string kind, Value data) {
  schema::Envelope e;
  e.source = "system";
  e.surface = schema::Surface::System;
  e.session = "ses_replay";
  e.received_at = time::Instant{1700000000 + n, 0};
  e.payload = Value{{"kind", std::move(kind)}, {"data", std::move(data)}};
  return e;
}

// A chain of n records of small system events, as a journal holds them.
std::vector<schema::JournalRecord> chain(int n) {
  std::vector<schema::JournalRecord> records;
  std::string head(schema::chain::kGenesis);
  for (int i = 1; i <= n; ++i) {
    records.push_back(schema::JournalRecord::create(
        head, i, system_envelope(i, "session.end", Value{{"reason", std::to_string(i)}})));
    head = records.back().hash;
  }
  return records;
}

// The records a RecordCheck passes on, in seq order, with its chain findings appended to
// `signals`: the check a replay runs its records through.
std::vector<schema::JournalRecord> check_records(std::span<const schema::JournalRecord> records,
                                                 std::vector<ReplaySignal>& signals) {
  std::vector<schema::JournalRecord> kept;
  RecordCheck check([&](const schema::JournalRecord& r) { kept.push_back(r); },
                    [&](ReplaySignal s) { signals.push_back(std::move(s)); });
  for (const schema::JournalRecord& record : records) check.add(record);
  check.finish();
  return kept;
}

// The whole replay of `records`, with the fixed thresholds and the full normaliser registry, as
// the replay command runs it.
ReplayResult run(std::span<const schema::JournalRecord> records) {
  Replay replay(observers::lib::normalizers());
  for (const schema::JournalRecord& record : records) replay.add(record);
  return replay.finish();
}

std::vector<std::string> chain_signals(const std::vector<schema::JournalRecord>& records) {
  std::vector<ReplaySignal> signals;
  check_records(records, signals);
  std::vector<std::string> out;
  for (const auto& s : signals)
    out.push_back(s.kind + "@" + std::to_string(*s.at_seq) + " " + s.detail);
  return out;
}

TEST(CheckRecords, GapsDuplicatesLinksAndHashes) {
  auto r = chain(5);
  EXPECT_TRUE(chain_signals(r).empty());
  EXPECT_TRUE(chain_signals({r[2], r[0], r[4], r[1], r[3]}).empty());  // file order is free
  EXPECT_TRUE(chain_signals({r[0], r[0], r[1]}).empty());              // the same line twice

  EXPECT_EQ(chain_signals({r[0], r[1], r[3]}),
            (std::vector<std::string>{"seq_gap@3 record 3 is missing"}));
  EXPECT_EQ(chain_signals({r[0], r[4]}),
            (std::vector<std::string>{"seq_gap@2 records 2..=4 are missing"}));

  schema::JournalRecord changed = r[1];
  changed.envelope.payload["data"]["reason"] = "tampered";
  EXPECT_EQ(chain_signals({r[0], changed, r[2]}),
            (std::vector<std::string>{"chain_break@2 record 2 hash does not match its content"}));
  // Two different records under one seq: the first in file order is kept.
  std::vector<ReplaySignal> signals;
  auto kept = check_records(std::vector<schema::JournalRecord>{r[0], changed, r[1], r[2]}, signals);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1], changed);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[1].detail, "two different records with seq 2");

  // A record rebuilt with a valid hash of its own but on another predecessor.
  schema::JournalRecord relinked = schema::JournalRecord::create(r[0].hash, 3, r[2].envelope);
  EXPECT_EQ(chain_signals({r[0], r[1], relinked}),
            (std::vector<std::string>{"chain_break@3 record 3 does not link to its predecessor"}));
  // Swapped contents under kept numbers: both records are broken.
  schema::JournalRecord a = r[1], b = r[2];
  std::swap(a.envelope.payload, b.envelope.payload);
  EXPECT_EQ(chain_signals({r[0], a, b}).size(), 2u);
}

TEST(Replay, SignalsAreCappedPerKind) {
  // Thirty heartbeat gaps: 25 listed and one line for the rest.
  std::vector<schema::JournalRecord> records;
  std::string head(schema::chain::kGenesis);
  for (int i = 1; i <= 31; ++i) {
    schema::Envelope e =
        system_envelope(i * 200, "session.heartbeat", Value{{"last_seq", 0}, {"chain_head", ""}});
    records.push_back(schema::JournalRecord::create(head, i, e));
    head = records.back().hash;
  }
  ReplayResult result = run(records);
  ASSERT_EQ(result.signals.size(), 26u);
  EXPECT_EQ(result.signals.back().detail, "5 more heartbeat_gap signal(s) not listed");
  EXPECT_EQ(result.signals.back().severity, Severity::Warning);
  EXPECT_FALSE(result.signals.back().at_seq);
  EXPECT_EQ(result.events, 31u);
  EXPECT_EQ(result.summary.extra["envelopes"], 31);
  EXPECT_EQ(result.summary.extra["server_envelopes"], 0);

  ReplayResult empty = run({});
  EXPECT_EQ(empty.events, 0u);
  EXPECT_TRUE(empty.signals.empty());
}

// ---- bundles

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class BundleReplay : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  fs::path bundle = tmp.path() / "bundle.tar.gz";

  void SetUp() override { fs::create_directories(ws); }

  // The session's pipeline with the workspace root, on the journal it left, if any.
  pipeline::Pipeline open_pipeline() {
    pipeline::PipelineConfig c;
    c.dir = tmp.path() / "session";
    c.session = "ses_replay";
    c.workspace_root = ws;
    auto opened = pipeline::Pipeline::open(std::move(c));
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return std::move(opened).value();
  }

  // A session recorded through the pipeline with the workspace root, finished into a bundle:
  // the recorder's start record, an agent that edits a file by its absolute path inside the
  // workspace, the watcher's change of that file, a prompt and heartbeats.
  void record_session() {
    pipeline::Pipeline p = open_pipeline();

    schema::Envelope start = system_envelope(
        0, "session.start",
        Value{{"profile", "standard"}, {"cli_version", "0.22.0"}, {"platform", "linux-x86_64"}});
    start.payload[std::string(pipeline::kWorkspaceRootKey)] = pipeline::summary_root(ws);
    std::vector<schema::Envelope> envelopes = {start};
    const std::string file = (ws / "src" / "app.py").string();
    envelopes.push_back(system_envelope(10, "ai.tool_call",
                                        Value{{"tool_use_id", "t1"},
                                              {"name", "Edit"},
                                              {"input", {{"file_path", file}}},
                                              {"category", "work"}}));
    envelopes.push_back(
        system_envelope(12, "ai.tool_call",
                        Value{{"tool_use_id", "t2"},
                              {"name", "Write"},
                              {"input", {{"file_path", (ws / "lib" / "util.py").string()}}},
                              {"category", "work"}}));
    envelopes.push_back(
        system_envelope(11, "fs.change", Value{{"path", "src/app.py"}, {"op", "modify"}}));
    envelopes.push_back(
        system_envelope(20, "ai.prompt", Value{{"text", "fix it"}, {"injected", false}}));
    envelopes.push_back(
        system_envelope(30, "session.heartbeat", Value{{"last_seq", 1}, {"chain_head", ""}}));
    for (auto& e : envelopes) ASSERT_TRUE(p.ingest(std::move(e)).ok());
    auto ref = p.finish(bundle, nullptr, std::nullopt);
    ASSERT_TRUE(ref.ok()) << ref.error().to_string();
  }

  // The bundle's entries, read back with the replay's own reader and the test's tar reader.
  Result<BundleContents> read() { return read_bundle(bundle); }
};

std::vector<schema::JournalRecord> records_of(const std::string& journal) {
  std::vector<schema::JournalRecord> out;
  std::size_t start = 0;
  while (start < journal.size()) {
    std::size_t end = journal.find('\n', start);
    auto record = schema::JournalRecord::from_json_text(journal.substr(start, end - start));
    EXPECT_TRUE(record.ok());
    out.push_back(std::move(*record));
    start = end + 1;
  }
  return out;
}

TEST_F(BundleReplay, AGenuineBundleReplaysClean) {
  record_session();
  auto contents = read();
  ASSERT_TRUE(contents.ok()) << contents.error().to_string();
  ASSERT_TRUE(contents->journal && contents->summary);
  EXPECT_TRUE(contents->findings.empty()) << contents->findings.front().detail;
  ReplayResult result = run(records_of(*contents->journal));
  EXPECT_TRUE(result.signals.empty()) << result.signals.front().detail;
  // The absolute path inside the workspace shows as the same relative file the recorder saw.
  EXPECT_EQ(result.summary.files_touched, (std::vector<std::string>{"lib/util.py", "src/app.py"}));
  const Value replayed = result.summary.to_value();
  for (const char* key : {"prompts", "responses", "turns", "tool_calls", "files_touched"})
    EXPECT_EQ(replayed[key], (*contents->summary)[key]) << key;
}

TEST_F(BundleReplay, WithoutTheRootTheSummaryDiffers) {
  record_session();
  auto contents = read();
  ASSERT_TRUE(contents.ok());
  Replay replay(observers::lib::normalizers());
  for (schema::JournalRecord& record : records_of(*contents->journal)) replay.add(record);
  ReplayResult rootless = replay.finish(std::optional<std::string>());
  EXPECT_NE(rootless.summary.files_touched,
            (*contents->summary)["files_touched"].get<std::vector<std::string>>());
}

// The records of a journal holding `envelopes` in their order.
std::vector<schema::JournalRecord> chained(const std::vector<schema::Envelope>& envelopes) {
  std::vector<schema::JournalRecord> records;
  std::string head(schema::chain::kGenesis);
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    records.push_back(schema::JournalRecord::create(head, i + 1, envelopes[i]));
    head = records.back().hash;
  }
  return records;
}

// A journal recorded on Windows is summarised by Windows rules on any system: the edit names the
// workspace with a lower-case drive and is the same file as the watcher's relative change.
TEST(Replay, PathsAreJudgedByTheRecordingSystemsRules) {
  for (const char* platform : {"windows-x86_64", "linux-x86_64"}) {
    schema::Envelope start = system_envelope(
        0, "session.start",
        Value{{"profile", "standard"}, {"cli_version", "0.22.0"}, {"platform", platform}});
    start.payload[std::string(pipeline::kWorkspaceRootKey)] = "C:/Users/u/ws";
    std::vector<schema::Envelope> envelopes = {
        start,
        system_envelope(1, "ai.tool_call",
                        Value{{"tool_use_id", "t1"},
                              {"name", "Edit"},
                              {"input", {{"file_path", "c:\\users\\u\\ws\\src\\app.py"}}},
                              {"category", "work"}}),
        system_envelope(2, "fs.change", Value{{"path", "src/app.py"}, {"op", "modify"}}),
    };
    const ReplayResult result = run(chained(envelopes));
    if (std::string_view(platform).starts_with("windows")) {
      EXPECT_EQ(result.summary.files_touched, (std::vector<std::string>{"src/app.py"}));
    } else {
      EXPECT_EQ(result.summary.files_touched.size(), 2u);
    }
  }
}

// One file named in two letter cases: on a Windows recording whose start record says its file
// set is keyed by the system's rules it is one file; a Windows recording made before (no such
// mark) and a Linux one count two, so replay still matches the summaries they stored.
TEST(Replay, FilesAreKeyedByTheRecordingsRulesWhenItsStartRecordSaysSo) {
  const struct {
    const char* platform;
    bool marked;
    std::vector<std::string> files;
  } cases[] = {
      {"windows-x86_64", true, {"SRC/app/main.py"}},
      {"windows-x86_64", false, {"SRC/app/main.py", "src/app/main.py"}},
      {"linux-x86_64", true, {"SRC/app/main.py", "src/app/main.py"}},
  };
  for (const auto& c : cases) {
    schema::Envelope start = system_envelope(
        0, "session.start",
        Value{{"profile", "standard"}, {"cli_version", "0.22.0"}, {"platform", c.platform}});
    start.payload[std::string(pipeline::kWorkspaceRootKey)] = "C:/Users/u/ws";
    if (c.marked) start.payload[std::string(pipeline::kFileKeysKey)] = true;
    const std::vector<schema::Envelope> envelopes = {
        start,
        system_envelope(1, "fs.change", Value{{"path", "SRC\\app\\main.py"}, {"op", "modify"}}),
        system_envelope(2, "fs.change", Value{{"path", "src/app/main.py"}, {"op", "modify"}}),
    };
    EXPECT_EQ(run(chained(envelopes)).summary.files_touched, c.files)
        << c.platform << " " << c.marked;
  }
}

// The recorder's own summary keys the files the way replay does, by its start record: marked,
// as this system compares paths; unmarked, by their bytes; both, again after a restart.
TEST_F(BundleReplay, ThePipelineKeysFilesAsReplayDoes) {
  for (const bool marked : {true, false}) {
    fs::remove_all(tmp.path() / "session");
    schema::Envelope start = system_envelope(0, "session.start",
                                             Value{{"profile", "standard"},
                                                   {"cli_version", "0.22.0"},
                                                   {"platform", session::lib::platform()}});
    if (marked) start.payload[std::string(pipeline::kFileKeysKey)] = true;
    const std::size_t files = marked && platform::kPathRules == PathRules::kWindows ? 1 : 2;
    {
      pipeline::Pipeline p = open_pipeline();
      for (auto& e : {start, system_envelope(1, "fs.change",
                                             Value{{"path", "SRC/app.py"}, {"op", "modify"}})}) {
        ASSERT_TRUE(p.ingest(e).ok());
      }
      ASSERT_TRUE(p.sync().ok());
    }
    pipeline::Pipeline p = open_pipeline();
    ASSERT_TRUE(
        p.ingest(system_envelope(2, "fs.change", Value{{"path", "src/app.py"}, {"op", "modify"}}))
            .ok());
    EXPECT_EQ(p.summary()->files_touched.size(), files) << marked;
    ASSERT_TRUE(p.finish(bundle, nullptr, std::nullopt).ok());
    auto contents = read();
    ASSERT_TRUE(contents.ok() && contents->journal);
    const ReplayResult replayed = run(records_of(*contents->journal));
    EXPECT_EQ(replayed.summary.files_touched, p.summary()->files_touched) << marked;
  }
}

TEST_F(BundleReplay, EntriesAreFoundByNameAlone) {
  const std::string journal = chain(1)[0].line();
  write_file(bundle, tar_gz({{"./journal.ndjson", "old"},
                             {"data/summary.json", "{}"},
                             {"notes.txt", "skipped"},
                             {"././summary.json", R"({"prompts":1})"},
                             {"./journal.ndjson", journal}}));
  auto contents = read();
  ASSERT_TRUE(contents.ok()) << contents.error().to_string();
  EXPECT_EQ(contents->journal, journal);
  EXPECT_EQ(contents->summary, (Value{{"prompts", 1}}));

  write_file(bundle, tar_gz({{"journal.ndjson", journal}, {"summary.json", "{not json"}}));
  contents = read();
  ASSERT_TRUE(contents.ok());
  EXPECT_FALSE(contents->summary);

  write_file(bundle, tar_gz({{"data/journal.ndjson", journal}}));
  contents = read();
  ASSERT_TRUE(contents.ok());
  EXPECT_FALSE(contents->journal);
}

TEST_F(BundleReplay, EntriesWithUnsafeNamesAreSkippedAndNamed) {
  const std::string journal = chain(1)[0].line();
  write_file(bundle, tar_gz({{"../evil", "x"},
                             {"/etc/journal.ndjson", "absolute"},
                             {"a/../journal.ndjson", "climbing"},
                             {"journal.ndjson", journal}}));
  auto contents = read();
  ASSERT_TRUE(contents.ok()) << contents.error().to_string();
  EXPECT_EQ(contents->journal, journal);
  EXPECT_EQ(contents->unsafe_entries,
            (std::vector<std::string>{"../evil", "/etc/journal.ndjson", "a/../journal.ndjson"}));
}

TEST_F(BundleReplay, DamagedOrHostileBundlesAreErrors) {
  const std::string line = chain(1)[0].line();
  const std::string good = tar_gz({{"journal.ndjson", line}});
  std::string bad_check = good;
  bad_check[bad_check.size() - 6] ^= 0x01;  // the gzip trailer's CRC-32
  struct Case {
    std::string bytes;
    std::string message;  // the whole error text; empty: any
  };
  const std::vector<Case> cases = {
      {"plain text, not gzip", "invalid gzip header"},
      {"", "invalid gzip header"},
      {"\x1f\x8b", "bundle is cut short: the gzip stream ends early"},
      {good.substr(0, good.size() / 2), "bundle is cut short: the gzip stream ends early"},
      {good.substr(0, good.size() - 4), "bundle is cut short: the gzip stream ends early"},
      {bad_check, "damaged gzip stream: incorrect data check"},
      {gzip("this is not a tar archive at all"), ""},
      {tar_gz({{"journal.ndjson", line + "\n\n \n{\"x\":\"\xff\xfe\"}\n"}}),
       "bundle entry journal.ndjson, journal line 2: stream did not contain valid UTF-8"},
      // Entries that are not regular files would read as an empty journal.
      {testkit::tar_gz_of({tar_entry("journal.ndjson", "", '2', "events.ndjson")}),
       "bundle entry journal.ndjson is a symbolic link, not a regular file"},
      {testkit::tar_gz_of({tar_entry("events.ndjson", line),
                           tar_entry("./journal.ndjson", "", '1', "events.ndjson")}),
       "bundle entry ./journal.ndjson is a hard link, not a regular file"},
      {testkit::tar_gz_of({tar_entry("journal.ndjson", "", '6')}),
       "bundle entry journal.ndjson is a FIFO, not a regular file"},
      {testkit::tar_gz_of({tar_entry("journal.ndjson", "", '3')}),
       "bundle entry journal.ndjson is a character device, not a regular file"},
      {testkit::tar_gz_of({tar_entry("journal.ndjson", line), tar_entry("summary.json", "", '4')}),
       "bundle entry summary.json is a block device, not a regular file"},
      {testkit::tar_gz_of({tar_entry("journal.ndjson", "", '5')}),
       "bundle entry journal.ndjson is a directory, not a regular file"},
      {testkit::tar_gz_of({tar_entry("snapshot/snapshot.bundle", "", '2', "/etc/passwd"),
                           tar_entry("journal.ndjson", line)}),
       "bundle entry snapshot/snapshot.bundle is a symbolic link, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    write_file(bundle, c.bytes);
    auto contents = read();
    ASSERT_FALSE(contents.ok()) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(contents.error().to_string(), c.message);
    }
    EXPECT_FALSE(contents.error().message().empty());
  }
  auto missing = read_bundle(tmp.path() / "absent.tar.gz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (tmp.path() / "absent.tar.gz").string());
}

TEST_F(BundleReplay, DeparturesFromTheWritersBundleAreFindings) {
  const std::string line = chain(1)[0].line();
  const std::string other = chain(2)[1].line();
  const std::string bundle_bytes = tar_gz({{"journal.ndjson", line}});
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> findings;  // "kind severity: detail"
    std::string journal = {};           // the journal read, when not `line`
  };
  const std::vector<Case> cases = {
      {"what the writer makes, with folders and journal.damaged beside",
       testkit::tar_gz_of(
           {tar_entry("./", "", '5'), tar_entry("./journal.ndjson", line),
            tar_entry("events.ndjson", ""), tar_entry("summary.json", R"({"prompts":0})"),
            tar_entry("manifest.toml", ""), tar_entry("snapshot/", "", '5'),
            tar_entry("snapshot/snapshot.bundle", "x"), tar_entry("journal.damaged", "garbage\n")}),
       {}},
      {"a second journal replaces the first",
       tar_gz({{"journal.ndjson", line},
               {"./journal.ndjson", other},
               {"events.ndjson", ""},
               {"events.ndjson", ""},
               {"journal.ndjson", other}}),
       {"bundle_entry critical: journal.ndjson appears more than once; the last one is read, the "
        "earlier ones are ignored",
        "bundle_entry warning: events.ndjson appears more than once"},
       other},
      {"entries the writer never makes",
       tar_gz({{"notes.txt", "x"},
               {"data/journal.ndjson", "x"},
               {"snapshot/a/b", "x"},
               {"journal.ndjson", line}}),
       {"bundle_entry warning: unexpected entry notes.txt",
        "bundle_entry warning: unexpected entry data/journal.ndjson",
        "bundle_entry warning: unexpected entry snapshot/a/b"}},
      {"bytes after the gzip stream",
       bundle_bytes + "garbage",
       {"bundle_entry warning: 7 bytes follow the bundle's gzip stream; they were not read"}},
      {"a second gzip member, which is not read",
       bundle_bytes + tar_gz({{"journal.ndjson", other}}),
       {"bundle_entry warning: a second gzip member (" +
        std::to_string(tar_gz({{"journal.ndjson", other}}).size()) +
        " bytes) follows the bundle; it was not read"}},
      {"a summary that is not JSON",
       tar_gz({{"journal.ndjson", line}, {"summary.json", "{\n  \"prompts\": 1,\n"}}),
       {"summary_unreadable critical: summary.json is not JSON (EOF while parsing a value at "
        "line 3 column 0); the summaries were not compared"}},
      {"a summary that is not text",
       tar_gz({{"journal.ndjson", line}, {"summary.json", "{\n  \"prompts\": \"\xc0\"}"}}),
       {"summary_unreadable critical: summary.json is not valid UTF-8 (line 2); the summaries "
        "were not compared"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(bundle, c.bytes);
    auto contents = read();
    ASSERT_TRUE(contents.ok()) << contents.error().to_string();
    std::vector<std::string> findings;
    for (const ReplaySignal& f : contents->findings) {
      EXPECT_FALSE(f.at_seq);
      findings.push_back(f.kind + " " + std::string(json_name(f.severity)) + ": " + f.detail);
    }
    EXPECT_EQ(findings, c.findings);
    EXPECT_EQ(contents->journal, c.journal.empty() ? line : c.journal);
  }
  write_file(bundle, testkit::tar_gz_of({tar_entry("journal.ndjson", line),
                                         tar_entry("journal.damaged", std::string(300, 'x'))}));
  EXPECT_EQ(read()->damaged_bytes, std::optional<std::uint64_t>(300));
}

TEST_F(BundleReplay, AHeaderThatClaimsMoreThanArrivesIsTruncation) {
  std::string tar = tar_entry("journal.ndjson", std::string(100, 'x'));
  // Claim 1 GiB in the header; only 100 bytes follow.
  std::snprintf(tar.data() + 124, 12, "%011o", 1u << 30);
  std::memset(tar.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
  std::snprintf(tar.data() + 148, 8, "%06o", sum);
  write_file(bundle, gzip(tar));
  auto contents = read();
  EXPECT_FALSE(contents.ok());
}

}  // namespace
}  // namespace replay_test
}  // namespace vq::replay
