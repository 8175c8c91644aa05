#include "pipeline/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.hpp"
#include "base/json/json.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "schema/manifest/manifest.hpp"
#include "summary_fixture.hpp"
#include "support/file_ops.hpp"
#include "support/modes.hpp"
#include "support/temp_dir.hpp"

namespace vq::pipeline {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a shell command line; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  platform::RunCommand sh;
  sh.program = "sh";
  sh.args = {"-c", command};
  auto r = platform::run(sh);
  if (!r) return {"", -1};
  return {r->out, r->exit_code};
}

std::string quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

struct Entry {
  std::string name;
  std::string content;
  unsigned mode = 0;
  std::int64_t mtime = -1;
  bool regular = false;
};

// The entries as libarchive reads them.
std::vector<Entry> read_with_libarchive(const fs::path& path) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.string().c_str(), 10240), ARCHIVE_OK)
      << archive_error_string(a);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry entry;
    entry.name = archive_entry_pathname(e);
    entry.mode = archive_entry_perm(e);
    entry.mtime = archive_entry_mtime(e);
    entry.regular = archive_entry_filetype(e) == AE_IFREG;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) entry.content.append(buf, n);
    EXPECT_GE(n, 0) << archive_error_string(a);
    out.push_back(std::move(entry));
  }
  archive_read_free(a);
  return out;
}

schema::Event sample_event(std::uint64_t seq) {
  schema::Event e;
  e.seq = seq;
  e.envelopes = {seq};
  e.ts = time::Instant{1704103200 + static_cast<std::int64_t>(seq), 0};
  e.observed_at = e.ts;
  e.source = "claude-code";
  e.kind = schema::events::AiPrompt{"h\u00e9llo \"q\"\n\x01", false};
  return e;
}

// A list of events as the source the bundle's writer takes: handed over once, in order, as the
// pipeline derives them at the finish.
bundle::EventSource source_of(const std::vector<schema::Event>& events) {
  return [&events](const bundle::EventSink& sink) -> Result<void> {
    for (const schema::Event& event : events) VQ_TRY(sink(event));
    return ok();
  };
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal = dir.path() / "journal.ndjson";
    bundle = dir.path() / "bundle.tar.gz";
    write_file(journal, "{\"seq\":1}\n{\"seq\":2}\n{\"seq\":3,\"torn");
    events = {sample_event(1), sample_event(2)};
    summary = testing::summary_of({}, events);
  }

  Result<BundleRef> write(const schema::Manifest* manifest = nullptr,
                          std::optional<fs::path> snapshot = std::nullopt) {
    return bundle::write_streamed_bundle(bundle, journal, source_of(events), summary, manifest, snapshot);
  }

  TempDir dir{"vq-bundle"};
  fs::path journal;
  fs::path bundle;
  std::vector<schema::Event> events;
  derive::SessionSummary summary;
};

TEST_F(BundleTest, ContentAndRef) {
  auto ref = write();
  ASSERT_TRUE(ref) << ref.error().to_string();
  EXPECT_EQ(ref->path, bundle);
  const std::string bytes = read_file(bundle);
  EXPECT_EQ(ref->bytes, bytes.size());
  EXPECT_EQ(ref->bytes, fs::file_size(bundle));
  EXPECT_EQ(ref->sha256, crypto::sha256_hex(bytes));
  EXPECT_FALSE(fs::exists(dir.path() / "bundle.tar.partial"));
  EXPECT_EQ(testkit::permission_bits(bundle).value_or(0600u), 0600u);

  std::string events_text;
  for (const auto& e : events) events_text += json::to_compact(e.to_json()) + "\n";
  auto entries = read_with_libarchive(bundle);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "journal.ndjson");
  EXPECT_EQ(entries[0].content, "{\"seq\":1}\n{\"seq\":2}\n");  // the torn line is left out
  EXPECT_EQ(entries[1].name, "events.ndjson");
  EXPECT_EQ(entries[1].content, events_text);
  EXPECT_NE(events_text.find("h\u00e9llo \\\"q\\\"\\n\\u0001"), std::string::npos);
  EXPECT_EQ(entries[2].name, "summary.json");
  EXPECT_EQ(entries[2].content, summary.to_pretty_json());
  EXPECT_NE(entries[2].content.back(), '\n');
  for (const auto& e : entries) {
    EXPECT_EQ(e.mode, 0600u) << e.name;
    EXPECT_EQ(e.mtime, 0) << e.name;
    EXPECT_TRUE(e.regular) << e.name;
  }
}

TEST_F(BundleTest, GzipAndTarBytes) {
  ASSERT_TRUE(write());
  const std::string gz = read_file(bundle);
  // One member: magic, deflate, no flags, time 0, extra flags 0, OS 255.
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(run("gzip -t " + quote(bundle)).second, 0);

  auto [tar, status] = run("gzip -dc " + quote(bundle));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(tar.size() % 512, 0u);
  // Three headers, their data blocks, and two zero blocks.
  const std::string zeros(1024, '\0');
  EXPECT_EQ(tar.substr(tar.size() - 1024), zeros);

  std::size_t at = 0;
  for (const char* name : {"journal.ndjson", "events.ndjson", "summary.json"}) {
    ASSERT_LE(at + 512, tar.size());
    const std::string h = tar.substr(at, 512);
    EXPECT_EQ(std::string(h.c_str()), name);
    EXPECT_EQ(h.substr(100, 8), std::string("0000600\0", 8));
    EXPECT_EQ(h.substr(108, 16), std::string(16, '\0')) << "uid and gid stay empty";
    EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(h[156], '\0');
    EXPECT_EQ(h.substr(257, 8), std::string("ustar  \0", 8));
    EXPECT_EQ(h.substr(265, 64), std::string(64, '\0')) << "user and group names stay empty";
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    }
    EXPECT_EQ(std::stoul(h.substr(148, 7), nullptr, 8), sum) << name;
    const std::uint64_t size = std::stoull(h.substr(124, 11), nullptr, 8);
    at += 512 + (size + 511) / 512 * 512;
  }
  EXPECT_EQ(at + 1024, tar.size());

  auto [listing, list_status] =
      run("TZ=UTC tar --numeric-owner --full-time -tvzf " + quote(bundle));
  EXPECT_EQ(list_status, 0);
  std::istringstream lines(listing);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("-rw------- 0/0", 0), 0u) << line;
    EXPECT_NE(line.find("1970-01-01 00:00:00"), std::string::npos) << line;
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"journal.ndjson", "events.ndjson", "summary.json"}));
}

TEST_F(BundleTest, SameInputsSameBytes) {
  auto first = write();
  ASSERT_TRUE(first);
  const std::string bytes = read_file(bundle);
  // A stale temporary file and an earlier bundle are both replaced.
  write_file(dir.path() / "bundle.tar.partial", "stale stale stale");
  auto second = write();
  ASSERT_TRUE(second);
  EXPECT_EQ(read_file(bundle), bytes);
  EXPECT_EQ(*first, *second);
}

TEST_F(BundleTest, EmptyEntries) {
  write_file(journal, "no line end at all");
  events.clear();
  auto ref = write();
  ASSERT_TRUE(ref) << ref.error().to_string();
  auto entries = read_with_libarchive(bundle);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].content, "");
  EXPECT_EQ(entries[1].content, "");
}

TEST_F(BundleTest, ManifestAndSnapshot) {
  schema::Manifest manifest;
  manifest.session = "ses_abc";
  manifest.time_limit = "90m";
  auto toml = manifest.to_toml_string();
  ASSERT_TRUE(toml) << toml.error().to_string();

  const fs::path snap = dir.path() / "snapshot.bundle";
  std::string snap_bytes(70000, '\0');
  for (std::size_t i = 0; i < snap_bytes.size(); ++i) snap_bytes[i] = static_cast<char>(i * 7);
  write_file(snap, snap_bytes);
  fs::last_write_time(snap, std::chrono::file_clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(1600000123)) +
                                std::chrono::microseconds(456789)));

  ASSERT_TRUE(write(&manifest, snap));
  auto entries = read_with_libarchive(bundle);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].name, "manifest.toml");
  EXPECT_EQ(entries[3].content, *toml);
  EXPECT_EQ(entries[3].mode, 0600u);
  EXPECT_EQ(entries[4].name, "snapshot/snapshot.bundle");
  EXPECT_EQ(entries[4].content, snap_bytes);
  EXPECT_EQ(entries[4].mode, 0644u);
  EXPECT_EQ(entries[4].mtime, 1600000123);

  auto [listing, status] = run("TZ=UTC tar --numeric-owner --full-time -tvzf " + quote(bundle));
  EXPECT_EQ(status, 0);
  EXPECT_NE(
      listing.find("-rw-r--r-- 0/0           70000 2020-09-13 12:28:43 snapshot/snapshot.bundle"),
      std::string::npos)
      << listing;

  // A read-only snapshot is stored read-only.
  fs::permissions(snap, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write(&manifest, snap));
  EXPECT_EQ(read_with_libarchive(bundle)[4].mode, 0444u);
}

// What the journal set aside when it was found damaged travels as one more entry, last, byte for
// byte.
TEST_F(BundleTest, TheJournalsSetAsideLinesAreTheLastEntry) {
  const std::string damaged = std::string("garbage\n\x01\xff", 11) + std::string(70000, 'z');
  write_file(dir.path() / "journal.damaged", damaged);
  const fs::path snap = dir.path() / "snapshot.bundle";
  write_file(snap, "snap");
  ASSERT_TRUE(write(nullptr, snap));
  auto entries = read_with_libarchive(bundle);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].name, "snapshot/snapshot.bundle");
  EXPECT_EQ(entries[4].name, "journal.damaged");
  EXPECT_EQ(entries[4].content, damaged);
  EXPECT_EQ(entries[4].mode, 0600u);
  EXPECT_EQ(entries[4].mtime, 0);
}

TEST_F(BundleTest, LongSnapshotNameTakesAGnuLongNameEntry) {
  const std::string name = std::string(120, 'n') + ".bundle";
  const fs::path snap = dir.path() / name;
  write_file(snap, "git bundle bytes");
  ASSERT_TRUE(write(nullptr, snap));
  auto entries = read_with_libarchive(bundle);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[3].name, "snapshot/" + name);
  EXPECT_EQ(entries[3].content, "git bundle bytes");

  auto [listing, status] = run("tar -tzf " + quote(bundle));
  EXPECT_EQ(status, 0);
  EXPECT_NE(listing.find("snapshot/" + name + "\n"), std::string::npos) << listing;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  EXPECT_EQ(run("tar -xzf " + quote(bundle) + " -C " + quote(out)).second, 0);
  EXPECT_EQ(read_file(out / "snapshot" / name), "git bundle bytes");
  EXPECT_EQ(read_file(out / "journal.ndjson"), "{\"seq\":1}\n{\"seq\":2}\n");
}

TEST_F(BundleTest, Failures) {
  write_file(bundle, "the earlier bundle");
  for (const fs::path& snap : {dir.path() / "..", fs::path("/")}) {
    auto r = write(nullptr, snap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "snapshot path has no file name");
    EXPECT_FALSE(fs::exists(dir.path() / "bundle.tar.partial"));
    EXPECT_EQ(read_file(bundle), "the earlier bundle");
  }

  auto missing_snapshot = write(nullptr, dir.path() / "gone.bundle");
  ASSERT_FALSE(missing_snapshot);
  EXPECT_EQ(missing_snapshot.error().message(), "reading " + (dir.path() / "gone.bundle").string());
  EXPECT_TRUE(platform::is_not_found(missing_snapshot.error()))
      << missing_snapshot.error().to_string();

  fs::remove(journal);
  auto no_journal = write();
  ASSERT_FALSE(no_journal);
  EXPECT_EQ(no_journal.error().message(), "reading " + journal.string());
  EXPECT_EQ(read_file(bundle), "the earlier bundle");

  // The temporary file cannot be made where a directory stands.
  write_file(journal, "{}\n");
  fs::create_directories(dir.path() / "bundle.tar.partial.d");
  fs::remove(dir.path() / "bundle.tar.partial");
  fs::create_directories(dir.path() / "bundle.tar.partial");
  auto blocked = write();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "creating " + (dir.path() / "bundle.tar.partial").string());
}

// The machine's file operations, except that one kind of call fails with `code`.
class FailingOps : public testkit::ForwardingFileOps {
 public:
  enum class Step { Write, Sync, Rename };
  FailingOps(Step step, int code) : step_(step), code_(code) {}

  Result<std::size_t> write(platform::File& f, std::string_view bytes) override {
    if (step_ == Step::Write) return platform::io_error(code_);
    return ForwardingFileOps::write(f, bytes);
  }
  Result<void> sync(platform::File& f) override {
    if (step_ == Step::Sync) return platform::io_error(code_);
    return ForwardingFileOps::sync(f);
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (step_ == Step::Rename) return platform::io_error(code_);
    return ForwardingFileOps::rename(from, to);
  }

 private:
  Step step_;
  int code_;
};

TEST_F(BundleTest, WriteFailuresLeaveTheBundlePathAlone) {
  write_file(bundle, "the earlier bundle");
  for (auto step : {FailingOps::Step::Write, FailingOps::Step::Sync, FailingOps::Step::Rename}) {
    FailingOps ops(step, ENOSPC);
    auto r = bundle::write_streamed_bundle(bundle, journal, source_of(events), summary, nullptr, std::nullopt, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(platform::io_error_code(r.error()), ENOSPC);
    EXPECT_EQ(r.error().chain().size(), 1u) << "the bare I/O error: " << r.error().to_string();
    EXPECT_EQ(read_file(bundle), "the earlier bundle");
    EXPECT_FALSE(fs::exists(dir.path() / "bundle.tar.partial"));
  }
}

// The machine's file operations, except that reads of the file opened from `path` fail with
// `code`, or find its end at once when `code` is 0.
class FailingReads : public testkit::ForwardingFileOps {
 public:
  FailingReads(fs::path path, int code) : path_(std::move(path)), code_(code) {}

  Result<platform::File> open(const fs::path& p, platform::OpenMode how) override {
    auto file = ForwardingFileOps::open(p, how);
    if (file && p == path_) fd_ = file->fd();
    return file;
  }
  Result<std::size_t> read(platform::File& f, char* data, std::size_t size) override {
    if (f.fd() != fd_) return ForwardingFileOps::read(f, data, size);
    if (code_ == 0) return std::size_t{0};
    return platform::io_error(code_);
  }

 private:
  fs::path path_;
  int code_;
  int fd_ = -1;
};

TEST_F(BundleTest, SnapshotAndHashReadFailures) {
  const fs::path snap = dir.path() / "ws.bundle";
  write_file(snap, "snapshot bytes");
  write_file(bundle, "the earlier bundle");

  FailingReads snapshot_fails(snap, EIO);
  auto r = bundle::write_streamed_bundle(bundle, journal, source_of(events), summary, nullptr, snap, snapshot_fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(platform::io_error_code(r.error()), EIO);
  EXPECT_EQ(read_file(bundle), "the earlier bundle");

  FailingReads snapshot_shrinks(snap, 0);
  r = bundle::write_streamed_bundle(bundle, journal, source_of(events), summary, nullptr, snap, snapshot_shrinks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "snapshot file " + snap.string() + " shrank while it was read");
  EXPECT_EQ(read_file(bundle), "the earlier bundle");

  // Hashing reads the renamed file: the bundle is in place, but no ref is made of it.
  FailingReads hash_fails(bundle, EIO);
  r = bundle::write_streamed_bundle(bundle, journal, source_of(events), summary, nullptr, snap, hash_fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(platform::io_error_code(r.error()), EIO);
  EXPECT_EQ(r.error().chain().size(), 1u) << r.error().to_string();
  EXPECT_FALSE(fs::exists(dir.path() / "bundle.tar.partial"));
  EXPECT_NE(read_file(bundle), "the earlier bundle");
}

// The gzip of `data` in one call, with the bundle's member settings.
std::string gzip_at_once(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header h{};
  h.os = 255;
  deflateSetHeader(&z, &h);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A journal of several MiB with a torn tail longer than a read, and events whose text spans
// many pieces: the entries hold the same bytes as before, and the file is the very gzip member
// that compressing the whole archive in one go gives.
TEST_F(BundleTest, LargeEntriesStreamToTheSameBytes) {
  std::string lines;
  for (int i = 0; lines.size() < 3 * 1024 * 1024; ++i) {
    lines += "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 700, 'a' + i % 26) +
             "\"}\n";
  }
  write_file(journal, lines + "{\"seq\":-1,\"torn\":\"" + std::string(100 * 1024, 'z'));
  events.clear();
  for (std::uint64_t seq = 1; seq <= 3000; ++seq) events.push_back(sample_event(seq));
  summary = testing::summary_of({}, events);
  ASSERT_TRUE(write());

  std::string events_text;
  for (const auto& e : events) {
    json::write_compact(e.to_json(), events_text);
    events_text += '\n';
  }
  std::vector<Entry> entries = read_with_libarchive(bundle);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].content == lines) << "journal.ndjson differs";
  EXPECT_TRUE(entries[1].content == events_text) << "events.ndjson differs";
  EXPECT_EQ(entries[2].content, summary.to_pretty_json());

  auto [tar, status] = run("gzip -dc " + quote(bundle));
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(read_file(bundle) == gzip_at_once(tar)) << "not the one-call gzip of its archive";
}

TEST_F(BundleTest, JournalReadFailures) {
  write_file(bundle, "the earlier bundle");
  FailingReads fails(journal, EIO);
  auto r = bundle::write_streamed_bundle(bundle, journal, source_of(events), summary, nullptr, std::nullopt, fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + journal.string());
  EXPECT_EQ(platform::io_error_code(r.error()), EIO);
  EXPECT_EQ(read_file(bundle), "the earlier bundle");

  FailingReads shrinks(journal, 0);
  r = bundle::write_streamed_bundle(bundle, journal, source_of(events), summary, nullptr, std::nullopt, shrinks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "journal file " + journal.string() + " shrank while it was read");
  EXPECT_EQ(read_file(bundle), "the earlier bundle");
}

TEST_F(BundleTest, CreatesMissingParents) {
  bundle = dir.path() / "a" / "b" / "bundle.tar.gz";
  auto ref = write();
  ASSERT_TRUE(ref) << ref.error().to_string();
  EXPECT_TRUE(fs::exists(bundle));
  EXPECT_EQ(bundle::partial_path("x/bundle.tar.gz"), fs::path("x/bundle.tar.partial"));
  EXPECT_EQ(bundle::partial_path("x/bundle"), fs::path("x/bundle.partial"));
}

}  // namespace
}  // namespace vq::pipeline
