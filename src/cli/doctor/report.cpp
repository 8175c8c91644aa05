#include "cli/doctor/report.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"

namespace vq::cli::doctor {
namespace {

constexpr std::size_t kNameWidth = 18;
constexpr std::size_t kDetailColumn = 22;

ui::GlyphKind glyph_of(DoctorLevel level) {
  switch (level) {
    case DoctorLevel::Ok:
      return ui::GlyphKind::Ok;
    case DoctorLevel::Warn:
      return ui::GlyphKind::Warn;
    case DoctorLevel::Fail:
      return ui::GlyphKind::Fail;
    case DoctorLevel::Info:
      return ui::GlyphKind::Bullet;
  }
  return ui::GlyphKind::Bullet;
}

const ui::Style& detail_style(DoctorLevel level) {
  return level == DoctorLevel::Warn || level == DoctorLevel::Fail ? ui::styles::emphasis
                                                                  : ui::styles::dim;
}

// "1 problem", "2 problems".
std::string counted(std::size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

}  // namespace

ui::Styled print_report(const Ui& ui, std::span<const DoctorCheck> checks) {
  ui::Styled out = ui::banner(ui, kVersion) + "\n";

  std::vector<std::string_view> groups;
  for (const DoctorCheck& check : checks) {
    if (std::find(groups.begin(), groups.end(), check.group) == groups.end())
      groups.push_back(check.group);
  }
  const ui::Styled arrow = ui::glyph(ui, ui::GlyphKind::Arrow);
  const std::size_t fix_column = kDetailColumn + 1 + (ui.unicode ? 1 : 2);
  for (std::string_view group : groups) {
    out += "\n  " + ui::paint(ui::styles::accent_heading, std::string(group)) + "\n";
    for (const DoctorCheck& check : checks) {
      if (check.group != group) continue;
      out += "  " + ui::glyph(ui, glyph_of(check.level)) + " " +
             ui::pad_right(check.name, kNameWidth) +
             ui::paint(detail_style(check.level),
                       ui::wrap(ui, check.detail, kDetailColumn, kDetailColumn)) +
             "\n";
      if (check.fix) {
        const std::string wrapped = ui::wrap(ui, *check.fix, fix_column, fix_column).render(false);
        out += std::string(22, ' ') + arrow + " " +
               ui::style_code_spans(ui::styles::plain, wrapped) + "\n";
      }
    }
  }
  out += "\n";

  std::size_t problems = 0, warnings = 0;
  for (const DoctorCheck& check : checks) {
    if (check.level == DoctorLevel::Fail) ++problems;
    if (check.level == DoctorLevel::Warn) ++warnings;
  }
  if (problems > 0) {
    out += ui::glyph(ui, ui::GlyphKind::Fail) + " " +
           ui::paint(ui::styles::failure,
                     counted(problems, "problem") + " to fix before a session can record.");
  } else if (warnings > 0) {
    out += ui::glyph(ui, ui::GlyphKind::Warn) + " " +
           ui::paint(ui::styles::emphasis,
                     "Ready, with " + counted(warnings, "warning") + " worth a look.");
  } else {
    constexpr ui::Style kBoldGreen{ui::Style::Color::Green, -1, true};
    out += ui::glyph(ui, ui::GlyphKind::Ok) + " " +
           ui::paint(kBoldGreen, "All good: ready to record.");
  }
  return out + "\n";
}

}  // namespace vq::cli::doctor
