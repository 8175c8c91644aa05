// The field tables of the 43 data records: the one place that says, per kind, its name, its
// variant name and each field with how it is present. Writers and readers both run off these.
#pragma once

#include <array>
#include <string_view>

#include "schema/events/fields.hpp"
#include "schema/events/kinds.hpp"

namespace vq::schema::events {

// "browser.copy" and "browser.paste" share one shape, as do "preview.open" and
// "preview.navigate"; each pair shares its table.
template <class R>
constexpr auto clipboard_fields() {
  return std::array{
      required<&R::chars>("chars"),
      optional<&R::origin>("origin"),
  };
}

template <class R>
constexpr auto preview_page_fields() {
  return std::array{
      required<&R::port>("port"),
      required<&R::path>("path"),
  };
}

template <>
struct Record<SessionStart> {
  static constexpr std::string_view kind = "session.start";
  static constexpr std::string_view variant = "SessionStart";
  static constexpr std::array fields = {
      required<&SessionStart::profile>("profile"),
      required<&SessionStart::cli_version>("cli_version"),
      required<&SessionStart::platform>("platform"),
  };
};

template <>
struct Record<SessionConsent> {
  static constexpr std::string_view kind = "session.consent";
  static constexpr std::string_view variant = "SessionConsent";
  static constexpr std::array fields = {
      required<&SessionConsent::accepted>("accepted"),
      required<&SessionConsent::text_sha256>("text_sha256"),
      required<&SessionConsent::observers>("observers"),
  };
};

template <>
struct Record<SessionHealth> {
  static constexpr std::string_view kind = "session.health";
  static constexpr std::string_view variant = "SessionHealth";
  static constexpr std::array fields = {
      required<&SessionHealth::observer>("observer"),
      required<&SessionHealth::status>("status"),
      optional<&SessionHealth::detail>("detail"),
  };
};

template <>
struct Record<SessionHeartbeat> {
  static constexpr std::string_view kind = "session.heartbeat";
  static constexpr std::string_view variant = "SessionHeartbeat";
  static constexpr std::array fields = {
      required<&SessionHeartbeat::last_seq>("last_seq"),
      required<&SessionHeartbeat::chain_head>("chain_head"),
  };
};

template <>
struct Record<SessionEnd> {
  static constexpr std::string_view kind = "session.end";
  static constexpr std::string_view variant = "SessionEnd";
  static constexpr std::array fields = {
      required<&SessionEnd::reason>("reason"),
  };
};

template <>
struct Record<AiSessionStart> {
  static constexpr std::string_view kind = "ai.session_start";
  static constexpr std::string_view variant = "AiSessionStart";
  static constexpr std::array fields = {
      optional<&AiSessionStart::model>("model"),
  };
};

template <>
struct Record<AiSessionEnd> {
  static constexpr std::string_view kind = "ai.session_end";
  static constexpr std::string_view variant = "AiSessionEnd";
  static constexpr std::array<Field<AiSessionEnd>, 0> fields{};
};

template <>
struct Record<AiPrompt> {
  static constexpr std::string_view kind = "ai.prompt";
  static constexpr std::string_view variant = "AiPrompt";
  static constexpr std::array fields = {
      required<&AiPrompt::text>("text"),
      defaulted<&AiPrompt::injected>("injected"),
  };
};

template <>
struct Record<AiResponse> {
  static constexpr std::string_view kind = "ai.response";
  static constexpr std::string_view variant = "AiResponse";
  static constexpr std::array fields = {
      required<&AiResponse::text>("text"),
  };
};

template <>
struct Record<AiToolCall> {
  static constexpr std::string_view kind = "ai.tool_call";
  static constexpr std::string_view variant = "AiToolCall";
  static constexpr std::array fields = {
      optional<&AiToolCall::tool_use_id>("tool_use_id"),
      required<&AiToolCall::name>("name"),
      required<&AiToolCall::input>("input"),
      defaulted<&AiToolCall::category>("category"),
  };
};

template <>
struct Record<AiToolResult> {
  static constexpr std::string_view kind = "ai.tool_result";
  static constexpr std::string_view variant = "AiToolResult";
  static constexpr std::array fields = {
      optional<&AiToolResult::tool_use_id>("tool_use_id"),
      optional<&AiToolResult::name>("name"),
      required<&AiToolResult::ok>("ok"),
  };
};

template <>
struct Record<AiUsage> {
  static constexpr std::string_view kind = "ai.usage";
  static constexpr std::string_view variant = "AiUsage";
  static constexpr std::array fields = {
      optional<&AiUsage::model>("model"),
      required<&AiUsage::input_tokens>("input_tokens"),
      required<&AiUsage::output_tokens>("output_tokens"),
      required<&AiUsage::cache_read_tokens>("cache_read_tokens"),
  };
};

template <>
struct Record<AiTurnEnd> {
  static constexpr std::string_view kind = "ai.turn_end";
  static constexpr std::string_view variant = "AiTurnEnd";
  static constexpr std::array<Field<AiTurnEnd>, 0> fields{};
};

template <>
struct Record<AiInterrupt> {
  static constexpr std::string_view kind = "ai.interrupt";
  static constexpr std::string_view variant = "AiInterrupt";
  static constexpr std::array<Field<AiInterrupt>, 0> fields{};
};

template <>
struct Record<AiPermissionDecision> {
  static constexpr std::string_view kind = "ai.permission_decision";
  static constexpr std::string_view variant = "AiPermissionDecision";
  static constexpr std::array fields = {
      required<&AiPermissionDecision::tool>("tool"),
      required<&AiPermissionDecision::allowed>("allowed"),
  };
};

template <>
struct Record<AiModeChange> {
  static constexpr std::string_view kind = "ai.mode_change";
  static constexpr std::string_view variant = "AiModeChange";
  static constexpr std::array fields = {
      required<&AiModeChange::mode>("mode"),
      optional<&AiModeChange::previous>("previous"),
  };
};

template <>
struct Record<AiCommand> {
  static constexpr std::string_view kind = "ai.command";
  static constexpr std::string_view variant = "AiCommand";
  static constexpr std::array fields = {
      required<&AiCommand::name>("name"),
      optional<&AiCommand::args>("args"),
  };
};

template <>
struct Record<FsChange> {
  static constexpr std::string_view kind = "fs.change";
  static constexpr std::string_view variant = "FsChange";
  static constexpr std::array fields = {
      required<&FsChange::path>("path"),
      required<&FsChange::op>("op"),
      optional<&FsChange::size>("size"),
      optional<&FsChange::sha256>("sha256"),
  };
};

template <>
struct Record<VcsSnapshot> {
  static constexpr std::string_view kind = "vcs.snapshot";
  static constexpr std::string_view variant = "VcsSnapshot";
  static constexpr std::array fields = {
      required<&VcsSnapshot::commit>("commit"),
      required<&VcsSnapshot::files_changed>("files_changed"),
      required<&VcsSnapshot::insertions>("insertions"),
      required<&VcsSnapshot::deletions>("deletions"),
  };
};

template <>
struct Record<VcsCommit> {
  static constexpr std::string_view kind = "vcs.commit";
  static constexpr std::string_view variant = "VcsCommit";
  static constexpr std::array fields = {
      required<&VcsCommit::commit>("commit"),
      required<&VcsCommit::message>("message"),
  };
};

template <>
struct Record<ShellCommand> {
  static constexpr std::string_view kind = "shell.command";
  static constexpr std::string_view variant = "ShellCommand";
  static constexpr std::array fields = {
      required<&ShellCommand::command>("command"),
      optional<&ShellCommand::cwd>("cwd"),
  };
};

template <>
struct Record<ShellExit> {
  static constexpr std::string_view kind = "shell.exit";
  static constexpr std::string_view variant = "ShellExit";
  static constexpr std::array fields = {
      required<&ShellExit::code>("code"),
      optional<&ShellExit::duration_ms>("duration_ms"),
  };
};

template <>
struct Record<EditorFocus> {
  static constexpr std::string_view kind = "editor.focus";
  static constexpr std::string_view variant = "EditorFocus";
  static constexpr std::array fields = {
      optional<&EditorFocus::path>("path"),
      defaulted<&EditorFocus::diff>("diff"),
  };
};

template <>
struct Record<EditorVisible> {
  static constexpr std::string_view kind = "editor.visible";
  static constexpr std::string_view variant = "EditorVisible";
  static constexpr std::array fields = {
      required<&EditorVisible::path>("path"),
      required<&EditorVisible::ranges>("ranges"),
  };
};

template <>
struct Record<EditorTab> {
  static constexpr std::string_view kind = "editor.tab";
  static constexpr std::string_view variant = "EditorTab";
  static constexpr std::array fields = {
      required<&EditorTab::path>("path"),
      required<&EditorTab::action>("action"),
      defaulted<&EditorTab::diff>("diff"),
      omitted<&EditorTab::original>("original"),
  };
};

template <>
struct Record<EditorSave> {
  static constexpr std::string_view kind = "editor.save";
  static constexpr std::string_view variant = "EditorSave";
  static constexpr std::array fields = {
      required<&EditorSave::path>("path"),
  };
};

template <>
struct Record<EditorFileChange> {
  static constexpr std::string_view kind = "editor.file_change";
  static constexpr std::string_view variant = "EditorFileChange";
  static constexpr std::array fields = {
      required<&EditorFileChange::path>("path"),
      required<&EditorFileChange::ranges>("ranges"),
      omitted<&EditorFileChange::lines>("lines"),
  };
};

template <>
struct Record<EditorWindow> {
  static constexpr std::string_view kind = "editor.window";
  static constexpr std::string_view variant = "EditorWindow";
  static constexpr std::array fields = {
      required<&EditorWindow::focused>("focused"),
  };
};

template <>
struct Record<EditorTerminal> {
  static constexpr std::string_view kind = "editor.terminal";
  static constexpr std::string_view variant = "EditorTerminal";
  static constexpr std::array fields = {
      required<&EditorTerminal::action>("action"),
      optional<&EditorTerminal::name>("name"),
  };
};

template <>
struct Record<EditorTask> {
  static constexpr std::string_view kind = "editor.task";
  static constexpr std::string_view variant = "EditorTask";
  static constexpr std::array fields = {
      required<&EditorTask::name>("name"),
      optional<&EditorTask::source>("source"),
  };
};

template <>
struct Record<EditorDebug> {
  static constexpr std::string_view kind = "editor.debug";
  static constexpr std::string_view variant = "EditorDebug";
  static constexpr std::array fields = {
      required<&EditorDebug::kind>("kind"),
      optional<&EditorDebug::name>("name"),
  };
};

template <>
struct Record<BrowserNavigation> {
  static constexpr std::string_view kind = "browser.navigation";
  static constexpr std::string_view variant = "BrowserNavigation";
  static constexpr std::array fields = {
      required<&BrowserNavigation::url>("url"),
      optional<&BrowserNavigation::tab>("tab"),
  };
};

template <>
struct Record<BrowserTab> {
  static constexpr std::string_view kind = "browser.tab";
  static constexpr std::string_view variant = "BrowserTab";
  static constexpr std::array fields = {
      required<&BrowserTab::tab>("tab"),
      required<&BrowserTab::action>("action"),
  };
};

template <>
struct Record<BrowserCopy> {
  static constexpr std::string_view kind = "browser.copy";
  static constexpr std::string_view variant = "BrowserCopy";
  static constexpr auto fields = clipboard_fields<BrowserCopy>();
};

template <>
struct Record<BrowserPaste> {
  static constexpr std::string_view kind = "browser.paste";
  static constexpr std::string_view variant = "BrowserPaste";
  static constexpr auto fields = clipboard_fields<BrowserPaste>();
};

template <>
struct Record<PreviewOpen> {
  static constexpr std::string_view kind = "preview.open";
  static constexpr std::string_view variant = "PreviewOpen";
  static constexpr auto fields = preview_page_fields<PreviewOpen>();
};

template <>
struct Record<PreviewNavigate> {
  static constexpr std::string_view kind = "preview.navigate";
  static constexpr std::string_view variant = "PreviewNavigate";
  static constexpr auto fields = preview_page_fields<PreviewNavigate>();
};

template <>
struct Record<PreviewClose> {
  static constexpr std::string_view kind = "preview.close";
  static constexpr std::string_view variant = "PreviewClose";
  static constexpr std::array fields = {
      required<&PreviewClose::port>("port"),
  };
};

template <>
struct Record<PreviewPort> {
  static constexpr std::string_view kind = "preview.port";
  static constexpr std::string_view variant = "PreviewPort";
  static constexpr std::array fields = {
      required<&PreviewPort::port>("port"),
      required<&PreviewPort::listening>("listening"),
  };
};

template <>
struct Record<TestRun> {
  static constexpr std::string_view kind = "test.run";
  static constexpr std::string_view variant = "TestRun";
  static constexpr std::array fields = {
      required<&TestRun::command>("command"),
  };
};

template <>
struct Record<TestResult> {
  static constexpr std::string_view kind = "test.result";
  static constexpr std::string_view variant = "TestResult";
  static constexpr std::array fields = {
      optional<&TestResult::passed>("passed"),
      optional<&TestResult::failed>("failed"),
      required<&TestResult::ok>("ok"),
      omitted<&TestResult::failed_names>("failed_names"),
  };
};

template <>
struct Record<CheckRun> {
  static constexpr std::string_view kind = "check.run";
  static constexpr std::string_view variant = "CheckRun";
  static constexpr std::array fields = {
      required<&CheckRun::kind>("kind"),
      required<&CheckRun::command>("command"),
  };
};

template <>
struct Record<CheckResult> {
  static constexpr std::string_view kind = "check.result";
  static constexpr std::string_view variant = "CheckResult";
  static constexpr std::array fields = {
      required<&CheckResult::kind>("kind"),
      required<&CheckResult::ok>("ok"),
  };
};
}  // namespace vq::schema::events
