#include "cli/login/common.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "cli/ui/streams.hpp"
#include "org/creds.hpp"
#include "session/lib.hpp"

namespace vq::cli::login {

LoginOptions login_options(const session::DataHome& home) {
  return LoginOptions{home, Ui::detect(), ::vq::org::creds::store()};
}

void print_line(const Ui& ui, bool to_stderr, const ui::Styled& text) {
  ui::emit_line(to_stderr, text, *ui.terminal);
}

std::string one_line(std::string_view text) {
  return utf8::replace_controls_one_line(text);
}

ui::Styled row(std::string_view label, const ui::Styled& value, std::size_t width) {
  return "  " + ui::paint(ui::styles::dim, ui::pad_right(std::string(label), width)) + value;
}

std::string client_label(const platform::EnvLookup& env) {
  std::string machine = "this computer";
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto value = env(name); value && utf8::valid(*value)) {
      machine = *value;
      break;
    }
  }
  const std::string suffix =
      " (vantorque " + std::string(kVersion) + ", " + session::lib::platform() + ")";
  const std::size_t suffix_len = utf8::count_scalars(suffix);
  const std::size_t room = std::max<std::size_t>(1, suffix_len < 100 ? 100 - suffix_len : 0);
  const std::string label = std::string(utf8::first_scalars(machine, room)) + suffix;
  return std::string(utf8::first_scalars(label, 100));
}

nlohmann::json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

std::string code_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(verifier);
  return crypto::base64url_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

Pkce make_pkce() {
  std::string verifier = session::lib::random_hex(32);
  std::string challenge = code_challenge(verifier);
  return Pkce{std::move(verifier), std::move(challenge)};
}

}  // namespace vq::cli::login
