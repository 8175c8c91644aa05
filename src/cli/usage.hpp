// The program's own one-page overview of its commands, shown for a bare `vantorque`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/ui/ui.hpp"

namespace vq::cli {

struct CommandRecord;

// One row: two blanks, the command in bold padded to 22 columns, the description, a newline.
ui::Styled usage_row(std::string_view command, std::string_view description);

// The whole text, its rows those of the command records; only the Ui's glyph choice is read
// (for the banner).
ui::Styled usage_text(const Ui& ui, const std::vector<CommandRecord>& records);

}  // namespace vq::cli
