// `vantorque login`: the browser login with a loopback callback and PKCE, the device login, or
// a given token; the token is put away and the login recorded in config.toml.
#include <nlohmann/json.hpp>

#include "base/contexts.hpp"
#include "base/sync/wait.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cli/login/common.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/ui.hpp"
#include "org/api.hpp"
#include "org/login_records.hpp"
#include "org/loopback.hpp"
#include "org/token_sources.hpp"
#include "platform/env.hpp"
#include "platform/open_url.hpp"
#include "session/http.hpp"

namespace vq::cli::login {

namespace vorg = ::vq::org;
namespace st = ui::styles;
using nlohmann::json;

namespace {

constexpr std::string_view kDenied = "The login was denied in the browser; nothing was stored.";

Error token_error(const session::http::ApiFailure& failure) {
  if (failure.code == "access_denied") return Error(std::string(kDenied));
  if (failure.code == "expired_token") return Error(std::string(vorg::kLoginExpired));
  return Error("login failed: " + failure.text());
}

bool set_non_empty(const platform::EnvLookup& env, const char* name) {
  auto value = env(name);
  return value && !value->empty();
}

// Only web pages are handed to the desktop's opener.
bool web_url(std::string_view url) {
  return utf8::starts_with_ascii_nocase(url, "https://") ||
         utf8::starts_with_ascii_nocase(url, "http://");
}

struct Attempt {
  const Ui& ui;
  bool json_out;
  std::string api;
  vorg::CliLoginStarted started;
  const wait::SteadyClock& clock;  // what the deadline and the device flow's pace are on
  wait::TimePoint deadline;
  Pkce pkce;
  std::vector<std::string> replaces;

  Ui spinner_ui() const { return Ui::make(ui.width, ui.unicode, json_out); }
  ui::Styled code_line() const {
    return row("Code", ui::paint(st::accent_heading, one_line(started.user_code)), 8);
  }
};

vorg::LoginIdentity identity_of(const vorg::CliToken& token) {
  return vorg::LoginIdentity{token.org.id, token.org.name, token.user.email, token.key_id};
}

Result<vorg::CliToken> device_login(const Attempt& a) {
  print_line(
      a.ui, a.json_out,
      ui::glyph(a.ui, ui::GlyphKind::Arrow) + " On any device, open this page and enter the code:");
  const ui::Style link{ui::Style::Color::Cyan, -1, false, false, true};
  print_line(a.ui, a.json_out,
             row("Page", ui::paint(link, one_line(a.started.verification_uri)), 8));
  print_line(a.ui, a.json_out, a.code_line());
  Spinner spinner = Spinner::start(a.spinner_ui(), "Waiting for approval");
  const vorg::TokenRequest request{std::string(vorg::kDeviceGrant), a.started.device_code,
                                   a.pkce.verifier, std::nullopt, a.replaces};
  // The server sets the pace: each request waits a whole interval first, none goes out past the
  // deadline, and "slow_down" adds 5 s to the interval.
  const wait::SteadyClock& clock = a.clock;
  std::chrono::seconds interval{std::max<std::uint64_t>(a.started.interval, 1)};
  while (true) {
    clock.sleep_for(interval);
    if (clock.now() > a.deadline) {
      std::move(spinner).fail("expired");
      return Exit::make(exit_code::kError, std::string(vorg::kLoginExpired));
    }
    auto answer = vorg::request_token(a.api, request);
    if (!answer.ok()) {
      std::move(spinner).clear();
      return std::move(answer).error();
    }
    if (auto* token = std::get_if<vorg::CliToken>(&*answer)) {
      std::move(spinner).ok("approved");
      return std::move(*token);
    }
    const auto& failure = std::get<session::http::ApiFailure>(*answer);
    if (failure.code == "authorization_pending") continue;
    if (failure.code == "slow_down") {
      interval += std::chrono::seconds(5);
      continue;
    }
    std::move(spinner).fail();
    return token_error(failure);
  }
}

Result<vorg::CliToken> browser_login(const Attempt& a, vorg::Loopback& loopback,
                                     const platform::EnvLookup& env) {
  const std::string& page = a.started.verification_uri_complete;
  bool opened = false;
  if (!env("VANTORQUE_NO_BROWSER") && web_url(page)) opened = platform::open_url(page).ok();
  const ui::Styled arrow = ui::glyph(a.ui, ui::GlyphKind::Arrow);
  print_line(a.ui, a.json_out,
             arrow + (opened ? " Opened your browser to approve this login."
                             : " Open this page to approve this login:"));
  const ui::Style link{ui::Style::Color::Cyan, -1, false, false, true};
  print_line(a.ui, a.json_out, row("Page", ui::paint(link, one_line(page)), 8));
  print_line(a.ui, a.json_out, a.code_line());
  print_line(a.ui, a.json_out,
             "  " + ui::paint(st::dim,
                              "Check that the page shows the same code. Browser on "
                              "another device? Press Ctrl-C and run `vantorque "
                              "login --device`."));
  Spinner spinner = Spinner::start(a.spinner_ui(), "Waiting for you to approve in the browser");
  // Any process on this machine can reach the port, so what comes there ends the login only once
  // the backend confirms it: a code by exchanging it, a denial by the backend's own answer for
  // this login's device code. A code it refuses, or a denial it does not confirm, came from
  // someone else, and the login goes on waiting for its own callback.
  std::optional<Result<vorg::Answer<vorg::CliToken>>> answer;
  const auto confirm = [&](const vorg::LoopbackOutcome& got) {
    const bool code = got.kind == vorg::LoopbackOutcome::Kind::Code;
    const vorg::TokenRequest request{
        std::string(code ? vorg::kAuthorizationCodeGrant : vorg::kDeviceGrant),
        a.started.device_code, a.pkce.verifier,
        code ? std::optional<std::string>(got.code) : std::nullopt, a.replaces};
    auto said = vorg::request_token(a.api, request);
    const auto* failure = said.ok() ? std::get_if<session::http::ApiFailure>(&*said) : nullptr;
    if (failure && failure->code != "access_denied" && failure->code != "expired_token") {
      return false;
    }
    answer.emplace(std::move(said));
    return true;
  };
  auto outcome = vorg::wait_for_callback(loopback.listener, a.deadline, confirm, a.clock);
  loopback.listener.close();
  if (!outcome.ok()) {
    std::move(spinner).fail();
    return std::move(outcome).error();
  }
  if (!answer->ok()) {
    std::move(spinner).fail();
    return std::move(*answer).error();
  }
  if (auto* failure = std::get_if<session::http::ApiFailure>(&**answer)) {
    if (failure->code != "access_denied") {
      std::move(spinner).fail();
      return token_error(*failure);
    }
    std::move(spinner).fail("denied");
    return Exit::make(exit_code::kError, std::string(kDenied));
  }
  std::move(spinner).ok("approved");
  return std::get<vorg::CliToken>(std::move(**answer));
}

void print_result(const Ui& ui, const session::DataHome& home, const std::string& api,
                  bool at_default, const vorg::StoredLogin& stored, bool json_out) {
  const session::LoginInfo& r = stored.record;
  const std::string shown = ctx::url_for_message(api);
  if (json_out) {
    cmds::print_json(json{{"api", shown},
                          {"email", or_null(r.email)},
                          {"key_id", or_null(r.key_id)},
                          {"org", json{{"id", or_null(r.org_id)}, {"name", or_null(r.org_name)}}},
                          {"replaced_key", or_null(stored.replaced_key)},
                          {"storage", stored.storage}},
                     *ui.terminal);
    return;
  }
  ui::Styled message = "Logged in.";
  if (r.org_name && !r.email) {
    message = "Logged in to " + ui::paint(st::emphasis, one_line(*r.org_name)) + ".";
  } else if (r.org_name) {
    message = "Logged in to " + ui::paint(st::emphasis, one_line(*r.org_name)) + " as " +
              ui::paint(st::emphasis, one_line(*r.email)) + ".";
  }
  print_line(ui, false, "");
  print_line(ui, false, ui::glyph(ui, ui::GlyphKind::Ok) + " " + message);
  print_line(ui, false, row("Token", ui::token_store_label(stored.storage == "file", home), 8));
  print_line(ui, false, row("API", shown, 8));
  if (stored.storage == "file") {
    print_line(ui, false,
               "  " + ui::paint(st::dim,
                                "No system keychain was available, so the "
                                "token is in the config file."));
  }
  print_line(ui, false, "");
  const std::string whoami = at_default ? "vantorque whoami" : "vantorque whoami --api " + shown;
  print_line(ui, false,
             "  " + ui::paint(st::code, whoami) + " " +
                 ui::paint(st::dim, "shows the key; `vantorque logout` revokes it."));
  if (!at_default) {
    print_line(ui, false,
               "  " + ui::paint(st::dim, shown + " isn't your default API: pass --api " + shown +
                                             " (or set VANTORQUE_API) to use this login."));
  }
}

}  // namespace

Result<int> login(const LoginOptions& options, const LoginArgs& args) {
  const session::DataHome& home = options.home;
  const Ui& ui = options.ui;
  const platform::EnvLookup& env = platform::process_env();
  const bool json_out = args.json;
  VQ_ASSIGN(session::UserConfig config,
            session::UserConfig::load(session::paths::config_file(home)));
  const std::string api = session::config::api_base(config, nonempty(args.api));
  const bool at_default = api == session::config::api_base(config, std::nullopt);

  std::optional<std::string> given;
  if (args.token) {
    given = *args.token;
  } else if (auto value = env("VANTORQUE_ORG_TOKEN");
             value && utf8::valid(*value) && !utf8::trim(*value).empty()) {
    given = *value;
  }

  vorg::LoginIdentity identity;
  std::string token;
  if (given) {
    token = std::string(utf8::trim(*given));
    if (token.empty()) return UsageError::make("--token needs a token");
    // Stored, it would go into every later request's header, which refuses it.
    if (!session::http::header_value_ok(token)) {
      return UsageError::make(
          "the token holds a line break or another control character; pass it on one line");
    }
    if (vorg::is_org_api_key(token)) {
      VQ_ASSIGN(auto answer, vorg::fetch_whoami(api, token));
      if (auto* failure = std::get_if<session::http::ApiFailure>(&answer)) {
        return Error("that token doesn't work at " + ctx::url_for_message(api) + ": " +
                     failure->text());
      }
      const auto& whoami = std::get<vorg::Whoami>(answer);
      identity.org_id = whoami.org;
      identity.key_id = whoami.key.id;
    }
  } else {
    if (!json_out) {
      print_line(ui, false, ui::banner(ui, kVersion));
      print_line(ui, false, "");
    }
    const bool device =
        args.device || set_non_empty(env, "SSH_CONNECTION") || set_non_empty(env, "SSH_TTY");
    const std::vector<std::string> replaces = vorg::replaced_key_ids(config, api);
    const Pkce pkce = make_pkce();
    std::optional<vorg::Loopback> loopback;
    if (!device) {
      auto opened = vorg::open_loopback();
      if (!opened.ok()) {
        return std::move(opened).error().context("listen on 127.0.0.1 for the browser");
      }
      loopback = std::move(opened).value();
    }
    const vorg::LoginStartRequest start{client_label(env), pkce.challenge,
                                        loopback ? loopback->port : std::nullopt};
    VQ_ASSIGN(auto started, vorg::start_login(api, start));
    if (auto* failure = std::get_if<session::http::ApiFailure>(&started)) {
      return Error("could not start a login at " + ctx::url_for_message(api) + ": " +
                   failure->text());
    }
    auto& login = std::get<vorg::CliLoginStarted>(started);
    // A lifetime beyond a year is taken as a year, so the deadline cannot overflow the clock.
    const auto lifetime =
        std::chrono::seconds(std::min<std::uint64_t>(login.expires_in, 365ull * 86400));
    const wait::SteadyClock& clock = wait::real_clock();
    const Attempt attempt{ui,   json_out, api, std::move(login), clock, clock.after(lifetime),
                          pkce, replaces};
    auto got = device ? device_login(attempt) : browser_login(attempt, *loopback, env);
    if (!got.ok()) return std::move(got).error();
    identity = identity_of(*got);
    token = std::move(got->token);
  }
  VQ_ASSIGN(vorg::StoredLogin stored,
            vorg::store_login_record(home, config, api, identity, token, &options.store));
  print_result(ui, home, api, at_default, stored, json_out);
  return 0;
}

Result<int> run_login(const session::DataHome& home, const LoginArgs& args) {
  return login(login_options(home), args);
}

}  // namespace vq::cli::login
