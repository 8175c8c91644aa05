#include "recorder/final_upload.hpp"

#include "pipeline/upload/bundle_upload.hpp"
#include "pipeline/upload/drain.hpp"
#include "recorder/log.hpp"
#include "recorder/status_refresh.hpp"

namespace vq::recorder {

namespace upload = pipeline::upload;

namespace {

constexpr int kAttempts = 3;

std::string suffix_for(const std::optional<std::string>& code) {
  if (code == "conflict" || code == "chain_conflict") {
    return " (the server holds a different record for this session)";
  }
  if (code == "bad_signature")
    return " (the session key does not match the one registered at claim)";
  if (code == "chain_invalid") return " (the local journal is inconsistent)";
  return "";
}

Result<upload::Uploader> take_uploader(UploaderView state, const FinalUploadLimits& limits) {
  if (state.uploader) {
    UploaderHandle handle = std::move(*state.uploader);
    state.uploader.reset();
    return handle.stop_and_take();
  }
  if (!state.record.api || !state.record.credential) return Error("no backend credentials");
  upload::UploadConfig config =
      upload::UploadConfig::make(*state.record.api, state.session, *state.record.credential);
  if (limits.tune) limits.tune(config);
  auto made =
      upload::Uploader::make(std::move(config), state.journal.path(), state.journal.durable());
  if (!made) return Error(upload::upload_error_of(made.error()).display());
  made->clock = &state.steady();
  return made;
}

Result<std::shared_ptr<const pipeline::SessionKey>> take_key(UploaderView state) {
  if (state.key) return state.key;
  auto loaded = pipeline::SessionKey::load_or_create(state.session_dir);
  if (!loaded) return Error(with_causes(loaded.error()));
  return std::make_shared<const pipeline::SessionKey>(std::move(*loaded));
}

}  // namespace

Result<std::string> final_upload(UploaderView state, const std::filesystem::path& bundle,
                                 std::string_view reason, const FinalUploadLimits& limits) {
  VQ_ASSIGN(upload::Uploader uploader, take_uploader(state, limits));
  VQ_ASSIGN(std::shared_ptr<const pipeline::SessionKey> key, take_key(state));

  auto opening = upload::opening_heartbeat(uploader, *key, health_list(state.health));
  if (!opening) {
    const upload::UploadError e = upload::upload_error_of(opening.error());
    // A heartbeat that did not get through teaches nothing; the drain starts from what this
    // uploader knows (the journal base for a new one), and the backend takes again what it has.
    if (!e.transient()) return Error(e.user_text());
  }

  for (int attempt = 1;; ++attempt) {
    auto drained = upload::flush_envelopes(uploader, limits.budget, limits.random);
    if (drained) break;
    const upload::UploadError e = upload::upload_error_of(drained.error());
    if (e.api_code() == "seq_gap" && attempt < kAttempts) {
      (void)upload::send_heartbeat(uploader, *key, {});
      continue;
    }
    return Error("uploading the journal: " + e.user_text());
  }

  if (auto sent = upload::upload_bundle(uploader, bundle); !sent) {
    const upload::UploadError e = upload::upload_error_of(sent.error());
    log_line("bundle upload failed: " + e.user_text());
    if (e.transient()) {
      uploader.clock->sleep_for(limits.bundle_retry_pause);
      if (auto again = upload::upload_bundle(uploader, bundle); !again) {
        log_line("bundle upload failed again: " +
                 upload::upload_error_of(again.error()).user_text());
      }
    }
  }

  for (int attempt = 1;; ++attempt) {
    auto finished = upload::finish_session(uploader, *key, reason, limits.budget, limits.random);
    if (finished) return std::move(finished->receipt);
    const upload::UploadError e = upload::upload_error_of(finished.error());
    const std::optional<std::string> code = e.api_code();
    if ((code == "seq_gap" || code == "upload_incomplete") && attempt < kAttempts) {
      (void)upload::send_heartbeat(uploader, *key, {});
      continue;
    }
    return Error("finishing: " + e.user_text() + suffix_for(code));
  }
}

}  // namespace vq::recorder
