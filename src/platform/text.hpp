// Text rules that come from the system's Unicode tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vq::platform {

// `text` (UTF-8) in lower case, character by character, by the system's Unicode tables, so
// "ÄNN" and "änn" compare equal (invalid UTF-8 becoming U+FFFD); ASCII letters only, the rest
// kept as it is, where the system has no such tables.
std::string lower_case(std::string_view text);

// `text` (UTF-8) in the code page that cmd.exe reads a batch file in (the OEM code page), none
// when a character has no form there; where the system has no such code page, `text` as it is.
std::optional<std::string> batch_file_text(std::string_view text);

}  // namespace vq::platform
