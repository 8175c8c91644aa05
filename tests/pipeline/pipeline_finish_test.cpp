#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "journal_fixture.hpp"
#include "pipeline/pipeline.hpp"

namespace vq::pipeline {
namespace {

namespace fs = std::filesystem;
using json::Value;

schema::Envelope system_event(int n, std::string kind, Value data) {
  schema::Envelope e;
  e.source = "system";
  e.surface = schema::Surface::System;
  e.received_at = time::Instant{1700000000 + n, 0};
  e.payload = Value{{"kind", std::move(kind)}, {"data", std::move(data)}};
  return e;
}

schema::Envelope fs_change(int n, const std::string& path) {
  return system_event(n, "fs.change", Value{{"path", path}, {"op", "modify"}});
}

std::map<std::string, std::string> bundle_entries(const fs::path& path) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.string().c_str(), 10240), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, n);
    out[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return out;
}

class PipelineFinishTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir = tmp.path() / "session";
  fs::path ws = tmp.path() / "ws";

  void SetUp() override { fs::create_directories(ws); }

  Pipeline open(std::optional<fs::path> root) {
    PipelineConfig c;
    c.dir = dir;
    c.session = "ses_abc";
    c.workspace_root = std::move(root);
    auto p = Pipeline::open(std::move(c));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().to_string());
    return std::move(p).value();
  }
};

TEST_F(PipelineFinishTest, SummaryBeforeAnyEnvelope) {
  Pipeline p = open(std::nullopt);
  const auto expected =
      derive::summary::summarize(derive::summary::options_with({}, derive::MergeStats{}), {});
  EXPECT_EQ(*p.summary(), expected);
  EXPECT_EQ(p.summary()->extra["merge"],
            (Value{{"merged", 0}, {"surface_latency", Value::object()}}));
}

TEST_F(PipelineFinishTest, WorkspaceRootInItsNormalForm) {
  // Trailing slashes go, so paths under the workspace show relative to it.
  Pipeline p = open(fs::path(ws.string() + "//"));
  ASSERT_TRUE(p.ingest(fs_change(1, (ws / "src" / "a.rs").string())).ok());
  ASSERT_TRUE(p.ingest(fs_change(2, "./lib.rs")).ok());
  EXPECT_EQ(p.summary()->files_touched, (std::vector<std::string>{"lib.rs", "src/a.rs"}));
}

TEST_F(PipelineFinishTest, BackslashRootsBecomeSlashRoots) {
  struct Case {
    const char* root;
    const char* path;
    const char* touched;
  } cases[] = {
      {"C:\\work\\proj\\", "C:\\work\\proj\\src\\a.rs", "src/a.rs"},
      {"\\", "/src/a.rs", "src/a.rs"},  // a single backslash is the empty root
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    Pipeline p = open(fs::path(c.root));
    ASSERT_TRUE(p.ingest(fs_change(1, c.path)).ok());
    EXPECT_EQ(p.summary()->files_touched, (std::vector<std::string>{c.touched})) << c.root;
  }
}

TEST_F(PipelineFinishTest, FinishFlushesTheJournalIntoTheBundle) {
  Pipeline p = open(ws);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.ingest(fs_change(i, "src/f" + std::to_string(i))).ok());
  ASSERT_EQ(p.journal().pending(), 5u);  // nothing flushed yet

  const fs::path bundle = dir / "bundle.tar.gz";
  auto ref = p.finish(bundle, nullptr, std::nullopt);
  ASSERT_TRUE(ref.ok()) << ref.error().to_string();
  EXPECT_EQ(ref->path, bundle);
  EXPECT_EQ(ref->bytes, fs::file_size(bundle));

  auto entries = bundle_entries(bundle);
  ASSERT_EQ(entries.size(), 3u);
  const std::string journal = testing::read_file(p.journal().path());
  EXPECT_EQ(entries["journal.ndjson"], journal);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 5);
  std::string events;
  for (const auto& e : p.derive().events()) events += json::to_compact(e.to_json()) + "\n";
  EXPECT_EQ(entries["events.ndjson"], events);
  EXPECT_EQ(p.derive().events().size(), 5u);
  EXPECT_EQ(entries["summary.json"], p.summary()->to_pretty_json());

  // The pipeline stays usable.
  ASSERT_TRUE(p.ingest(fs_change(9, "src/late")).ok());
  EXPECT_EQ(p.summary()->files_touched.size(), 6u);
}

}  // namespace
}  // namespace vq::pipeline
