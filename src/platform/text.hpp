// Text rules that come from the system's Unicode tables.
#pragma once

#include <string>
#include <string_view>

namespace vq::platform {

// `text` (UTF-8) in lower case, character by character, by the system's Unicode tables, so
// "ÄNN" and "änn" compare equal (invalid UTF-8 becoming U+FFFD); ASCII letters only, the rest
// kept as it is, where the system has no such tables.
std::string lower_case(std::string_view text);

}  // namespace vq::platform
