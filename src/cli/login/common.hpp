// What the login, whoami and logout screens share: the line writer, the labelled rows, the
// client label and the PKCE pair of a browser or device login.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/ui/styled.hpp"
#include "platform/env.hpp"

namespace vq::cli::login {

// The text and a line feed on standard error when `to_stderr`, else standard output.
void print_line(bool to_stderr, const ui::Styled& text);
// A backend text for one line of the screen: control characters, line feed and tab replaced.
std::string one_line(std::string_view text);
// Two blanks, the label dimmed and padded to `width` columns, the value.
ui::Styled row(std::string_view label, const ui::Styled& value, std::size_t width);

// "{machine} (vantorque {version}, {platform})", at most 100 characters.
std::string client_label(const platform::EnvLookup& env = platform::process_env());

// The text as a JSON string, none as null.
nlohmann::json or_null(const std::optional<std::string>& value);

struct Pkce {
  std::string verifier;   // 64 lowercase hexadecimal characters
  std::string challenge;  // URL-safe base64 of its SHA-256, 43 characters
};
Pkce make_pkce();
std::string code_challenge(std::string_view verifier);

}  // namespace vq::cli::login
