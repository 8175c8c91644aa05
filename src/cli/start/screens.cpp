#include "cli/start/screens.hpp"

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "cli/cmds/observer_line.hpp"
#include "recorder/control/control.hpp"
#include "session/record.hpp"

namespace vq::cli::start {
namespace {

namespace st = ui::styles;
using ui::paint;
using ui::Styled;

constexpr ui::Style kBoldGreen{ui::Style::Color::Green, -1, true};
constexpr ui::Style kLink{ui::Style::Color::Cyan, -1, false, false, true};

Styled consent_line(const Ui& ui, std::string_view line) {
  if (line.empty()) return {};
  if (line.starts_with("  - ")) {
    std::string_view item = line.substr(4);
    Styled styled;
    const std::size_t colon = item.find(": ");
    if (colon != std::string_view::npos && colon + 2 < item.size()) {
      styled = ui::style_code_spans(st::emphasis, item.substr(0, colon)) + ": " +
               ui::style_code_spans(st::plain, item.substr(colon + 2));
    } else {
      if (item.ends_with(": ")) item.remove_suffix(2);
      styled = ui::style_code_spans(st::emphasis, item);
    }
    return "   " + ui::glyph(ui, ui::GlyphKind::Star) + " " + ui::wrap(ui, styled, 5, 5);
  }
  if (line.ends_with(':') && !line.starts_with(' ')) return "  " + paint(st::accent_heading, line);
  if (line.size() > 11 && line.starts_with("Time limit: ")) {
    return "  " + paint(st::dim, "Time limit:") + " " + paint(st::emphasis, line.substr(12));
  }
  if (line.size() > 21 && line.starts_with("Run `vantorque status`")) {
    return "  " + paint(st::dim, ui::wrap(ui, line, 2, 2));
  }
  return "  " + ui::wrap(ui, ui::style_code_spans(st::plain, line), 2, 2);
}

// The text with `prefix` after each of its line feeds.
Styled prefix_lines(const Styled& text, const Styled& prefix) {
  Styled out;
  for (const Styled::Piece& piece : text.pieces()) {
    std::string_view rest = piece.text;
    for (std::size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      out += paint(piece.style, rest.substr(0, nl + 1)) + prefix;
      rest.remove_prefix(nl + 1);
    }
    if (!rest.empty()) out += paint(piece.style, rest);
  }
  return out;
}

}  // namespace

Styled consent_screen(const Ui& ui, std::string_view consent_text,
                      const std::optional<std::string>& brief) {
  Styled out = "\n" + ui::banner(ui, kVersion) + "\n\n";
  for (std::string_view line : utf8::split_lines(consent_text)) {
    out += consent_line(ui, line) + "\n";
  }
  if (brief) {
    const std::string_view trimmed = utf8::trim(*brief);
    if (!trimmed.empty()) {
      const Styled bar = paint(st::accent, ui.unicode ? "│" : "|");
      out += "\n  " + paint(st::accent_heading, "Task brief") + "\n";
      for (std::string_view line : utf8::split_lines(trimmed)) {
        out += "  " + bar + " " + prefix_lines(ui::wrap(ui, line, 4, 0), "  " + bar + " ") + "\n";
      }
    }
  }
  return out;
}

Styled observers_block(const Ui& ui, const session::SessionRecord& record) {
  Styled out = "\n  " + paint(st::accent_heading, "Observers") + "\n";
  for (const auto& state : record.observers) {
    out += cmds::observer_status_line(ui, state, std::nullopt, state.detail) + "\n";
  }
  return out;
}

void hint_line(Styled& out, std::string_view command, std::string_view description) {
  out +=
      "  " + ui::pad_right(paint(st::code, command), 22) + " " + paint(st::dim, description) + "\n";
}

Styled recording_banner(const Ui& ui, const std::filesystem::path& workspace,
                        std::string_view time_limit, bool codex_note, bool cursor_note,
                        bool browser) {
  Styled out =
      "\n" + paint(st::ok, ui.unicode ? "●" : "*") + " " + paint(kBoldGreen, "Recording.") + "\n";
  out += "  " + ui::pad_right(paint(st::dim, "Work in"), 12) +
         paint(st::emphasis, path_lossy(workspace)) + "\n";
  if (!time_limit.empty()) {
    out += "  " + ui::pad_right(paint(st::dim, "Time limit"), 12) + time_limit + "\n";
  }
  out += "\n";
  hint_line(out, "vantorque status", "time left and what is captured");
  hint_line(out, "vantorque inspect", "every event, as it is recorded");
  if (browser) hint_line(out, "vantorque browser", "the recorded browser window");
  hint_line(out, "vantorque submit", "when you are done");
  if (codex_note) {
    const std::string hooks = path_lossy(workspace / ".codex" / "hooks.json");
    out += "\n  " + ui::glyph(ui, ui::GlyphKind::Warn) + " " +
           ui::wrap(ui,
                    "Codex: when Codex asks whether to trust " + hooks +
                        ", accept it so tool calls are recorded live.",
                    4, 4) +
           "\n";
  }
  if (cursor_note) {
    out += "\n  " + ui::glyph(ui, ui::GlyphKind::Warn) + " " +
           ui::wrap(ui,
                    "Cursor: open the workspace folder itself in Cursor and trust it when asked; "
                    "Cursor runs the recording hooks only in a trusted workspace.",
                    4, 4) +
           "\n";
  }
  return out;
}

Styled print_receipt(const Ui& ui, const recorder::ControlResult& result) {
  constexpr std::string_view kRecordPrefix = "Your record and scorecard: ";
  const std::vector<std::string_view> lines = utf8::split_lines(result.message);
  const std::string_view headline = lines.empty() ? std::string_view() : lines.front();
  std::vector<std::string_view> kept;
  std::optional<std::string_view> link;
  bool all_done = result.ok;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() >= 27 && lines[i].starts_with(kRecordPrefix)) {
      link = lines[i].substr(kRecordPrefix.size());
      continue;
    }
    if (lines[i].starts_with("Warnings:") || lines[i].starts_with("Cleanup problems:")) {
      all_done = false;
    }
    kept.push_back(lines[i]);
  }
  Styled out = "\n" + ui::glyph(ui, result.ok ? ui::GlyphKind::Ok : ui::GlyphKind::Fail) + " " +
               ui::style_code_spans(st::emphasis, headline) + "\n";
  for (std::string_view line : kept) {
    out += "  " + ui::wrap(ui, ui::style_code_spans(st::plain, line), 2, 2) + "\n";
  }
  if (all_done && headline.size() > 10 && headline.ends_with(" submitted.")) {
    out += "  " +
           paint(st::dim,
                 "Every hook and setting Vantorque added is removed. Thanks, you are all done.") +
           "\n";
  }
  if (result.receipt) out += "\n  Receipt: " + paint(st::emphasis, *result.receipt) + "\n";
  if (result.data.is_object() && result.data.contains("summary")) {
    const json::Value& summary = result.data["summary"];
    std::uint64_t prompts = 0;
    std::size_t files = 0;
    if (summary.is_object()) {
      if (auto it = summary.find("prompts"); it != summary.end() && it->is_number_unsigned()) {
        prompts = it->get<std::uint64_t>();
      }
      if (auto it = summary.find("files_touched"); it != summary.end() && it->is_array()) {
        files = it->size();
      }
    }
    out += "  " +
           paint(st::dim, "Recorded " + std::to_string(prompts) + " prompts and changes to " +
                              std::to_string(files) + " files.") +
           "\n";
  }
  if (link) {
    out += "\n  " + std::string(kRecordPrefix) + paint(kLink, *link) + "\n";
    out += "  " + paint(st::dim, "Keep this link private: it opens your record.") + "\n";
  }
  return out;
}

Styled tool_presence_block(const Ui& ui, const std::vector<vq::start::arm::ToolProbe>& rows) {
  if (rows.empty()) return {};
  bool any_installed = false;
  for (const auto& row : rows) any_installed = any_installed || row.installed;
  Styled out = "  " + paint(st::accent_heading, "On this computer") + "\n";
  for (const auto& row : rows) {
    if (row.installed) {
      out += "   " + ui::glyph(ui, ui::GlyphKind::Ok) + " " +
             paint(st::emphasis, row.display_name) + " is installed";
      if (row.version) out += " " + paint(st::dim, *row.version);
    } else {
      out += "   " +
             (any_installed ? ui::glyph(ui, ui::GlyphKind::Bullet)
                            : ui::glyph(ui, ui::GlyphKind::Warn)) +
             " " + paint(st::emphasis, row.display_name) + " isn't installed " +
             paint(st::dim, "(no `" + row.command + "` on PATH)");
    }
    out += "\n";
  }
  if (!any_installed) {
    std::string names;
    for (const auto& row : rows) names += (names.empty() ? "" : " or ") + row.display_name;
    out += "   " + ui::glyph(ui, ui::GlyphKind::Arrow) + " " +
           ui::wrap(ui,
                    "You do this task with " + names +
                        ". Install it and sign in first: say no here, then run the same command "
                        "again. Your clock hasn't started.",
                    5, 5) +
           "\n";
  }
  return out;
}

}  // namespace vq::cli::start
