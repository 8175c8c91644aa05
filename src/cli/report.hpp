// The report a failed command leaves on standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/ui/ui.hpp"

namespace vq::cli::ui {

inline constexpr std::string_view kNetworkHint =
    "Check your internet connection; `vantorque doctor` tests the way to the backend.";
inline constexpr std::string_view kPermissionHint =
    "Check that you can write there; `vantorque doctor` checks the state directory.";

// The hint for a message and its causes, or empty: none when the text already names a
// `vantorque ...` command, else the network hint for a transport failure, else the permission
// hint for a refusal. Matching ignores ASCII case.
std::string_view choose_hint(std::string_view message, const std::vector<std::string>& causes);

// The whole report: the failure glyph and the headline (the message's first line, "something
// went wrong" when empty), the message's further lines, one "caused by:" line per cause and at
// most one hint: `hint` when given (a command's own advice), else the one choose_hint finds.
// Every line ends with a line feed. Only ui.unicode is read. The texts stay plain or styled
// pieces, so when written out a message from outside cannot drive the terminal.
Styled report_error(const Ui& ui, std::string_view message, const std::vector<std::string>& causes,
                    std::string_view hint = {});

}  // namespace vq::cli::ui
