// What the login, whoami and logout commands share: what they work with, the line writer, the
// labelled rows, the client label and the PKCE pair of a browser or device login.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/options.hpp"
#include "cli/ui/styled.hpp"
#include "cli/ui/ui.hpp"
#include "platform/credential_store.hpp"
#include "platform/env.hpp"
#include "session/paths.hpp"

namespace vq::cli::login {

// What a login command works with besides the backend, handed in so tests can give fakes: the
// data home, the terminal settings its lines are written with, and the credential store its keys
// go to and come from. Each command's own options come beside it.
struct LoginOptions {
  const session::DataHome& home;
  Ui ui;
  platform::CredentialStore& store;
};

// The options of the program itself: the detected terminal and the process's credential store.
LoginOptions login_options(const session::DataHome& home);

Result<int> login(const LoginOptions& options, const LoginArgs& args);
Result<int> whoami(const LoginOptions& options, const WhoamiArgs& args);
Result<int> logout(const LoginOptions& options, const LogoutArgs& args);

// The text and a line feed on the Ui's standard error when `to_stderr`, else its standard
// output.
void print_line(const Ui& ui, bool to_stderr, const ui::Styled& text);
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
