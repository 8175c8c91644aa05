#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "derive/final_events.hpp"
#include "journal_fixture.hpp"
#include "pipeline/pipeline.hpp"
#include "summary_fixture.hpp"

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
      testing::summary_of(derive::summary::options_with({}, derive::MergeStats{}), {});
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
  std::string events;
  for (int i = 0; i < 5; ++i) {
    auto derived = p.ingest(fs_change(i, "src/f" + std::to_string(i)));
    ASSERT_TRUE(derived.ok());
    for (const auto& e : *derived) events += json::to_compact(e.to_json()) + "\n";
  }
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
  EXPECT_EQ(entries["events.ndjson"], events);
  EXPECT_EQ(p.derive().events(), 5u);
  EXPECT_EQ(entries["summary.json"], p.summary()->to_pretty_json());

  // The pipeline stays usable.
  ASSERT_TRUE(p.ingest(fs_change(9, "src/late")).ok());
  EXPECT_EQ(p.summary()->files_touched.size(), 6u);
}

// A session whose reports of one happening arrive through several surfaces, near each other and
// hundreds of events apart, some with a client the first report lacked.
std::vector<schema::Envelope> merging_session(const fs::path& ws, int n) {
  std::string project;
  for (char c : ws.string()) project += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  const std::string transcript = "/h/.claude/projects/" + project + "/s1.jsonl";
  auto claude = [&](schema::Surface surface, Value payload, int t) {
    schema::Envelope e;
    e.source = "claude-code";
    e.surface = surface;
    e.received_at = time::Instant{1700000000 + t, 0};
    e.payload = std::move(payload);
    if (surface == schema::Surface::Transcript) e.meta["file"] = transcript;
    if (t % 3 == 0) e.meta["CLAUDE_CODE_ENTRYPOINT"] = t % 2 ? "cli" : "sdk";
    return e;
  };
  std::mt19937_64 rng(11);
  std::vector<schema::Envelope> out;
  out.push_back(claude(
      schema::Surface::Hook,
      Value{{"session_id", "s1"}, {"hook_event_name", "SessionStart"}, {"cwd", ws.string()}}, 0));
  // Reports still to come, by the position they come at.
  std::multimap<int, schema::Envelope> later;
  for (int i = 1; static_cast<int>(out.size()) < n; ++i) {
    while (!later.empty() && later.begin()->first <= i) {
      out.push_back(later.begin()->second);
      later.erase(later.begin());
    }
    const int delay = rng() % 4 == 0 ? 300 + static_cast<int>(rng() % 400) : 1 + rng() % 5;
    const std::string text = "prompt " + std::to_string(rng() % 40);
    switch (rng() % 4) {
      case 0: {
        out.push_back(claude(
            schema::Surface::Hook,
            Value{{"session_id", "s1"}, {"hook_event_name", "UserPromptSubmit"}, {"prompt", text}},
            i));
        later.emplace(
            i + delay,
            claude(schema::Surface::Transcript,
                   Value{{"type", "user"}, {"sessionId", "s1"}, {"message", {{"content", text}}}},
                   i + delay));
        break;
      }
      case 1: {
        const std::string id = "t" + std::to_string(i);
        Value call = {
            {"session_id", "s1"},
            {"hook_event_name", "PreToolUse"},
            {"tool_use_id", id},
            {"tool_name", "Edit"},
            {"tool_input", {{"file_path", (ws / ("f" + std::to_string(i % 9))).string()}}}};
        out.push_back(claude(schema::Surface::Hook, call, i));
        // The same hook delivered once more, later.
        later.emplace(i + delay, claude(schema::Surface::Hook, call, i + delay));
        break;
      }
      case 2:
        out.push_back(fs_change(i, "src/f" + std::to_string(i % 13)));
        break;
      default:
        out.push_back(
            system_event(i, "session.heartbeat", Value{{"last_seq", i}, {"chain_head", ""}}));
        break;
    }
  }
  for (auto& [at, e] : later) out.push_back(std::move(e));
  return out;
}

// What the summary and the event file held when every derived event was kept: each event with
// everything later folded into it, summarised in one walk.
struct WholeStream {
  std::map<std::uint64_t, schema::Event> events;
  std::uint64_t far_folds = 0;

  void watch(derive::Merger& merger) {
    merger.on_fold = [this, &merger](const derive::KeptEvent& kept, const schema::Event& later) {
      derive::merger::fold(events.at(kept.seq), later);
      if (merger.next_seq - kept.seq > derive::final_events::kFoldWindow) ++far_folds;
    };
  }
  void take(const std::vector<schema::Event>& let_through) {
    for (const auto& e : let_through) events.emplace(e.seq, e);
  }
  std::string event_lines() const {
    std::string out;
    for (const auto& [seq, e] : events) out += json::to_compact(e.to_json()) + "\n";
    return out;
  }
  std::string summary(const Pipeline& p, const fs::path& ws) const {
    std::vector<schema::Event> list;
    for (const auto& [seq, e] : events) list.push_back(e);
    derive::SummaryOptions options = derive::summary::options_with({}, p.derive().merge_stats());
    options.workspace_root = summary_root(ws);
    return testing::summary_of(options, list).to_pretty_json();
  }
};

TEST_F(PipelineFinishTest, SummaryAndEventsAreThoseOfTheWholeStream) {
  const std::vector<schema::Envelope> session = merging_session(ws, 1500);
  WholeStream whole;
  std::string summary;
  std::string events;
  {
    Pipeline p = open(ws);
    whole.watch(p.derive().merger());
    for (const schema::Envelope& e : session) {
      auto derived = p.ingest(e);
      ASSERT_TRUE(derived.ok()) << derived.error().to_string();
      whole.take(*derived);
      // The running summary, asked now and then as the recorder asks it.
      if (whole.events.size() % 97 == 0) {
        ASSERT_EQ(p.summary()->to_pretty_json(), whole.summary(p, ws));
      }
    }
    ASSERT_GT(p.derive().merge_stats().merged, 300u);
    ASSERT_GT(whole.far_folds, 50u);  // folds from beyond the window
    summary = whole.summary(p, ws);
    events = whole.event_lines();
    EXPECT_EQ(p.summary()->to_pretty_json(), summary);
    auto ref = p.finish(dir / "bundle.tar.gz", nullptr, std::nullopt);
    ASSERT_TRUE(ref.ok()) << ref.error().to_string();
    auto entries = bundle_entries(dir / "bundle.tar.gz");
    EXPECT_EQ(entries["summary.json"], summary);
    EXPECT_EQ(entries["events.ndjson"], events);
    EXPECT_FALSE(fs::exists(bundle::partial_path(dir / "bundle.tar.gz").string() + ".events"));
    EXPECT_FALSE(fs::exists(bundle::partial_path(dir / "bundle.tar.gz").string() + ".folds"));
  }
  // Resumed on the same journal, the recorder gives the same summary and the same bundle.
  Pipeline again = open(ws);
  EXPECT_EQ(again.summary()->to_pretty_json(), summary);
  ASSERT_TRUE(again.finish(dir / "again.tar.gz", nullptr, std::nullopt).ok());
  auto entries = bundle_entries(dir / "again.tar.gz");
  EXPECT_EQ(entries["summary.json"], summary);
  EXPECT_EQ(entries["events.ndjson"], events);
}

}  // namespace
}  // namespace vq::pipeline
