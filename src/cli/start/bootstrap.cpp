#include "cli/start/bootstrap.hpp"

#include <algorithm>
#include <chrono>

#include "base/crypto.hpp"
#include "base/sync/wait.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/commands.hpp"
#include "cli/start/run.hpp"
#include "cli/ui/streams.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/session_key.hpp"
#include "platform/files.hpp"
#include "recorder/intake/intake.hpp"
#include "session/api.hpp"
#include "session/claim_messages.hpp"
#include "session/config.hpp"
#include "session/http.hpp"
#include "session/lib.hpp"
#include "session/record.hpp"

namespace vq::cli::start {
namespace {

namespace fs = std::filesystem;
constexpr auto kFirstDelay = std::chrono::milliseconds(500);
constexpr auto kLongestDelay = std::chrono::seconds(10);
constexpr auto kTokenPoll = std::chrono::milliseconds(500);
// A deadline this far off is no deadline; it keeps the clock arithmetic in range.
constexpr std::uint64_t kLongestTimeout = 10ull * 365 * 24 * 3600;

std::optional<std::string> nonblank(std::optional<std::string> value) {
  if (!value || !utf8::valid(*value)) return std::nullopt;
  std::string trimmed(utf8::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> file_nonblank(const fs::path& path) {
  auto bytes = platform::read_file(path, platform::kMaxValueFileBytes);
  if (!bytes.ok()) return std::nullopt;
  return nonblank(std::move(*bytes));
}

void note(const ui::Styled& line) {
  ui::write_text(platform::Stream::Err, line + "\n");
}

bool retryable(std::uint16_t status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

struct Adopted {
  std::string session;
  std::uint64_t stored_through = 0;
};

enum class Outcome { kAdopted, kNotClaimed };

Result<Outcome> reattach(const session::DataHome& home, const std::optional<std::string>& api,
                         const std::string& url, const std::optional<std::string>& vm_session,
                         wait::TimePoint deadline, const wait::SteadyClock& clock,
                         Adopted& adopted) {
  const bool staging = !vm_session;
  const fs::path key_dir = vm_session
                               ? session::paths::session_dir(home, *vm_session)
                               : session::paths::sessions_dir(home) /
                                     path_from_text(".reattach-" + session::lib::random_hex(6));
  // What the key makes here must go again when the session turns out not to be claimed: the
  // claim then moves a folder of its own onto the session folder, which has to be free.
  std::error_code exists_ec;
  const bool dir_existed = fs::exists(key_dir, exists_ec);
  const bool key_existed = fs::exists(key_dir / pipeline::SessionKey::kFileName, exists_ec);
  VQ_ASSIGN(pipeline::SessionKey key, pipeline::SessionKey::load_or_create(key_dir));
  const std::string public_key = crypto::hex_encode(key.public_key());

  wait::Backoff backoff = wait::Backoff::doubling(kFirstDelay, kLongestDelay);
  std::optional<schema::ReattachResponse> answer;
  while (!answer) {
    auto tried = session::resolve::reattach(url, public_key);
    if (tried.ok()) {
      answer = std::move(*tried);
      break;
    }
    const Error& error = tried.error();
    const auto* failure = error.find<session::http::ApiFailure>();
    if (failure != nullptr && failure->code == "session_closed") {
      return Error("this session has ended; nothing to record: " + error.to_string());
    }
    if (failure != nullptr && failure->code == "not_claimed") {
      note("Session not claimed yet; claiming it with the boot token.");
      std::error_code ec;
      if (staging || !dir_existed) {
        (void)platform::remove_tree(key_dir);
      } else if (!key_existed) {
        fs::remove(key_dir / pipeline::SessionKey::kFileName, ec);
      }
      return Outcome::kNotClaimed;
    }
    if (failure != nullptr && !retryable(failure->status)) {
      return Error("re-attach failed: " + error.to_string());
    }
    const auto delay = backoff.next_delay();
    // No attempt is made at the deadline itself: one whose pause would pass it is given up.
    if (clock.after(delay) > deadline) return Error("re-attach failed: " + error.to_string());
    note("Re-attach not possible yet (" + error.to_string() + "); retrying.");
    clock.sleep_for(delay);
  }

  // The answer's id names the session folder.
  if (auto checked = session::paths::check_session_id(answer->session); !checked.ok()) {
    return std::move(checked).error().context("bad reattach response");
  }
  if (vm_session && *vm_session != answer->session) {
    return Error("re-attach answered for session " + answer->session + ", but this VM belongs to " +
                 *vm_session);
  }
  const fs::path target = session::paths::session_dir(home, answer->session);
  if (key_dir != target) {
    std::error_code ec;
    fs::create_directories(session::paths::sessions_dir(home), ec);
    if (ec) return platform::io_error(ec.value());
    fs::rename(key_dir, target, ec);
    if (ec) {
      return platform::io_error(ec.value())
          .context("move " + path_lossy(key_dir) + " to " + path_lossy(target));
    }
  }
  schema::Manifest manifest = answer->manifest;
  manifest.session = answer->session;
  if (auto refusal = session::resolve::newer_program_needed(manifest.min_cli)) {
    return Error(*refusal);
  }
  {
    auto journal =
        pipeline::Journal::create_at_base(target, answer->stored_through, answer->chain_head);
    if (!journal.ok()) return std::move(journal).error().context("continue the journal");
    // Only once: a bootstrap run again before state.json was written finds the record there.
    if (journal->head().first == answer->stored_through) {
      schema::Envelope envelope = schema::health_envelope(
          "recorder", schema::HealthStatus::Degraded,
          "the session VM restarted and the recorder lost its local state; "
          "re-attached with key epoch " +
              std::to_string(answer->epoch) + " and continued after seq " +
              std::to_string(answer->stored_through) +
              ". Anything recorded but not uploaded before the restart is missing.");
      envelope.session = answer->session;
      VQ_TRY(journal->append(std::move(envelope)));
      VQ_TRY(journal->sync());
    }
  }
  auto config = session::UserConfig::load(session::paths::config_file(home));
  // The --api option, else the manifest's sink, else the configured base.
  const std::optional<std::string> named = api ? api : manifest.sink.api;
  std::string record_api =
      session::config::api_base(config.ok() ? *config : session::UserConfig{}, named);
  session::SessionRecord record = session::SessionRecord::create(
      answer->session, std::move(manifest), cmds::current_exe_path());
  record.api = std::move(record_api);
  record.credential = answer->credential;
  record.offline = false;
  record.restart =
      session::RestartInfo{answer->epoch, answer->stored_through, time::system_clock().now()};
  VQ_TRY(record.save(session::paths::state_file(home, answer->session)));
  adopted = Adopted{answer->session, answer->stored_through};
  return Outcome::kAdopted;
}

}  // namespace

Result<int> agent_bootstrap(const session::DataHome& home, std::optional<std::string> api,
                            std::uint64_t timeout_secs, const VmLayout& layout) {
  const auto env = [&](const char* name) { return nonblank(layout.env(name)); };
  const auto run_start = [&](vq::start::StartArgs args) -> Result<int> {
    if (layout.run_start) return layout.run_start(args);
    return run(home, args);
  };
  const auto timeout = std::chrono::seconds(std::min(timeout_secs, kLongestTimeout));
  const wait::SteadyClock& clock = *layout.clock;
  if (!api) api = file_nonblank(layout.api_file);

  vq::start::StartArgs args;
  args.api = api;
  args.yes = true;
  args.vm = true;

  std::optional<std::string> url = env("VANTORQUE_REATTACH_URL");
  if (!url) url = file_nonblank(layout.reattach_file);
  if (url) {
    const std::optional<std::string> vm_session = env("VANTORQUE_SESSION");
    // It names a folder: only the session-id form is taken.
    if (vm_session) VQ_TRY(session::paths::check_session_id(*vm_session));
    std::error_code ec;
    if (vm_session && fs::exists(session::paths::state_file(home, *vm_session), ec)) {
      args.session = *vm_session;
      args.resume_id = *vm_session;
      return run_start(args);
    }
    Adopted adopted;
    VQ_ASSIGN(Outcome outcome,
              reattach(home, api, *url, vm_session, clock.after(timeout), clock, adopted));
    if (outcome == Outcome::kAdopted) {
      note("Re-attached to session " + adopted.session + " after a restart (continuing after seq " +
           std::to_string(adopted.stored_through) + ").");
      args.session = adopted.session;
      args.resume_id = adopted.session;
      return run_start(args);
    }
  }

  std::optional<std::string> token = env("VANTORQUE_BOOT_TOKEN");
  wait::poll_until(clock, clock.after(timeout), wait::Backoff::fixed(kTokenPoll), [&] {
    for (const auto& file : layout.boot_token_files) {
      if (token) break;
      token = file_nonblank(file);
    }
    return token.has_value();
  });
  if (!token) {
    return Error(
        "no boot token: set VANTORQUE_BOOT_TOKEN or write /run/vantorque/boot-token or "
        "/etc/vantorque/boot-token");
  }
  args.session = *token;
  return run_start(args);
}

Result<int> agent_bootstrap(const session::DataHome& home, std::optional<std::string> api,
                            std::uint64_t timeout_secs) {
  return agent_bootstrap(home, std::move(api), timeout_secs, VmLayout{});
}

}  // namespace vq::cli::start
