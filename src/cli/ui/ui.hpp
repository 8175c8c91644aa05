// The terminal output kit: the terminal settings every printing function takes, text styles
// and glyphs, word wrap, meter bars, code spans and the yes/no question.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/sync/clock.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/styled.hpp"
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
  const wait::SteadyClock* clock = &wait::real_clock();  // what spinners are timed on

  // Width and glyph choice of the terminal behind standard output (json off).
  static Ui detect(platform::Terminal& terminal = platform::real_terminal());
  // Settings as given; `interactive` is worked out from the terminal.
  static Ui make(std::size_t width, bool unicode, bool json,
                 platform::Terminal& terminal = platform::real_terminal());
};

namespace ui {

enum class GlyphKind { Ok, Warn, Fail, Bullet, Star, Arrow };
enum class StepLevel { Ok, Warn, Fail };

// The styled glyph, Unicode or ASCII as the Ui says.
Styled glyph(const Ui& ui, GlyphKind kind);
Styled glyph(const Ui& ui, StepLevel level);
// "▁▃▅▇ vantorque {text}" (the marks only with Unicode), without a newline.
Styled banner(const Ui& ui, std::string_view text);
// The text broken at blanks into lines no wider than ui.width; the first line continues from
// `start_column`, later lines begin with `indent` blanks. Words are never split, and measured
// as they will be shown.
Styled wrap(const Ui& ui, const Styled& text, std::size_t start_column, std::size_t indent);
// `cells` cells, the filled share in `style` and the rest dimmed.
Styled meter_bar(const Ui& ui, double fraction, std::size_t cells, const Style& style);
// Backticked spans in the code style, the backticks dimmed, the rest in `base`.
Styled style_code_spans(const Style& base, std::string_view text);
// Asks "? {question} [y/N] " on standard error; true only for y or yes. No terminal on
// standard input: false at once, nothing printed.
bool confirm(std::string_view question, platform::Terminal& terminal = platform::real_terminal());
// Where a login token is kept: the system keyring, or the configuration file's path with
// " (readable only by you)".
std::string token_store_label(bool uses_file_store, const session::DataHome& home);
// Four blanks and the text dimmed, as a detail under a step.
void print_detail_line(const Ui& ui, const Styled& text);

}  // namespace ui
}  // namespace vq::cli
