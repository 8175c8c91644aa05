#include "cli/ui/ui.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/credential_store.hpp"

namespace vq::cli {

Ui Ui::detect(platform::Terminal& terminal) {
  std::size_t width = 80;
  if (auto cols = terminal.columns(platform::Stream::Out)) {
    width = std::clamp<std::size_t>(*cols, 40, 100);
  }
  bool unicode = false;
  auto ascii = terminal.env("VANTORQUE_ASCII");
  // A value that is not valid UTF-8 counts as unset, like an empty one or "0".
  bool ascii_forced = ascii && !ascii->empty() && *ascii != "0" && utf8::valid(*ascii);
  if (!ascii_forced) {
    for (const char* name : {"WT_SESSION", "TERM_PROGRAM", "ConEmuANSI", "TERM"}) {
      if (terminal.env(name)) unicode = true;
    }
  }
  return make(width, unicode, false, terminal);
}

Ui Ui::make(std::size_t width, bool unicode, bool json, platform::Terminal& terminal) {
  Ui ui;
  ui.width = width;
  ui.unicode = unicode;
  ui.json = json;
  ui.interactive = !json && terminal.is_terminal(platform::Stream::Out) &&
                   terminal.is_terminal(platform::Stream::Err);
  ui.terminal = &terminal;
  return ui;
}

namespace ui {

Styled glyph(const Ui& ui, GlyphKind kind) {
  switch (kind) {
    case GlyphKind::Ok:
      return paint(styles::ok, ui.unicode ? "✓" : "+");
    case GlyphKind::Warn:
      return paint(styles::warning, "!");
    case GlyphKind::Fail:
      return paint(styles::failure, ui.unicode ? "✗" : "x");
    case GlyphKind::Bullet:
      return paint(styles::dim, ui.unicode ? "·" : "-");
    case GlyphKind::Star:
      return paint(styles::accent, ui.unicode ? "•" : "*");
    case GlyphKind::Arrow:
      return paint(styles::dim, ui.unicode ? "→" : "->");
  }
  return {};
}

Styled glyph(const Ui& ui, StepLevel level) {
  switch (level) {
    case StepLevel::Ok:
      return glyph(ui, GlyphKind::Ok);
    case StepLevel::Warn:
      return glyph(ui, GlyphKind::Warn);
    case StepLevel::Fail:
      return glyph(ui, GlyphKind::Fail);
  }
  return {};
}

Styled banner(const Ui& ui, std::string_view text) {
  Styled out;
  if (ui.unicode) out += paint(styles::accent, "▁▃▅▇ ");
  out += paint(styles::accent_heading, "vantorque");
  out += " ";
  out += paint(styles::dim, text);
  return out;
}

Styled wrap(const Ui& ui, const Styled& text, std::size_t start_column, std::size_t indent) {
  const auto& pieces = text.pieces();
  // The output as runs of text, each with the piece it came from; a piece's runs stay one
  // piece, so a styled span that holds blanks keeps its one start and reset.
  std::vector<std::pair<std::size_t, std::string>> runs;
  const auto emit = [&](std::size_t piece, std::string_view s) {
    if (runs.empty() || runs.back().first != piece) runs.emplace_back(piece, std::string());
    runs.back().second.append(s);
  };
  // A word may span pieces; the blank or break before it is in the style of the piece where
  // the blanks before it began.
  std::vector<std::pair<std::size_t, std::string_view>> word;
  std::size_t word_gap = 0, gap = 0;
  bool have_gap = false, first = true;
  std::size_t column = start_column;
  const auto finish_word = [&] {
    if (word.empty()) return;
    std::string shown;
    for (const auto& [piece, part] : word) shown.append(part);
    const std::size_t w = display_width(clean(shown));
    if (first) {
      first = false;
    } else if (column + 1 + w > ui.width) {
      emit(word_gap, "\n" + std::string(indent, ' '));
      column = indent;
    } else {
      emit(word_gap, " ");
      column += 1;
    }
    for (const auto& [piece, part] : word) emit(piece, part);
    column += w;
    word.clear();
  };
  const auto add_to_word = [&](std::size_t piece, std::string_view part) {
    if (word.empty()) {
      word_gap = gap;
      have_gap = false;
    }
    word.emplace_back(piece, part);
  };
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::string_view t = pieces[p].text;
    if (t.empty()) add_to_word(p, t);  // an empty styled piece joins the word it touches
    std::size_t i = 0;
    while (i < t.size()) {
      const std::size_t j = std::min(t.find(' ', i), t.size());
      if (j > i) add_to_word(p, t.substr(i, j - i));
      if (j == t.size()) break;
      finish_word();
      if (!have_gap) {
        gap = p;
        have_gap = true;
      }
      i = j + 1;
    }
  }
  finish_word();
  Styled out;
  for (auto& [piece, part] : runs) out += paint(pieces[piece].style, std::move(part));
  return out;
}

Styled meter_bar(const Ui& ui, double fraction, std::size_t cells, const Style& style) {
  double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  auto filled = static_cast<std::size_t>(std::round(static_cast<double>(cells) * f));
  filled = std::min(filled, cells);
  std::string full, empty;
  for (std::size_t k = 0; k < filled; ++k) full += ui.unicode ? "█" : "#";
  for (std::size_t k = filled; k < cells; ++k) empty += ui.unicode ? "░" : "-";
  Styled out;
  if (!full.empty()) out += paint(style, full);
  if (!empty.empty()) out += paint(styles::dim, empty);
  return out;
}

Styled style_code_spans(const Style& base, std::string_view text) {
  Styled out;
  std::size_t piece = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = text.find('`', i);
    std::string_view part = text.substr(i, j == std::string_view::npos ? j : j - i);
    if (!part.empty()) out += paint(piece % 2 == 0 ? base : styles::code, part);
    if (j == std::string_view::npos) break;
    out += paint(styles::dim, "`");
    i = j + 1;
    ++piece;
  }
  return out;
}

bool confirm(std::string_view question, platform::Terminal& terminal) {
  if (!terminal.is_terminal(platform::Stream::In)) return false;
  Styled prompt = paint(styles::accent_heading, "?") + " " + paint(styles::emphasis, question) +
                  " " + paint(styles::dim, "[y/N]") + " ";
  write_text(platform::Stream::Err, prompt, terminal);
  auto line = terminal.read_line();
  if (!line) return false;
  std::string_view answer = *line;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!answer.empty() && blank(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && blank(answer.back())) answer.remove_suffix(1);
  std::string lower(answer);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "y" || lower == "yes";
}

std::string token_store_label(bool uses_file_store, const session::DataHome& home) {
  if (!uses_file_store) return std::string(platform::credential_store_name());
  return path_lossy(session::paths::config_file(home)) + " (readable only by you)";
}

void print_detail_line(const Ui& ui, const Styled& text) {
  emit_line(ui.json, "    " + paint(styles::dim, text), *ui.terminal);
}

}  // namespace ui
}  // namespace vq::cli
