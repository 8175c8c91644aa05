// How Claude Code names the project directory of a working directory: every character other
// than an ASCII letter or digit becomes one "-".
#pragma once

#include <string>
#include <string_view>

namespace vq::observers::claude_code {

// Appends `text` to `out` with each character that is not an ASCII letter or digit replaced by
// "-": one "-" per character, so a non-ASCII character gives a single "-" whatever its length
// in bytes. Nothing is cut.
void dash_non_alnum(std::string_view text, std::string& out);

}  // namespace vq::observers::claude_code
