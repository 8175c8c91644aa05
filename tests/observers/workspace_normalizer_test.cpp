// The workspace normaliser: file-change and snapshot records to typed events.
#include "observers/workspace/normalizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vq::observers {
namespace {

schema::Envelope envelope_of(const char* payload) {
  schema::Envelope e;
  e.seq = 7;
  e.session = "ses_w";
  e.source = "workspace";
  e.surface = schema::Surface::Watcher;
  e.received_at = time::Instant{1700000000, 5};
  e.payload = json::Value::parse(payload);
  return e;
}

std::vector<schema::Event> run(const char* payload) {
  NormalizerState state;
  return WorkspaceNormalizer().normalize(envelope_of(payload), state);
}

TEST(WorkspaceNormalizer, Snapshot) {
  auto events = run(R"({"type":"snapshot","commit":"abc","files_changed":2,"insertions":10,
                        "deletions":1,"reason":"periodic"})");
  ASSERT_EQ(events.size(), 1u);
  const schema::Event& e = events[0];
  EXPECT_EQ(e.actor, schema::Actor::System);
  EXPECT_EQ(e.source, "workspace");
  EXPECT_EQ(e.session, "ses_w");
  EXPECT_EQ(e.envelopes, std::vector<std::uint64_t>{7});
  EXPECT_EQ(e.ts, (time::Instant{1700000000, 5}));
  EXPECT_EQ(e.refs, (std::map<std::string, std::string>{{"reason", "periodic"}}));
  EXPECT_FALSE(e.dedup_key.has_value());
  EXPECT_EQ(*e.kind.get_if<schema::events::VcsSnapshot>(),
            (schema::events::VcsSnapshot{"abc", 2, 10, 1}));

  // Counts: low 32 bits of a non-negative integer, else 0.
  auto odd = run(R"({"type":"snapshot","files_changed":4294967297,"insertions":-3,
                     "deletions":2.5,"commit":5})");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(*odd[0].kind.get_if<schema::events::VcsSnapshot>(),
            (schema::events::VcsSnapshot{"", 1, 0, 0}));
  EXPECT_TRUE(odd[0].refs.empty());
}

TEST(WorkspaceNormalizer, FileChanges) {
  using schema::FsOp;
  struct Case {
    const char* payload;
    schema::events::FsChange change;
  };
  const std::vector<Case> cases = {
      {R"({"type":"fs_change","path":"a.txt","op":"create","size":12,"sha256":null})",
       {"a.txt", FsOp::Create, 12, std::nullopt}},
      {R"({"type":"fs_change","path":"a.txt","op":"modify","size":3,"sha256":"ff"})",
       {"a.txt", FsOp::Modify, 3, "ff"}},
      {R"({"type":"fs_change","path":"a.txt","op":"DELETE"})", {"a.txt", FsOp::Modify, {}, {}}},
      {R"({"type":"fs_change","path":"a.txt"})", {"a.txt", FsOp::Modify, {}, {}}},
      {R"({"type":"fs_change","op":"rename","size":-1})", {"", FsOp::Rename, {}, {}}},
      {R"({"type":"fs_change","path":"d","op":"delete"})", {"d", FsOp::Delete, {}, {}}},
      {R"({"type":"fs_change","path":"f","op":"modify","size":1.5})", {"f", FsOp::Modify, {}, {}}},
  };
  for (const auto& c : cases) {
    auto events = run(c.payload);
    ASSERT_EQ(events.size(), 1u) << c.payload;
    EXPECT_EQ(*events[0].kind.get_if<schema::events::FsChange>(), c.change) << c.payload;
    EXPECT_TRUE(events[0].refs.empty());
  }
}

TEST(WorkspaceNormalizer, OtherShapesGiveNothing) {
  for (const char* payload : {R"({"path":"a"})", R"({"type":"Snapshot"})", R"({"type":1})",
                              R"(["fs_change"])", R"("snapshot")", "null"}) {
    EXPECT_TRUE(run(payload).empty()) << payload;
  }
}

}  // namespace
}  // namespace vq::observers
