// The terminal output kit: the terminal settings every printing function takes, text styles
// and glyphs, word wrap, meter bars, code spans and the yes/no question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/ui/streams.hpp"
#include "cli/ui/text.hpp"
#include "platform/terminal.hpp"
#include "session/paths.hpp"

namespace vq::cli {

// Terminal settings, built once per command and passed by reference.
struct Ui {
  std::size_t width = 80;    // columns for wrapping: 40..100, 80 without a terminal
  bool unicode = false;      // Unicode glyphs; otherwise the ASCII fall-backs
  bool json = false;         // --json: the kit's human lines go to standard error
  bool interactive = false;  // animated spinners: not json, stdout and stderr terminals
  platform::Terminal* terminal = &platform::real_terminal();

  // Width and glyph choice of the terminal behind standard output (json off).
  static Ui detect(platform::Terminal& terminal = platform::real_terminal());
  // Settings as given; `interactive` is worked out from the terminal.
  static Ui make(std::size_t width, bool unicode, bool json,
                 platform::Terminal& terminal = platform::real_terminal());
};

namespace ui {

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

enum class GlyphKind { Ok, Warn, Fail, Bullet, Star, Arrow };
enum class StepLevel { Ok, Warn, Fail };

// The text between the style's start sequence and the reset; control characters in the text
// are replaced (text from outside cannot restyle the terminal). Plain style: the cleaned text.
std::string paint(const Style& style, std::string_view text);
// The styled glyph, Unicode or ASCII as the Ui says.
std::string glyph(const Ui& ui, GlyphKind kind);
std::string glyph(const Ui& ui, StepLevel level);
// "▁▃▅▇ vantorque {text}" (the marks only with Unicode), without a newline.
std::string banner(const Ui& ui, std::string_view text);
// The text broken at blanks into lines no wider than ui.width; the first line continues from
// `start_column`, later lines begin with `indent` blanks. Words are never split.
std::string wrap(const Ui& ui, std::string_view text, std::size_t start_column, std::size_t indent);
// `cells` cells, the filled share in `style` and the rest dimmed.
std::string meter_bar(const Ui& ui, double fraction, std::size_t cells, const Style& style);
// Backticked spans in the code style, the backticks dimmed, the rest in `base`.
std::string style_code_spans(const Style& base, std::string_view text);
// Asks "? {question} [y/N] " on standard error; true only for y or yes. No terminal on
// standard input: false at once, nothing printed.
bool confirm(std::string_view question, platform::Terminal& terminal = platform::real_terminal());
// Where a login token is kept: the system keyring, or the configuration file's path with
// " (readable only by you)".
std::string token_store_label(bool uses_file_store, const session::DataHome& home);
// Four blanks and the text dimmed, as a detail under a step.
void print_detail_line(const Ui& ui, std::string_view text);

}  // namespace ui
}  // namespace vq::cli
