#include "cli/ui/styled.hpp"

#include <utility>

#include "cli/ui/text.hpp"

namespace vq::cli::ui {

std::string Style::start() const {
  std::vector<std::string> codes;
  if (bold) codes.push_back("1");
  if (dim) codes.push_back("2");
  if (underline) codes.push_back("4");
  if (palette >= 0) {
    codes.push_back("38;5;" + std::to_string(palette));
  } else if (color != Color::None) {
    codes.push_back(std::to_string(30 + static_cast<int>(color) - 1));
  }
  if (codes.empty()) return {};
  std::string out = "\x1b[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ';';
    out += codes[i];
  }
  out += 'm';
  return out;
}

Style Style::under(const Style& inner) const {
  Style out = *this;
  if (inner.color != Color::None || inner.palette >= 0) {
    out.color = inner.color;
    out.palette = inner.palette;
  }
  out.bold = bold || inner.bold;
  out.dim = dim || inner.dim;
  out.underline = underline || inner.underline;
  return out;
}

Styled::Styled(std::string text) {
  append({styles::plain, std::move(text)});
}

void Styled::append(Piece piece) {
  if (piece.style.plain()) {
    if (piece.text.empty()) return;
    if (!pieces_.empty() && pieces_.back().style.plain()) {
      pieces_.back().text += piece.text;
      return;
    }
  }
  pieces_.push_back(std::move(piece));
}

Styled& Styled::operator+=(const Styled& more) {
  for (const Piece& p : more.pieces_) append(p);
  return *this;
}

Styled& Styled::operator+=(Styled&& more) {
  for (Piece& p : more.pieces_) append(std::move(p));
  return *this;
}

std::string Styled::render(bool color) const {
  std::string out;
  for (const Piece& p : pieces_) {
    const bool styled = color && !p.style.plain();
    if (styled) out += p.style.start();
    out += clean(p.text);
    if (styled) out += kReset;
  }
  return out;
}

std::size_t Styled::width() const {
  return display_width(render(false));
}

Styled operator+(Styled left, const Styled& right) {
  left += right;
  return left;
}

Styled operator+(Styled left, Styled&& right) {
  left += std::move(right);
  return left;
}

Styled paint(const Style& style, Styled text) {
  if (style.plain()) return text;
  if (text.pieces_.empty()) text.pieces_.push_back({style, {}});
  for (Styled::Piece& p : text.pieces_) p.style = style.under(p.style);
  return text;
}

Styled pad_right(Styled text, std::size_t width) {
  const std::size_t w = text.width();
  if (w < width) text += std::string(width - w, ' ');
  return text;
}

}  // namespace vq::cli::ui
