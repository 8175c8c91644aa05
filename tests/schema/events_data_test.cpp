// The data records of the 43 named kinds, family by family: the written data object (keys in
// byte order, the null-versus-omitted rules), write-then-read giving the same kind, and which
// data objects fit their kind (typed) and which fall back to the custom kind with the name and
// data unchanged.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "schema/events/kinds.hpp"

namespace vq::schema {
namespace events_data_test {
namespace {

using namespace events;

json::Value parse(const std::string& text) {
  return json::Value::parse(text);
}

// The written data object and its kind, as one case.
struct WriteCase {
  EventKind kind;
  std::string data;  // the compact data object expected under "data"
};

// A data object read under a kind name: the typed kind it gives, or nullopt for the custom
// kind that keeps the name and the data as received.
struct ReadCase {
  std::string kind;
  std::string data;
  std::optional<EventKind> expect;
};

void check_writes(const std::vector<WriteCase>& cases) {
  for (const WriteCase& c : cases) {
    const std::string name = c.kind.kind_name();
    SCOPED_TRACE(name + " " + c.data);
    json::Value tagged = c.kind.to_json_object();
    EXPECT_EQ(json::to_compact(tagged), R"({"data":)" + c.data + R"(,"kind":")" + name + "\"}");

    // Both reading paths give the same kind back: the object form (data held back before the
    // kind) and the array form (data read directly).
    Result<EventKind> from_object = EventKind::from_json_or_custom(tagged);
    ASSERT_TRUE(from_object.ok()) << from_object.error().to_string();
    EXPECT_EQ(*from_object, c.kind);
    Result<EventKind> from_array =
        EventKind::from_json_or_custom(json::Value::array({name, parse(c.data)}));
    ASSERT_TRUE(from_array.ok()) << from_array.error().to_string();
    EXPECT_EQ(*from_array, c.kind);
  }
}

void check_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    const json::Value data = parse(c.data);
    const EventKind expected = c.expect ? *c.expect : EventKind::custom(c.kind, data);

    Result<EventKind> held_back =
        EventKind::from_json_or_custom(json::Value{{"kind", c.kind}, {"data", data}});
    ASSERT_TRUE(held_back.ok()) << held_back.error().to_string();
    EXPECT_EQ(*held_back, expected);

    Result<EventKind> direct = EventKind::from_json_or_custom(json::Value::array({c.kind, data}));
    ASSERT_TRUE(direct.ok()) << direct.error().to_string();
    EXPECT_EQ(*direct, expected);
  }
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TEST(SessionData, Writes) {
  check_writes({
      {SessionStart{"local", "0.22.0", "linux-x86_64"},
       R"({"cli_version":"0.22.0","platform":"linux-x86_64","profile":"local"})"},
      {SessionConsent{true, "ab12", {}},
       R"({"accepted":true,"observers":[],"text_sha256":"ab12"})"},
      {SessionConsent{false, "", {"claude-code", "shell"}},
       R"({"accepted":false,"observers":["claude-code","shell"],"text_sha256":""})"},
      {SessionHealth{"browser", HealthStatus::Ok, std::nullopt},
       R"({"detail":null,"observer":"browser","status":"ok"})"},
      {SessionHealth{"spool", HealthStatus::Degraded, "1 spooled line(s) rejected"},
       R"({"detail":"1 spooled line(s) rejected","observer":"spool","status":"degraded"})"},
      {SessionHealth{"codex", HealthStatus::Failed, ""},
       R"({"detail":"","observer":"codex","status":"failed"})"},
      {SessionHeartbeat{kMaxU64, "00ff"},
       R"({"chain_head":"00ff","last_seq":18446744073709551615})"},
      {SessionEnd{"time_limit"}, R"({"reason":"time_limit"})"},
  });
}

TEST(SessionData, Reads) {
  check_reads({
      // Extra keys are dropped; texts are not checked against their usual values.
      {"session.start", R"({"profile":"cloud","cli_version":"1","platform":"p","x":[1]})",
       SessionStart{"cloud", "1", "p"}},
      {"session.start", R"({"Profile":"local","cli_version":"1","platform":"p"})", std::nullopt},
      {"session.start", R"({})", std::nullopt},
      {"session.start", R"({"profile":"local"})", std::nullopt},
      {"session.start", R"({"profile":5,"cli_version":"1","platform":"p"})", std::nullopt},
      {"session.start", R"({"profile":null,"cli_version":"1","platform":"p"})", std::nullopt},
      {"session.start", R"(["local","1","p"])", std::nullopt},
      {"session.start", R"(null)", std::nullopt},
      {"session.consent", R"({"accepted":true,"text_sha256":"x","observers":[]})",
       SessionConsent{true, "x", {}}},
      {"session.consent", R"({"accepted":true,"text_sha256":"x"})", std::nullopt},
      {"session.consent", R"({"accepted":true,"text_sha256":"x","observers":null})", std::nullopt},
      {"session.consent", R"({"accepted":true,"text_sha256":"x","observers":["a",1]})",
       std::nullopt},
      {"session.consent", R"({"accepted":"yes","text_sha256":"x","observers":[]})", std::nullopt},
      {"session.health", R"({"observer":"b","status":"ok"})",
       SessionHealth{"b", HealthStatus::Ok, std::nullopt}},
      {"session.health", R"({"observer":"b","status":"ok","detail":null})",
       SessionHealth{"b", HealthStatus::Ok, std::nullopt}},
      {"session.health", R"({"observer":"b","status":{"degraded":null},"detail":"d"})",
       SessionHealth{"b", HealthStatus::Degraded, "d"}},
      {"session.health", R"({"observer":"b","status":"ok","detail":5})", std::nullopt},
      {"session.health", R"({"observer":"b","status":"ok","detail":false})", std::nullopt},
      {"session.health", R"({"observer":"b","status":"OK"})", std::nullopt},
      {"session.health", R"({"observer":"b","status":null})", std::nullopt},
      {"session.heartbeat", R"({"last_seq":0,"chain_head":"h"})", SessionHeartbeat{0, "h"}},
      {"session.heartbeat", R"({"last_seq":18446744073709551615,"chain_head":"h"})",
       SessionHeartbeat{kMaxU64, "h"}},
      {"session.heartbeat", R"({"last_seq":-1,"chain_head":"h"})", std::nullopt},
      {"session.heartbeat", R"({"last_seq":1.5,"chain_head":"h"})", std::nullopt},
      {"session.heartbeat", R"({"last_seq":1.0,"chain_head":"h"})", std::nullopt},
      {"session.heartbeat", R"({"last_seq":18446744073709551616,"chain_head":"h"})", std::nullopt},
      {"session.heartbeat", R"({"chain_head":"h"})", std::nullopt},
      {"session.end", R"({"reason":"server says stop","at":1})", SessionEnd{"server says stop"}},
      {"session.end", R"({"reason":7})", std::nullopt},
  });
}

TEST(AiConversationData, Writes) {
  check_writes({
      {AiSessionStart{std::nullopt}, R"({"model":null})"},
      {AiSessionStart{"model-x"}, R"({"model":"model-x"})"},
      {AiSessionEnd{}, R"({})"},
      {AiTurnEnd{}, R"({})"},
      {AiInterrupt{}, R"({})"},
      {AiPrompt{"", false}, R"({"injected":false,"text":""})"},
      {AiPrompt{"<system-reminder>x", true}, R"({"injected":true,"text":"<system-reminder>x"})"},
      {AiResponse{""}, R"({"text":""})"},
      {AiUsage{std::nullopt, 1, 2, kMaxU64},
       R"({"cache_read_tokens":18446744073709551615,"input_tokens":1,"model":null,"output_tokens":2})"},
      {AiUsage{"m", 0, 0, 0},
       R"({"cache_read_tokens":0,"input_tokens":0,"model":"m","output_tokens":0})"},
  });
}

TEST(AiConversationData, Reads) {
  check_reads({
      // The kinds without fields take any object and drop its members.
      {"ai.turn_end", R"({"reason":"x"})", AiTurnEnd{}},
      {"ai.session_end", R"({"reason":"logout","a":[1]})", AiSessionEnd{}},
      {"ai.interrupt", R"({})", AiInterrupt{}},
      {"ai.turn_end", R"(null)", std::nullopt},
      {"ai.turn_end", R"([])", std::nullopt},
      {"ai.turn_end", R"(5)", std::nullopt},
      {"ai.turn_end", R"("done")", std::nullopt},
      {"ai.interrupt", R"([{}])", std::nullopt},
      {"ai.session_start", R"({})", AiSessionStart{std::nullopt}},
      {"ai.session_start", R"({"model":null})", AiSessionStart{std::nullopt}},
      {"ai.session_start", R"({"model":3})", std::nullopt},
      {"ai.prompt", R"({"text":"a"})", AiPrompt{"a", false}},
      {"ai.prompt", R"({"text":"a","injected":true})", AiPrompt{"a", true}},
      {"ai.prompt", R"({"text":"a","injected":null})", std::nullopt},
      {"ai.prompt", R"({"text":"a","injected":0})", std::nullopt},
      {"ai.prompt", R"({"injected":false})", std::nullopt},
      {"ai.response", R"({"text":""})", AiResponse{""}},
      {"ai.response", R"({"text":null})", std::nullopt},
      {"ai.usage", R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3})",
       AiUsage{std::nullopt, 1, 2, 3}},
      {"ai.usage", R"({"model":null,"input_tokens":1,"output_tokens":2})", std::nullopt},
      {"ai.usage", R"({"input_tokens":-1,"output_tokens":2,"cache_read_tokens":3})", std::nullopt},
      {"ai.usage", R"({"input_tokens":1.5,"output_tokens":2,"cache_read_tokens":3})", std::nullopt},
  });
}

TEST(AiToolData, Writes) {
  check_writes({
      // The input object comes out with its keys sorted.
      {AiToolCall{std::nullopt, "Bash", parse(R"({"b":1,"a":{"d":2,"c":3}})"), ToolCategory::Work},
       R"({"category":"work","input":{"a":{"c":3,"d":2},"b":1},"name":"Bash","tool_use_id":null})"},
      {AiToolCall{"t1", "", nullptr, ToolCategory::Unknown},
       R"({"category":"unknown","input":null,"name":"","tool_use_id":"t1"})"},
      {AiToolCall{"t2", "TodoWrite", parse("[1,2]"), ToolCategory::Host},
       R"({"category":"host","input":[1,2],"name":"TodoWrite","tool_use_id":"t2"})"},
      {AiToolResult{std::nullopt, std::nullopt, true},
       R"({"name":null,"ok":true,"tool_use_id":null})"},
      {AiToolResult{"t1", "Bash", false}, R"({"name":"Bash","ok":false,"tool_use_id":"t1"})"},
      {AiPermissionDecision{"Bash", false}, R"({"allowed":false,"tool":"Bash"})"},
      {AiModeChange{"plan", std::nullopt}, R"({"mode":"plan","previous":null})"},
      {AiModeChange{"never/workspace-write", "on-request"},
       R"({"mode":"never/workspace-write","previous":"on-request"})"},
      {AiCommand{"review", std::nullopt}, R"({"args":null,"name":"review"})"},
      {AiCommand{"model", "opus"}, R"({"args":"opus","name":"model"})"},
  });
}

TEST(AiToolData, Reads) {
  check_reads({
      {"ai.tool_call", R"({"name":"x","input":null})",
       AiToolCall{std::nullopt, "x", nullptr, ToolCategory::Unknown}},
      {"ai.tool_call", R"({"name":"x","input":1,"category":{"host":null},"tool_use_id":null})",
       AiToolCall{std::nullopt, "x", 1, ToolCategory::Host}},
      {"ai.tool_call", R"({"name":"","input":{"b":1}})",
       AiToolCall{std::nullopt, "", parse(R"({"b":1})"), ToolCategory::Unknown}},
      {"ai.tool_call", R"({"name":"x"})", std::nullopt},
      {"ai.tool_call", R"({"input":{}})", std::nullopt},
      {"ai.tool_call", R"({"name":"x","input":{},"category":null})", std::nullopt},
      {"ai.tool_call", R"({"name":"x","input":{},"category":"Work"})", std::nullopt},
      {"ai.tool_result", R"({"ok":true})", AiToolResult{std::nullopt, std::nullopt, true}},
      {"ai.tool_result", R"({"ok":false,"output":"o","error":"e","exit_code":1})",
       AiToolResult{std::nullopt, std::nullopt, false}},
      {"ai.tool_result", R"({"ok":"true"})", std::nullopt},
      {"ai.tool_result", R"({"ok":1})", std::nullopt},
      {"ai.tool_result", R"({"ok":true,"name":5})", std::nullopt},
      {"ai.permission_decision", R"({"tool":"x","allowed":true})", AiPermissionDecision{"x", true}},
      {"ai.permission_decision", R"({"tool":"x","allowed":null})", std::nullopt},
      {"ai.permission_decision", R"({})", std::nullopt},
      {"ai.mode_change", R"({"mode":"a","previous":null})", AiModeChange{"a", std::nullopt}},
      {"ai.mode_change", R"({"previous":"a"})", std::nullopt},
      {"ai.command", R"({"name":"review"})", AiCommand{"review", std::nullopt}},
      {"ai.command", R"(["review","now"])", std::nullopt},
  });
}

TEST(FileVcsShellData, Writes) {
  check_writes({
      {FsChange{"src/a.rs", FsOp::Delete, std::nullopt, std::nullopt},
       R"({"op":"delete","path":"src/a.rs","sha256":null,"size":null})"},
      {FsChange{"a", FsOp::Create, 12, "abc"},
       R"({"op":"create","path":"a","sha256":"abc","size":12})"},
      {FsChange{"a", FsOp::Rename, kMaxU64, std::nullopt},
       R"({"op":"rename","path":"a","sha256":null,"size":18446744073709551615})"},
      {VcsSnapshot{"c1", 1, 4294967295u, 0},
       R"({"commit":"c1","deletions":0,"files_changed":1,"insertions":4294967295})"},
      {VcsCommit{"c2", "final workspace pushed to origin (3 objects)"},
       R"j({"commit":"c2","message":"final workspace pushed to origin (3 objects)"})j"},
      {ShellCommand{"ls -la", std::nullopt}, R"({"command":"ls -la","cwd":null})"},
      {ShellCommand{"", "/w"}, R"({"command":"","cwd":"/w"})"},
      {ShellExit{-1, std::nullopt}, R"({"code":-1,"duration_ms":null})"},
      {ShellExit{std::numeric_limits<std::int32_t>::min(), 5},
       R"({"code":-2147483648,"duration_ms":5})"},
  });
}

TEST(FileVcsShellData, Reads) {
  check_reads({
      {"fs.change", R"({"path":"a","op":"modify"})",
       FsChange{"a", FsOp::Modify, std::nullopt, std::nullopt}},
      {"fs.change", R"({"path":"a","op":"modify","size":null,"sha256":null})",
       FsChange{"a", FsOp::Modify, std::nullopt, std::nullopt}},
      {"fs.change", R"({})", std::nullopt},
      {"fs.change", R"({"path":"a"})", std::nullopt},
      {"fs.change", R"({"path":"a","op":"Create"})", std::nullopt},
      {"fs.change", R"({"path":"a","op":"created"})", std::nullopt},
      {"fs.change", R"({"path":"a","op":"create","size":-1})", std::nullopt},
      {"vcs.snapshot", R"({"commit":"c","files_changed":4294967295,"insertions":0,"deletions":0})",
       VcsSnapshot{"c", 4294967295u, 0, 0}},
      {"vcs.snapshot", R"({"commit":"c","files_changed":4294967296,"insertions":0,"deletions":0})",
       std::nullopt},
      {"vcs.snapshot", R"({"commit":"c","files_changed":-1,"insertions":0,"deletions":0})",
       std::nullopt},
      {"vcs.snapshot", R"({})", std::nullopt},
      {"vcs.snapshot", R"({"commit":"c"})", std::nullopt},
      {"vcs.commit", R"({"commit":"c"})", std::nullopt},
      {"shell.command", R"({"command":"x","cwd":null})", ShellCommand{"x", std::nullopt}},
      {"shell.command", R"({"command":null})", std::nullopt},
      {"shell.exit", R"({"code":-2147483648})", ShellExit{-2147483648, std::nullopt}},
      {"shell.exit", R"({"code":2147483648})", std::nullopt},
      {"shell.exit", R"({"code":0,"duration_ms":-5})", std::nullopt},
      {"shell.exit", R"({"code":0,"duration_ms":null,"exit_code":3})", ShellExit{0, std::nullopt}},
      {"shell.exit", R"([0,5])", std::nullopt},
  });
}

TEST(EditorData, Writes) {
  check_writes({
      {EditorFocus{std::nullopt, false}, R"({"diff":false,"path":null})"},
      {EditorFocus{"a.ts", true}, R"({"diff":true,"path":"a.ts"})"},
      {EditorVisible{"a", {}}, R"({"path":"a","ranges":[]})"},
      {EditorVisible{"a", {{0, 4294967295u}, {5, 9}}},
       R"({"path":"a","ranges":[[0,4294967295],[5,9]]})"},
      // `original` and `lines` are left out when absent.
      {EditorTab{"a", EditorAction::Open, false, std::nullopt},
       R"({"action":"open","diff":false,"path":"a"})"},
      {EditorTab{"a", EditorAction::Close, true, "git"},
       R"({"action":"close","diff":true,"original":"git","path":"a"})"},
      {EditorSave{"a"}, R"({"path":"a"})"},
      {EditorFileChange{"a", {{1, 2}}, std::nullopt}, R"({"path":"a","ranges":[[1,2]]})"},
      {EditorFileChange{"a", {}, 7}, R"({"lines":7,"path":"a","ranges":[]})"},
      {EditorWindow{true}, R"({"focused":true})"},
      {EditorTerminal{EditorAction::Other, std::nullopt}, R"({"action":"other","name":null})"},
      {EditorTask{"build", std::nullopt}, R"({"name":"build","source":null})"},
      {EditorDebug{"start", std::nullopt}, R"({"kind":"start","name":null})"},
      {EditorDebug{"", "launch"}, R"({"kind":"","name":"launch"})"},
  });
}

TEST(EditorData, Reads) {
  check_reads({
      {"editor.focus", R"({})", EditorFocus{std::nullopt, false}},
      {"editor.focus", R"({"path":null,"diff":true})", EditorFocus{std::nullopt, true}},
      {"editor.focus", R"({"diff":null})", std::nullopt},
      {"editor.tab", R"({"path":"a","action":"open"})",
       EditorTab{"a", EditorAction::Open, false, std::nullopt}},
      {"editor.tab", R"({"path":"a","action":"Open","original":null})",
       EditorTab{"a", EditorAction::Other, false, std::nullopt}},
      {"editor.tab", R"({"path":"a","action":"open","diff":null})", std::nullopt},
      {"editor.tab", R"({"path":"a"})", std::nullopt},
      {"editor.window", R"({})", std::nullopt},
      {"editor.window", R"({"focused":null})", std::nullopt},
      {"editor.file_change", R"({"path":"a","ranges":[],"lines":null})",
       EditorFileChange{"a", {}, std::nullopt}},
      {"editor.file_change", R"({"path":"a","ranges":[],"lines":4294967296})", std::nullopt},
      {"editor.file_change", R"({"path":"a"})", std::nullopt},
      {"editor.visible", R"({"path":"a","ranges":[[0,4294967295]]})",
       EditorVisible{"a", {{0, 4294967295u}}}},
      {"editor.visible", R"({"path":"a","ranges":null})", std::nullopt},
      {"editor.visible", R"({"path":"a","ranges":[[1]]})", std::nullopt},
      {"editor.visible", R"({"path":"a","ranges":[[]]})", std::nullopt},
      {"editor.visible", R"({"path":"a","ranges":[[1,2,3]]})", std::nullopt},
      {"editor.visible", R"({"path":"a","ranges":[[-1,2]]})", std::nullopt},
      {"editor.visible", R"({"path":"a","ranges":[[0,4294967296]]})", std::nullopt},
      {"editor.visible", R"({"path":"a","ranges":[[1.0,2]]})", std::nullopt},
      {"editor.visible", R"({"path":"a","ranges":[{"first":1,"last":2}]})", std::nullopt},
      {"editor.terminal", R"({"action":"close","name":null,"pid":4})",
       EditorTerminal{EditorAction::Close, std::nullopt}},
      {"editor.terminal", R"({"action":{"open":1}})", std::nullopt},
      {"editor.task", R"({"source":"npm"})", std::nullopt},
      {"editor.debug", R"({"kind":"stop","name":"n"})", EditorDebug{"stop", "n"}},
      {"editor.save", R"(["a"])", std::nullopt},
  });
}

TEST(BrowserData, Writes) {
  check_writes({
      {BrowserNavigation{"https://example.test/a", std::nullopt},
       R"({"tab":null,"url":"https://example.test/a"})"},
      {BrowserTab{"7", "activated"}, R"({"action":"activated","tab":"7"})"},
      {BrowserCopy{0, std::nullopt}, R"({"chars":0,"origin":null})"},
      {BrowserPaste{5, "example.test"}, R"({"chars":5,"origin":"example.test"})"},
  });
}

TEST(BrowserData, Reads) {
  check_reads({
      {"browser.tab", R"({"tab":"1","action":"moved"})", BrowserTab{"1", "moved"}},
      {"browser.tab", R"({"action":"created"})", std::nullopt},
      {"browser.tab", R"({"tab":"1"})", std::nullopt},
      {"browser.navigation", R"({"url":"u","tab":null})", BrowserNavigation{"u", std::nullopt}},
      {"browser.navigation", R"({"tab":"1"})", std::nullopt},
      // One shape, two kinds: the same data gives the matching variant.
      {"browser.copy", R"({"chars":3,"origin":"o"})", BrowserCopy{3, "o"}},
      {"browser.paste", R"({"chars":3,"origin":"o"})", BrowserPaste{3, "o"}},
      {"browser.copy", R"({"chars":18446744073709551615,"text":"secret"})",
       BrowserCopy{kMaxU64, std::nullopt}},
      {"browser.copy", R"({"chars":-1})", std::nullopt},
      {"browser.paste", R"({"chars":2.5})", std::nullopt},
      {"browser.paste", R"({"chars":1,"origin":5})", std::nullopt},
      {"browser.copy", R"([3,"o"])", std::nullopt},
  });
}

TEST(PreviewData, Writes) {
  check_writes({
      {PreviewOpen{3000, "/"}, R"({"path":"/","port":3000})"},
      {PreviewNavigate{65535, "/app/list"}, R"({"path":"/app/list","port":65535})"},
      {PreviewClose{1}, R"({"port":1})"},
      {PreviewPort{8080, true}, R"({"listening":true,"port":8080})"},
  });
}

TEST(PreviewData, Reads) {
  check_reads({
      {"preview.open", R"({"port":65535,"path":"/"})", PreviewOpen{65535, "/"}},
      {"preview.navigate", R"({"port":65535,"path":"/"})", PreviewNavigate{65535, "/"}},
      {"preview.close", R"({"port":0})", PreviewClose{0}},
      {"preview.open", R"({"port":65536,"path":"/"})", std::nullopt},
      {"preview.close", R"({"port":-1})", std::nullopt},
      {"preview.close", R"({"port":8080.0})", std::nullopt},
      {"preview.navigate", R"({"port":80,"path":5})", std::nullopt},
      {"preview.port", R"({"port":80,"listening":"true"})", std::nullopt},
      {"preview.port", R"({"port":80})", std::nullopt},
  });
}

TEST(TestCheckData, Writes) {
  check_writes({
      {TestRun{"make test"}, R"({"command":"make test"})"},
      // `failed_names` is left out when empty, never written as null.
      {TestResult{std::nullopt, std::nullopt, true, {}},
       R"({"failed":null,"ok":true,"passed":null})"},
      {TestResult{3, 2, false, {"a::x", "b"}},
       R"({"failed":2,"failed_names":["a::x","b"],"ok":false,"passed":3})"},
      {TestResult{0, 0, true, {}}, R"({"failed":0,"ok":true,"passed":0})"},
      {CheckRun{CheckKind::Lint, "ruff ."}, R"({"command":"ruff .","kind":"lint"})"},
      {CheckRun{CheckKind::Typecheck, "tsc"}, R"({"command":"tsc","kind":"typecheck"})"},
      {CheckResult{CheckKind::Other, true}, R"({"kind":"other","ok":true})"},
      {CheckResult{CheckKind::Format, false}, R"({"kind":"format","ok":false})"},
  });
}

TEST(TestCheckData, Reads) {
  check_reads({
      {"test.result", R"({"ok":false})", TestResult{std::nullopt, std::nullopt, false, {}}},
      {"test.result", R"({"passed":0,"failed":0,"ok":true})", TestResult{0, 0, true, {}}},
      {"test.result", R"({"passed":4294967295,"ok":true,"failed_names":[]})",
       TestResult{4294967295u, std::nullopt, true, {}}},
      {"test.result", R"({"ok":false,"failed_names":null})", std::nullopt},
      {"test.result", R"({"ok":false,"failed_names":"a"})", std::nullopt},
      {"test.result", R"({"ok":true,"passed":-1})", std::nullopt},
      {"test.result", R"({"ok":true,"passed":4294967296})", std::nullopt},
      {"test.result", R"({"ok":true,"failed":1.0})", std::nullopt},
      {"test.result", R"({"passed":1})", std::nullopt},
      {"test.run", R"({"command":5})", std::nullopt},
      {"check.run", R"({"kind":"lint","command":"x","extra":1})", CheckRun{CheckKind::Lint, "x"}},
      {"check.run", R"({"command":"x"})", std::nullopt},
      {"check.result", R"({"kind":"Lint","ok":true})", CheckResult{CheckKind::Other, true}},
      {"check.result", R"({"kind":{"build":null},"ok":true})", CheckResult{CheckKind::Build, true}},
      {"check.result", R"({"kind":"lint","ok":"yes"})", std::nullopt},
  });
}

// The two reading paths differ only in the held-back forms: an empty object as the value of a
// one-key enumeration, and the message for a line range of three or more numbers.
TEST(EventData, HeldBackAndDirectPathsDiffer) {
  const json::Value unit_object = parse(R"({"action":{"open":{}},"name":"t"})");
  Result<EventKind> held_back = EventKind::data_from_buf(28, unit_object);
  ASSERT_TRUE(held_back.ok()) << held_back.error().to_string();
  EXPECT_EQ(*held_back, EventKind(EditorTerminal{EditorAction::Open, "t"}));
  EXPECT_FALSE(EventKind::data_from_json(28, unit_object).ok());

  // Through the kind readers: the object form holds data back, the array form does not.
  Result<EventKind> object_form = EventKind::from_json_or_custom(
      json::Value{{"kind", "editor.terminal"}, {"data", unit_object}});
  ASSERT_TRUE(object_form.ok());
  EXPECT_EQ(*object_form, EventKind(EditorTerminal{EditorAction::Open, "t"}));
  Result<EventKind> array_form =
      EventKind::from_json_or_custom(json::Value::array({"editor.terminal", unit_object}));
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(*array_form, EventKind::custom("editor.terminal", unit_object));

  const json::Value long_range = parse(R"({"path":"a","ranges":[[1,2,3]]})");
  Result<EventKind> direct = EventKind::data_from_json(23, long_range);
  Result<EventKind> buffered = EventKind::data_from_buf(23, long_range);
  ASSERT_FALSE(direct.ok());
  ASSERT_FALSE(buffered.ok());
  EXPECT_NE(direct.error().message(), buffered.error().message());
}

}  // namespace
}  // namespace events_data_test
}  // namespace vq::schema
