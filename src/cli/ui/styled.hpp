// Text styles and styled text. Styled text keeps its styles beside its pieces of text, never
// inside them, until it is written out: a style can be laid over text that is already styled,
// and text from outside never carries a control sequence of its own to the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::cli::ui {

// A foreground colour (basic or 256-colour palette) and effects.
struct Style {
  enum class Color : std::uint8_t { None, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };
  Color color = Color::None;
  int palette = -1;  // 0..255 when a palette colour is used instead
  bool bold = false;
  bool dim = false;
  bool underline = false;

  bool plain() const { return color == Color::None && palette < 0 && !bold && !dim && !underline; }
  // The SGR sequence that switches the style on; empty for a plain style.
  std::string start() const;
  // This style laid under `inner`: the inner colour where it has one, the effects of both.
  Style under(const Style& inner) const;
};

inline constexpr std::string_view kReset = "\x1b[0m";

namespace styles {
inline constexpr Style plain{};
inline constexpr Style ok{Style::Color::Green};
inline constexpr Style warning{Style::Color::Yellow};
inline constexpr Style failure{Style::Color::Red, -1, true};
inline constexpr Style dim{Style::Color::None, -1, false, true};
inline constexpr Style accent{Style::Color::None, 216};
inline constexpr Style accent_heading{Style::Color::None, 216, true};
inline constexpr Style emphasis{Style::Color::None, -1, true};
inline constexpr Style code{Style::Color::Cyan};
}  // namespace styles

// Pieces of text, each with its style. Plain text converts to one unstyled piece, so styled
// and plain text join with `+`. Adjacent plain text joins into one piece; every styled piece
// stays apart, since each is written between its own start sequence and the reset.
class Styled {
 public:
  struct Piece {
    Style style;
    std::string text;
  };

  Styled() = default;
  Styled(std::string text);  // NOLINT(google-explicit-constructor): plain text is styled text
  Styled(std::string_view text) : Styled(std::string(text)) {}  // NOLINT
  Styled(const char* text) : Styled(std::string(text)) {}       // NOLINT

  Styled& operator+=(const Styled& more);
  Styled& operator+=(Styled&& more);

  bool empty() const { return pieces_.empty(); }
  const std::vector<Piece>& pieces() const { return pieces_; }

  // The bytes for the terminal: each piece's text cleaned (see `clean`), and a styled piece
  // between its start sequence and the reset when `color` is set.
  std::string render(bool color) const;
  // render(true): what a terminal with colour receives.
  std::string str() const { return render(true); }
  // Terminal columns the text fills as shown.
  std::size_t width() const;

 private:
  friend Styled paint(const Style& style, Styled text);
  void append(Piece piece);

  std::vector<Piece> pieces_;
};

Styled operator+(Styled left, const Styled& right);
Styled operator+(Styled left, Styled&& right);

// The text in the style: the style is laid under the styles the text already has, so a piece
// styled inside it keeps its own style and the outer one resumes after it. A plain style
// leaves the text as it is.
Styled paint(const Style& style, Styled text);

// The text followed by blanks up to `width` columns as shown; unchanged when already as wide.
Styled pad_right(Styled text, std::size_t width);

}  // namespace vq::cli::ui
