// The colour-aware standard output and standard error: where text leaves the program. Styles
// are written as escape sequences only where colour is allowed, and no text ever brings a
// control sequence of its own.
#pragma once

#include <optional>
#include <string_view>

#include "cli/ui/styled.hpp"
#include "platform/terminal.hpp"

namespace vq::cli::ui {

enum class ColorChoice { Auto, Always, Never };

// The process-wide choice, set once by the dispatcher from --color (auto by default).
void set_color_choice(ColorChoice choice);
ColorChoice color_choice();
// "auto", "always" or "never"; none for anything else.
std::optional<ColorChoice> parse_color_choice(std::string_view word);

// Whether styling written to the stream reaches its reader. Under auto: a non-empty NO_COLOR
// turns it off; else CLICOLOR_FORCE set to a non-empty value other than "0" turns it on; else
// it is on for a terminal whose TERM is not "dumb".
bool color_enabled(const platform::Terminal& terminal, platform::Stream stream);

// Writes the text as it is meant to be seen: each piece cleaned of control characters (see
// `clean`; plain text keeps no escape sequence either), its styles only when colour is on. A
// reader that went away is ignored; any other write failure ends the program with "failed
// printing to stdout: {}" (or stderr).
void write_text(platform::Stream stream, const Styled& text,
                platform::Terminal& terminal = platform::real_terminal());

// write_text of the text and a line feed, to standard error when `to_stderr` is set.
void emit_line(bool to_stderr, const Styled& text,
               platform::Terminal& terminal = platform::real_terminal());

}  // namespace vq::cli::ui
