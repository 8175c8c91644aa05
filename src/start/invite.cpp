#include "start/invite.hpp"

#include <algorithm>
#include <chrono>

#include "base/contexts.hpp"
#include "base/crypto.hpp"
#include "base/exit.hpp"
#include "base/sync/wait.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "pipeline/session_key.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/open_url.hpp"
#include "session/api.hpp"
#include "session/claim_messages.hpp"
#include "session/disclosure.hpp"
#include "session/lib.hpp"
#include "session/record.hpp"
#include "session/resolve.hpp"
#include "start/failure.hpp"
#include "start/tools.hpp"

namespace vq::start {
namespace {

namespace fs = std::filesystem;
using session::SessionRecord;

constexpr auto kPollInterval = std::chrono::seconds(3);
constexpr int kFailuresInARow = 5;

// How much a capture level records, least first.
int fullness(schema::ContentLevel level) {
  switch (level) {
    case schema::ContentLevel::Metadata:
      return 0;
    case schema::ContentLevel::Redacted:
      return 1;
    case schema::ContentLevel::Full:
      return 2;
  }
  return 2;
}

bool is_web_url(std::string_view url) {
  return utf8::starts_with_ascii_nocase(url, "https://") ||
         utf8::starts_with_ascii_nocase(url, "http://");
}

// "%H:%M" in this computer's time zone.
std::string local_clock(time::Instant at) {
  const platform::LocalTime local = platform::local_time(at.secs).value_or(platform::LocalTime{});
  char out[16];
  std::snprintf(out, sizeof out, "%02u:%02u", local.hour, local.minute);
  return out;
}

}  // namespace

std::string open_invite_failed(const Error& error, bool verbose) {
  if (auto advice = session::resolve::claim_error_message(error)) {
    if (verbose) return *advice + "\n(" + error.to_string() + ")";
    return *advice;
  }
  return "Couldn't open your invite: " + error.to_string();
}

Result<AgreedConsent> consent(const session::DataHome& home, const StartArgs& args, Screen& screen,
                              std::string_view api, std::string_view id, std::string_view token) {
  auto landing = session::resolve::open_invite(api, id, token);
  if (!landing.ok()) {
    return Exit::make(exit_code::kError, open_invite_failed(landing.error(), args.verbose));
  }
  if (landing->profile == schema::Profile::Vm) {
    return Exit::make(exit_code::kError, std::string(session::resolve::kStartsInBrowser));
  }
  const std::string base(api);
  session::disclosure::InviteConsent terms;
  terms.profile = landing->profile;
  terms.time_limit_secs = landing->time_limit_secs;
  terms.text = landing->consent.text;
  terms.observers = landing->consent.observers;
  terms.content = landing->consent.content;
  terms.call = landing->consent.call;
  terms.disclosure = landing->consent.disclosure;
  // The backend's words reach the terminal; what is shown is also what is recorded as agreed.
  const std::string text = utf8::replace_controls(session::disclosure::consent_text(terms, base));
  if (!screen.agree(text, landing->brief,
                    arm::probe_agent_tools(home.user_home, terms.observers))) {
    return Exit::make(exit_code::kConsentDeclined, not_started(args.session, false));
  }
  AgreedConsent agreed;
  agreed.observers = std::move(terms.observers);
  agreed.text = text;
  agreed.content = terms.content;
  agreed.time_limit_secs = terms.time_limit_secs;
  agreed.destination = base;
  return agreed;
}

bool within_agreed(const AgreedConsent& agreed, const SessionRecord& record) {
  std::vector<std::string> ids;
  for (const auto& spec : record.manifest.observer) ids.push_back(spec.id);
  std::vector<std::string> shown = agreed.observers;
  std::sort(ids.begin(), ids.end());
  std::sort(shown.begin(), shown.end());
  if (ids != shown) return false;
  if (fullness(record.manifest.capture.content) > fullness(agreed.content)) return false;
  if (agreed.time_limit_secs != 0) {
    auto limit = record.manifest.time_limit_secs();
    // No readable limit, or none at all, records longer than a stated one.
    if (!limit.ok() || *limit == 0 || *limit > agreed.time_limit_secs) return false;
  }
  return !record.offline && record.api == agreed.destination;
}

Result<SessionRecord> claim_invite(const session::DataHome& home, const fs::path& exe,
                                   Screen& screen, std::string_view api,
                                   const std::optional<std::string>& id, std::string_view token,
                                   bool verbose) {
  fs::path used;
  bool staging = false;
  if (id) {
    VQ_TRY(session::paths::check_session_id(*id));
    used = session::paths::session_dir(home, *id);
  } else {
    used = session::paths::sessions_dir(home) /
           path_from_text(".claim-" + session::lib::random_hex(6));
    staging = true;
  }
  VQ_ASSIGN(pipeline::SessionKey key, pipeline::SessionKey::load_or_create(used));
  // An API base from an invite link may carry user-info; messages never show it.
  const std::string base_shown = ctx::url_for_message(api);
  const std::unique_ptr<Progress> progress = screen.begin("Opening your invite");
  auto claimed = session::resolve::claim(api, token, crypto::hex_encode(key.public_key()));
  // The claimed id names a folder, so it must have the session-id form.
  if (claimed.ok()) {
    if (auto checked = session::paths::check_session_id(claimed->response.session); !checked.ok()) {
      claimed = std::move(checked).error().context("bad claim response");
    }
  }
  if (!claimed.ok()) {
    progress->fail(base_shown);
    if (staging) (void)platform::remove_tree(used);
    return Exit::make(exit_code::kError, open_invite_failed(claimed.error(), verbose));
  }
  progress->ok(base_shown);
  schema::ClaimResponse& answer = claimed->response;
  const fs::path target = session::paths::session_dir(home, answer.session);
  if (target != used) {
    // The key made for the claim goes with a claim that cannot be kept.
    const auto dropped = [&](Error error) {
      if (staging) (void)platform::remove_tree(used);
      return error;
    };
    if (platform::kind_at(target)) {
      return dropped(Error("session " + answer.session +
                           " already has a folder on this computer, " + path_lossy(target) + "; `" +
                           session::resolve::start_command(answer.session) + "` resumes it"));
    }
    std::error_code ec;
    fs::create_directories(session::paths::sessions_dir(home), ec);
    if (ec) return dropped(platform::io_error(ec.value()));
    fs::rename(used, target, ec);
    if (ec) {
      return dropped(platform::io_error(ec.value())
                         .context("move " + path_lossy(used) + " to " + path_lossy(target)));
    }
  }
  schema::Manifest manifest = answer.manifest;
  manifest.session = answer.session;
  SessionRecord record = SessionRecord::create(answer.session, std::move(manifest), exe);
  record.offline = false;
  record.api = std::string(api);
  record.credential = answer.credential;
  record.workspace_access = claimed->workspace;
  record.disclosure = answer.disclosure;
  record.live = answer.live;
  const auto refusal = session::resolve::newer_program_needed(record.manifest.min_cli);
  // The invite is spent: keeping the record keeps its credential for the updated program.
  if (refusal) record.error = *refusal;
  VQ_TRY(record.save(session::paths::state_file(home, record.session)));
  if (refusal) return Exit::make(exit_code::kError, *refusal);
  return record;
}

void open_call_link(SessionRecord& record, Screen& screen) {
  if (!record.call_url) {
    if (!record.api || !record.credential || !record.consent) return;
    auto link =
        session::resolve::fetch_call_link(*record.api, record.session, *record.credential,
                                          record.consent->text, record.consent->text_sha256);
    if (!link.ok()) {
      screen.warning("The call's browser link isn't available (" + link.error().to_string() +
                     "); ask the company for the call.");
      return;
    }
    record.call_url = link->url;
  }
  screen.bullet("Your interviewer joins you in the browser for the call and chat:\n    " +
                *record.call_url);
  // Only a web page is handed to the desktop's opener; anything else stays printed.
  if (!platform::process_env()("VANTORQUE_NO_BROWSER") && is_web_url(*record.call_url)) {
    (void)platform::open_url(*record.call_url);
  }
}

bool wait_for_interviewer(const SessionRecord& record, Screen& screen,
                          const wait::SteadyClock& clock) {
  if (!record.api || !record.credential) return false;
  int failures = 0;
  bool shown = false;
  bool expired = false;
  // No deadline here: the backend ends the waiting, when the interviewer starts or the room
  // closes.
  wait::poll_until(clock, wait::TimePoint::max(), wait::Backoff::fixed(kPollInterval), [&] {
    auto polled = session::resolve::wait_lobby(*record.api, record.session, *record.credential);
    if (!polled.ok()) {
      if (++failures < kFailuresInARow) return false;
      screen.warning("Can't reach Vantorque to check for your interviewer (" +
                     polled.error().to_string() + "); starting now.");
      return true;
    }
    expired = polled->state == schema::ServerSessionState::Expired;
    if (polled->state != schema::ServerSessionState::Claimed || !polled->lobby) return true;
    if (!shown) {
      screen.bullet("Waiting for your interviewer to start the interview (closes at " +
                    local_clock(polled->lobby->ends_at) +
                    "). Recording on this machine starts then; talk to them in the browser "
                    "meanwhile.");
      shown = true;
    }
    failures = 0;
    return false;
  });
  return expired;
}

}  // namespace vq::start
