// The screens of `start` and the receipt of `submit` and `abort`. Each renderer only builds
// styled text; its caller writes it, and writing replaces the control characters of text from
// outside (the consent text, the brief, messages of the recorder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/ui/ui.hpp"
#include "start/tools.hpp"

namespace vq::recorder {
struct ControlResult;
}
namespace vq::session {
struct SessionRecord;
}

namespace vq::cli::start {

// The program's banner, the consent text with its bullets, headings, time-limit line and code
// spans styled, then the task brief (when not blank) behind a bar.
ui::Styled consent_screen(const Ui& ui, std::string_view consent_text,
                          const std::optional<std::string>& brief);

// "Observers" and one line per observer state of the record, in record order.
ui::Styled observers_block(const Ui& ui, const session::SessionRecord& record);

// "Recording.", where to work, the time limit (left out when empty), the commands to go on
// with, and the notes on trusting the workspace in Codex and Cursor.
ui::Styled recording_banner(const Ui& ui, const std::filesystem::path& workspace,
                            std::string_view time_limit, bool codex_note, bool cursor_note,
                            bool browser);

// Appends two blanks, the command padded to 22 columns, a blank and the description dimmed.
void hint_line(ui::Styled& out, std::string_view command, std::string_view description);

// The outcome of a finish: headline, message lines, receipt, what was recorded and the private
// link to the record.
ui::Styled print_receipt(const Ui& ui, const recorder::ControlResult& result);

// "On this computer" with one line per probed tool, and what to do when none is installed;
// empty for no rows.
ui::Styled tool_presence_block(const Ui& ui, const std::vector<vq::start::arm::ToolProbe>& rows);

}  // namespace vq::cli::start
