// Text measurement and cleaning for the terminal: display width, escape stripping, and making
// text from outside safe to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::cli::ui {

// One decoded code point: `cp` is U+FFFD for a byte that starts no valid UTF-8 sequence, and
// `len` the bytes it took (1 for such a byte).
struct CodePoint {
  char32_t cp;
  std::size_t len;
  bool valid;
};
CodePoint decode_at(std::string_view text, std::size_t pos);

// The text without escape sequences (CSI, OSC and other string sequences, two-byte escapes)
// and without control characters other than tab, line feed, form feed and carriage return.
std::string strip_escapes(std::string_view text);

// Terminal columns the text fills: styling takes none, East Asian wide characters and emoji
// sequences two, combining marks and other zero-width characters none; CR LF counts one.
std::size_t display_width(std::string_view text);

// Text made safe to show, as every text is on its way out (write_text): invalid UTF-8 and the
// C0 and C1 control characters (DEL included) other than tab and line feed become U+FFFD, so
// it cannot move the cursor, restyle the terminal or send commands to it.
std::string clean(std::string_view text);

}  // namespace vq::cli::ui
