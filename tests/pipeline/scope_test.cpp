#include "pipeline/scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "journal_fixture.hpp"

namespace vq::pipeline {
namespace {

using json::Value;
using schema::Envelope;
using schema::Surface;
using Kind = ScopeVerdict::Kind;

Envelope env(const char* source, Surface surface, const char* payload, const char* file = nullptr,
             int n = 0) {
  Envelope e;
  e.source = source;
  e.surface = surface;
  e.received_at = time::Instant{1700000000 + n, 0};
  e.payload = Value::parse(payload);
  if (file != nullptr) e.meta["file"] = file;
  return e;
}

Envelope hook(const char* source, const char* payload, int n = 0) {
  return env(source, Surface::Hook, payload, nullptr, n);
}
Envelope line(const char* source, const char* payload, const char* file, int n = 0) {
  return env(source, Surface::Transcript, payload, file, n);
}

// A probe that finds no folder: the text alone decides.
std::optional<platform::FileId> no_identity(std::string_view) {
  return std::nullopt;
}

std::string describe(const ScopeVerdict& v) {
  switch (v.kind) {
    case Kind::In:
      return "in";
    case Kind::Out:
      return "out";
    case Kind::Undecided:
      break;
  }
  if (const auto* id = std::get_if<PendingId>(&*v.key)) return "id " + id->source + " " + id->id;
  return "file " + std::get<PendingFile>(*v.key).path;
}

TEST(ScopeTest, WithoutRootsEverythingBelongs) {
  Scope scope;
  EXPECT_EQ(describe(scope.classify(hook("cursor", R"({"workspace_roots": []})"))), "in");
  auto released = scope.admit(hook("claude-code", R"({"hook_event_name":"SessionStart",
                                                      "cwd":"/elsewhere","session_id":"s"})"));
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(scope.admitted(), 1u);
  EXPECT_TRUE(scope.in_workspace("/anything"));
}

TEST(ScopeTest, OwnDecisionOfEachKindOfEnvelope) {
  const std::string projects = "/home/u/.claude/projects/";
  struct Case {
    Envelope envelope;
    std::string want;
  };
  const std::string same = projects + "-ws-proj/abc.jsonl";
  const std::string longer = projects + "-ws-proj-sub/abc.jsonl";
  const std::string other = projects + "-other/abc.jsonl";
  const std::string deep = projects + "-ws-proj/sess/sub/f.jsonl";
  const Case cases[] = {
      // Sources other than the three agents always belong.
      {hook("shell", R"({"cwd": "/elsewhere"})"), "in"},
      {hook("browser", R"({"workspace_roots": []})"), "in"},
      {hook("Claude-Code", R"({"hook_event_name":"SessionStart","cwd":"/x"})"), "in"},
      // Claude Code and Codex hooks.
      {hook("claude-code",
            R"({"hook_event_name":"SessionStart","cwd":"/ws/proj/sub","session_id":"s"})"),
       "in"},
      {hook("claude-code", R"({"hook_event_name":"SessionStart","cwd":"/ws/project"})"), "out"},
      {hook("claude-code", R"({"hook_event_name":"SessionStart","session_id":"s"})"),
       "id claude-code s"},
      {hook("claude-code", R"({"hook_event_name":"SessionStart","cwd":7,"session_id":"s"})"),
       "id claude-code s"},
      {hook("claude-code",
            (R"({"hook_event_name":"Stop","transcript_path":")" + same + R"("})").c_str()),
       "in"},
      {hook("claude-code",
            (R"({"hook_event_name":"Stop","session_id":"s","transcript_path":")" + longer + R"("})")
                .c_str()),
       "id claude-code s"},
      {hook("claude-code", (R"({"transcript_path":")" + longer + R"("})").c_str()),
       "file " + longer},
      {hook("claude-code", (R"({"transcript_path":")" + other + R"("})").c_str()), "out"},
      {hook("codex", R"({"hook_event_name":"SessionStart","cwd":"/ws/proj"})"), "in"},
      {hook("codex", (R"({"transcript_path":")" + same + R"("})").c_str()), "file " + same},
      {hook("codex", R"({"thread-id":"th","session_id":5})"), "id codex th"},
      {hook("codex", R"({"hook_event_name":"Stop"})"), "out"},
      // Cursor hooks decide by their workspace folders.
      {hook("cursor", R"({"conversation_id":"c","workspace_roots":[]})"), "out"},
      {hook("cursor", R"({"conversation_id":"c","workspace_roots":[7,"/ws/proj/"]})"), "in"},
      {hook("cursor", R"({"conversation_id":"c","workspace_roots":["/x"]})"), "out"},
      {hook("cursor", R"({"conversation_id":"c"})"), "id cursor c"},
      {hook("cursor", R"({"session_id":"s","workspace_roots":"/ws/proj"})"), "id cursor s"},
      {hook("cursor", R"({"transcript_path":"/ws/proj/t"})"), "out"},
      // Claude Code transcript lines.
      {line("claude-code", R"({"sessionId":"s"})", same.c_str()), "in"},
      {line("claude-code", R"({"sessionId":"s"})", deep.c_str()), "in"},
      {line("claude-code", R"({"sessionId":"s"})", "/tmp/-ws-proj/t.jsonl"), "in"},
      {line("claude-code", R"({"sessionId":"s","cwd":"/ws/proj/sub"})", longer.c_str()), "in"},
      {line("claude-code", R"({"sessionId":"s","cwd":"/other"})", longer.c_str()), "out"},
      {line("claude-code", R"({"sessionId":"s"})", longer.c_str()), "id claude-code s"},
      {line("claude-code", R"({})", longer.c_str()), "file " + longer},
      {line("claude-code", R"({"sessionId":"s"})", nullptr), "id claude-code s"},
      {line("claude-code", R"({})", "/a/-ws-proj/projects/f.jsonl"), "out"},
      {line("claude-code", R"({})", "f.jsonl"), "file f.jsonl"},
      {line("claude-code", R"({})", nullptr), "out"},
      // Codex and Cursor transcript lines decide by their session_meta line.
      {line("codex", R"({"type":"session_meta","payload":{"id":"r","cwd":"/ws/proj"}})",
            "/r.jsonl"),
       "in"},
      {line("codex", R"({"type":"session_meta","payload":{"id":"r","cwd":"/ws"}})", "/r.jsonl"),
       "out"},
      {line("codex", R"({"type":"session_meta","payload":{"id":"r"}})", "/r.jsonl"), "id codex r"},
      {line("cursor", R"({"type":"session_meta","payload":"x"})", "/r.jsonl"), "file /r.jsonl"},
      {line("codex", R"({"type":"response_item","payload":{"id":"r"}})", "C:\\r\\.\\x.jsonl"),
       "file C:/r/x.jsonl"},
  };
  for (const Case& c : cases) {
    Scope scope = Scope::from_config("/ws/proj", PathRules::kPosix);
    EXPECT_EQ(describe(scope.classify(c.envelope)), c.want)
        << c.envelope.source << " " << c.envelope.payload.dump() << " " << c.envelope.meta.dump();
  }
}

TEST(ScopeTest, ADecisionCarriesToTheConversationAndItsTranscript) {
  Scope scope = Scope::from_config("/ws/proj");
  const char* transcript = "/h/.claude/projects/-ws-proj-x/s1.jsonl";
  EXPECT_EQ(describe(scope.classify(hook("claude-code", R"({"hook_event_name":"SessionStart",
      "cwd":"/ws/proj","session_id":"s1","transcript_path":"/h/.claude/projects/-ws-proj-x/s1.jsonl"})"))),
            "in");
  // Later envelopes of the conversation or file need no test of their own.
  EXPECT_EQ(describe(scope.classify(hook("claude-code", R"({"session_id":"s1"})"))), "in");
  EXPECT_EQ(describe(scope.classify(line("claude-code", "{}", transcript))), "in");
  // A recorded out wins over a later envelope's own decision.
  EXPECT_EQ(describe(scope.classify(hook("claude-code", R"({"hook_event_name":"SessionStart",
      "cwd":"/else","session_id":"s2"})"))),
            "out");
  EXPECT_EQ(describe(scope.classify(hook("claude-code", R"({"hook_event_name":"SessionStart",
      "cwd":"/ws/proj","session_id":"s2"})"))),
            "out");
  // The same id under another source is another conversation.
  EXPECT_EQ(describe(scope.classify(hook("codex", R"({"session_id":"s2"})"))), "id codex s2");
  EXPECT_EQ(scope.admitted() + scope.out_of_scope() + scope.pending(), 0u);
}

TEST(ScopeTest, HeldLinesFollowTheirDecidingHook) {
  Scope scope = Scope::from_config("/ws/proj");
  const char* transcript = "/h/.claude/projects/-ws-proj-x/s1.jsonl";
  EXPECT_TRUE(
      scope.admit(line("claude-code", R"({"sessionId":"s1","n":1})", transcript, 1)).empty());
  EXPECT_TRUE(
      scope.admit(line("claude-code", R"({"sessionId":"s1","n":2})", transcript, 2)).empty());
  EXPECT_TRUE(scope.admit(line("claude-code", R"({"sessionId":"s9"})", transcript, 3)).empty());
  EXPECT_EQ(scope.pending(), 3u);

  // Another conversation in the same file decides the file, not the held ids.
  auto released = scope.admit(hook("claude-code", R"({"hook_event_name":"SessionStart",
      "cwd":"/ws/proj/x","session_id":"s7","transcript_path":"/h/.claude/projects/-ws-proj-x/s1.jsonl"})",
                                   4));
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(scope.pending(), 3u);

  released = scope.admit(hook("claude-code", R"({"hook_event_name":"SessionStart",
      "cwd":"/ws/proj/x","session_id":"s1"})",
                              5));
  ASSERT_EQ(released.size(), 3u);
  EXPECT_EQ(released[0].received_at.secs, 1700000005);  // the deciding hook first
  EXPECT_EQ(released[1].payload["n"], 1);
  EXPECT_EQ(released[2].payload["n"], 2);
  EXPECT_EQ(scope.pending(), 1u);
  EXPECT_EQ(scope.admitted(), 4u);

  // An out decision discards what it releases.
  EXPECT_TRUE(scope
                  .admit(hook("claude-code", R"({"hook_event_name":"SessionStart",
      "cwd":"/else","session_id":"s9"})"))
                  .empty());
  EXPECT_EQ(scope.pending(), 0u);
  EXPECT_EQ(scope.out_of_scope(), 2u);
}

TEST(ScopeTest, QueueKeepsTheNewestTenThousand) {
  Scope scope = Scope::from_config("/ws/proj");
  for (int i = 0; i <= 10000; ++i) {
    std::string payload = R"({"conversation_id":"c)" + std::to_string(i) + R"("})";
    EXPECT_TRUE(scope.admit(hook("cursor", payload.c_str())).empty());
  }
  EXPECT_EQ(scope.pending(), 10000u);
  EXPECT_EQ(scope.dropped(), 1u);
  // Counted by source for the recorder to journal, once; the finish's drop is not among them.
  const Scope::Overflow pushed = scope.take_overflow();
  EXPECT_EQ(pushed.by_count, (std::map<std::string, std::uint64_t>{{"cursor", 1}}));
  EXPECT_TRUE(pushed.by_bytes.empty());
  EXPECT_TRUE(scope.take_overflow().empty());
  // The oldest is the one that went.
  EXPECT_TRUE(
      scope.admit(hook("cursor", R"({"conversation_id":"c0","workspace_roots":["/ws/proj"]})"))
          .size() == 1);
  EXPECT_EQ(
      scope.admit(hook("cursor", R"({"conversation_id":"c1","workspace_roots":["/ws/proj"]})"))
          .size(),
      2u);
  EXPECT_EQ(scope.pending(), 9999u);

  EXPECT_EQ(scope.drop_pending(), 9999u);
  EXPECT_EQ(scope.dropped(), 10000u);
  EXPECT_EQ(scope.drop_pending(), 0u);
  EXPECT_TRUE(scope.take_overflow().empty());
}

// The held bytes are bounded too: the oldest go as the count's overflow goes, counted apart; the
// newest is held whatever its size, and what is released or dropped weighs nothing after.
TEST(ScopeTest, QueueKeepsWhatFitsItsBoundInBytes) {
  Scope scope = Scope::from_config("/ws/proj");
  scope.limit_held(10, 2500);
  auto held = [](int conversation, std::size_t pad) {
    std::string payload = R"({"conversation_id":"c)" + std::to_string(conversation) +
                          R"(","pad":")" + std::string(pad, 'p') + R"("})";
    return hook("cursor", payload.c_str());
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(scope.admit(held(i, 500)).empty());
  EXPECT_EQ(scope.pending(), 3u);
  EXPECT_LE(scope.pending_bytes(), 2500u);
  // The fourth takes the bytes past the bound: the oldest goes.
  EXPECT_TRUE(scope.admit(held(3, 500)).empty());
  EXPECT_EQ(scope.pending(), 3u);
  EXPECT_EQ(scope.dropped(), 1u);
  Scope::Overflow pushed = scope.take_overflow();
  EXPECT_EQ(pushed.by_bytes, (std::map<std::string, std::uint64_t>{{"cursor", 1}}));
  EXPECT_TRUE(pushed.by_count.empty());
  // One larger than the bound pushes every other out and stays.
  EXPECT_TRUE(scope.admit(held(4, 5000)).empty());
  EXPECT_EQ(scope.pending(), 1u);
  EXPECT_GT(scope.pending_bytes(), 5000u);
  EXPECT_EQ(scope.take_overflow().by_bytes.at("cursor"), 3u);
  EXPECT_EQ(
      scope.admit(hook("cursor", R"({"conversation_id":"c4","workspace_roots":["/ws/proj"]})"))
          .size(),
      2u);
  EXPECT_EQ(scope.pending_bytes(), 0u);
  EXPECT_TRUE(scope.admit(held(5, 10)).empty());
  EXPECT_EQ(scope.drop_pending(), 1u);
  EXPECT_EQ(scope.pending_bytes(), 0u);
  EXPECT_TRUE(scope.take_overflow().empty());
}

TEST(ScopeTest, InWorkspaceComparesNormalisedBytesByPosixRules) {
  Scope scope = Scope::from_config("C:\\ws", PathRules::kPosix);
  EXPECT_EQ(scope.roots(), (std::vector<std::string>{"C:/ws"}));
  EXPECT_EQ(scope.project_names(), (std::vector<std::string>{"C--ws"}));
  const std::pair<const char*, bool> cases[] = {
      {"C:\\ws", true},       {"C:/ws/sub/f.rs", true}, {"C:/ws/", true},
      {"C:/ws2/f.rs", false}, {"c:/ws/f.rs", false},    {"C:/ws/../other", false},
      {"C:/ws/a/../b", true}, {"C:/w", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(scope.in_workspace(path), want) << path;
}

TEST(ScopeTest, RootGainsItsCanonicalForm) {
  testing::TempDir dir;
  const auto real = dir.path() / "real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, dir.path() / "link");
  Scope scope = Scope::from_config(dir.path() / "link" / ".");
  const std::string canonical = std::filesystem::canonical(real).string();
  ASSERT_EQ(scope.roots().size(), 2u);
  EXPECT_EQ(scope.roots()[0], (dir.path() / "link").string());
  EXPECT_EQ(scope.roots()[1], canonical);
  EXPECT_TRUE(scope.in_workspace(canonical + "/f"));
  EXPECT_EQ(scope.project_names().size(), 2u);

  EXPECT_TRUE(Scope::from_config("").roots().empty());
}

// Windows takes a drive letter of either case, the extended-length form and a short (8.3) name
// for the same folder; the short name is expanded through the seam, as Wine keeps none.
TEST(ScopeTest, WindowsRulesTakeEachFormOfTheWorkspaceOnTheSeam) {
  int asked = 0;
  auto long_form = [&](std::string_view text) -> std::optional<std::string> {
    ++asked;
    const std::string key = path_compare_key(text, PathRules::kWindows);
    if (key.starts_with("c:/a1/runner~1/ws")) return "C:\\a1\\runner-one\\ws" + key.substr(17);
    return std::nullopt;
  };
  Scope scope =
      Scope::from_config("C:\\a1\\runner-one\\ws", PathRules::kWindows, {long_form, no_identity});
  const std::pair<const char*, bool> cases[] = {
      {"C:\\a1\\runner-one\\ws", true},
      {"c:\\a1\\runner-one\\ws\\src", true},
      {"C:/A1/Runner-One/WS/f.rs", true},
      {"\\\\?\\C:\\a1\\runner-one\\ws", true},
      {"\\\\?\\c:\\a1\\runner-one\\ws\\sub", true},
      {"C:\\a1\\RUNNER~1\\ws\\sub", true},
      {"C:\\a1\\runner-one\\ws2", false},
      {"C:\\a1\\OTHER~1\\ws", false},
      {"D:\\a1\\runner-one\\ws", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(scope.in_workspace(path), want) << path;
  EXPECT_GT(asked, 0);

  // A whole conversation whose hooks name the folder with a lower-case drive is kept, and its
  // transcript is known under either spelling.
  auto released = scope.admit(hook("claude-code", R"({"hook_event_name":"SessionStart",
      "cwd":"c:\\a1\\runner-one\\ws","session_id":"s1",
      "transcript_path":"C:\\Users\\u\\.claude\\projects\\C--a1-runner-one-ws\\s1.jsonl"})"));
  EXPECT_EQ(released.size(), 1u);
  EXPECT_EQ(
      describe(scope.classify(line("claude-code", R"({"type":"user"})",
                                   "c:/users/U/.claude/projects/C--a1-runner-one-ws/s1.jsonl"))),
      "in");
  // The project folder that Claude Code names after a lower-case drive is the workspace's.
  EXPECT_EQ(
      describe(scope.classify(line("claude-code", R"({"type":"user"})",
                                   "C:/Users/u/.claude/projects/c--a1-runner-one-ws/s2.jsonl"))),
      "in");
  EXPECT_EQ(scope.out_of_scope(), 0u);
}

// A root given in short form, or with the dots and blanks that Windows drops from a name, is
// the folder the agents name in its long form: every conversation in it is kept.
TEST(ScopeTest, WindowsRulesTakeEachNameOfTheRootForOneRoot) {
  auto long_form = [](std::string_view text) -> std::optional<std::string> {
    const std::string key = path_compare_key(text, PathRules::kWindows);
    if (key.starts_with("c:/a1/runner~1/ws")) return "C:\\a1\\runner-one\\ws" + key.substr(17);
    return std::nullopt;
  };
  struct Case {
    const char* root;
    const char* cwd;
    const char* project;  // the transcript folder Claude Code names after `cwd`
  };
  const Case cases[] = {
      {"C:\\a1\\RUNNER~1\\ws", "C:\\a1\\runner-one\\ws", "C--a1-runner-one-ws"},
      {"C:\\work2.", "C:\\work2", "C--work2"},
      {"C:\\work2.\\vantorque-practice", "C:\\work2\\vantorque-practice",
       "C--work2-vantorque-practice"},
      {"C:\\new \\ws", "C:\\new\\ws", "C--new-ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Scope scope = Scope::from_config(c.root, PathRules::kWindows, {long_form, no_identity});
    const std::string cwd = Value(c.cwd).dump();
    const std::string transcript =
        std::string("C:/Users/u/.claude/projects/") + c.project + "/s1.jsonl";
    const std::string start = R"({"hook_event_name":"SessionStart","session_id":"s1","cwd":)" +
                              cwd + R"(,"transcript_path":")" + transcript + R"("})";
    EXPECT_EQ(scope.admit(hook("claude-code", start.c_str())).size(), 1u);
    EXPECT_EQ(scope.admit(hook("claude-code", R"({"session_id":"s1"})")).size(), 1u);
    EXPECT_EQ(scope.admit(line("claude-code", R"({"type":"user"})", transcript.c_str())).size(),
              1u);
    // A conversation that only the transcript folder's name places.
    const std::string other = std::string("C:/Users/u/.claude/projects/") + c.project + "/s2.jsonl";
    EXPECT_EQ(scope.admit(line("claude-code", R"({"type":"user"})", other.c_str())).size(), 1u);
    EXPECT_EQ(scope.admitted(), 4u);
    EXPECT_EQ(scope.out_of_scope() + scope.pending(), 0u);
    EXPECT_FALSE(scope.in_workspace("C:\\work2x"));
    EXPECT_FALSE(scope.in_workspace("C:\\a1\\runner-one\\ws2"));
  }
}

// Another drive letter for the workspace's folder (`subst`, a mapped drive) is a text no rule
// places: the folders' identities decide, each distinct working folder asked once, and the
// conversations it decides go by their id as usual. What is left out is counted by source.
TEST(ScopeTest, WindowsRulesTakeAnotherDriveForTheWorkspaceByItsIdentity) {
  const std::map<std::string, platform::FileId> folders = {
      {"z:/tmp/w3", {7, 42}}, {"y:/w3", {7, 42}},   {"y:/w3/sub", {7, 43}},
      {"y:/", {7, 1}},        {"y:/other", {7, 9}}, {"z:/tmp", {7, 2}},
  };
  std::map<std::string, int> asked;
  auto identity = [&](std::string_view text) -> std::optional<platform::FileId> {
    const std::string key = path_compare_key(text, PathRules::kWindows);
    ++asked[key];
    auto it = folders.find(key);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  };
  auto no_long_form = [](std::string_view) { return std::optional<std::string>(); };
  Scope scope = Scope::from_config("Z:\\tmp\\w3", PathRules::kWindows, {no_long_form, identity});
  const std::pair<const char*, bool> cases[] = {
      {"Y:\\w3", true}, {"y:/w3/sub", true}, {"Y:\\w3\\sub\\new", true}, {"Y:\\other", false},
      {"Y:\\", false},  {"Z:\\tmp", false},  {"Z:\\tmp\\w3\\x", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(scope.in_workspace(path), want) << path;
  // Asked again, nothing more is asked of the file system.
  const std::map<std::string, int> once = asked;
  for (const auto& [path, want] : cases) EXPECT_EQ(scope.in_workspace(path), want) << path;
  EXPECT_EQ(asked, once);
  // A path the text places is never asked about.
  EXPECT_EQ(asked.count("z:/tmp/w3/x"), 0u);

  for (const char* cwd : {"Y:\\w3", "Y:\\other"}) {
    const std::string start = std::string(R"({"hook_event_name":"SessionStart","session_id":)") +
                              Value(cwd).dump() + R"(,"cwd":)" + Value(cwd).dump() + "}";
    const std::string prompt = std::string(R"({"hook_event_name":"UserPromptSubmit",)") +
                               R"("session_id":)" + Value(cwd).dump() + "}";
    scope.admit(hook("claude-code", start.c_str()));
    scope.admit(hook("claude-code", prompt.c_str()));
  }
  EXPECT_EQ(scope.admitted(), 2u);
  EXPECT_EQ(scope.out_of_scope(), 2u);
  EXPECT_EQ(scope.take_out_of_scope(), (std::map<std::string, std::uint64_t>{{"claude-code", 2}}));
  EXPECT_TRUE(scope.take_out_of_scope().empty());
}

TEST(ScopeTest, PosixRulesNeverAskForLongNames) {
  bool asked = false;
  auto identity = [&](std::string_view) {
    asked = true;
    return std::optional<platform::FileId>(platform::FileId{1, 1});
  };
  Scope scope = Scope::from_config("/ws", PathRules::kPosix,
                                   {[&](std::string_view) {
                                      asked = true;
                                      return std::optional<std::string>("/ws");
                                    },
                                    identity});
  EXPECT_FALSE(scope.in_workspace("/WS~1/f"));
  EXPECT_FALSE(scope.in_workspace("/WS"));
  EXPECT_FALSE(asked);
}

TEST(NormalizePath, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\ws\\src\\..\\a.rs", "C:/ws/a.rs"},
      {"/a//b/./c/", "/a/b/c"},
      {"a/../b", "a/../b"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"./a", "a"},
      {".", ""},
      {"/..", "/.."},
      {"/a/../../b", "/../b"},
      // ".." takes back only a normal component, never an unresolved "..".
      {"a/../..", "a/../.."},
      {"x/y/../../../z", "x/../../z"},
      {"/a/b/../../../../c", "/../../c"},
      {"C:/ws/../other", "C:/other"},
      {"\\\\server\\share", "/server/share"},
      {"Mixed/Case", "Mixed/Case"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(scope::normalize_path(in), want) << in;
}

}  // namespace
}  // namespace vq::pipeline
