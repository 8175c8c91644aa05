#include "recorder/upload/final_upload.hpp"

#include "pipeline/upload/bundle_upload.hpp"
#include "pipeline/upload/drain.hpp"
#include "recorder/log.hpp"
#include "recorder/status/status_refresh.hpp"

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

Result<upload::Uploader> take_uploader(UploadPart& state, const FinalUploadLimits& limits) {
  if (state.uploader) {
    UploaderHandle handle = std::move(*state.uploader);
    state.uploader.reset();
    return handle.stop_and_take();
  }
  if (!state.record.api || !state.record.credential) return Error("no backend credentials");
  upload::UploadConfig config =
      upload::UploadConfig::make(*state.record.api, state.session, *state.record.credential);
  if (limits.tune) limits.tune(config);
  auto made = upload::Uploader::make(std::move(config), state.pipeline.journal().path(),
                                     state.pipeline.journal().durable());
  if (!made) return Error(upload::upload_error_of(made.error()).display());
  made->clock = &state.steady();
  return made;
}

Result<std::shared_ptr<const pipeline::SessionKey>> take_key(UploadPart& state) {
  if (state.key) return state.key;
  auto loaded = pipeline::SessionKey::load_or_create(state.session_dir);
  if (!loaded) return Error(with_causes(loaded.error()));
  return std::make_shared<const pipeline::SessionKey>(std::move(*loaded));
}

// "record 24" or "records 24 to 30".
std::string records_text(std::uint64_t first, std::uint64_t last) {
  if (first == last) return "record " + std::to_string(first);
  return "records " + std::to_string(first) + " to " + std::to_string(last);
}

// What the candidate is told when the backend's copy of the journal ends at the hole.
std::string hole_warning(const upload::Hole& hole, std::uint64_t last) {
  if (hole.resumes_at == hole.held + 1) {
    return "the backend holds the journal up to record " + std::to_string(hole.held) +
           ", which was set aside here as damaged (kept in journal.damaged), so " +
           records_text(hole.resumes_at, last) + " reached it in the bundle only";
  }
  const std::uint64_t gap_end = hole.resumes_at - 1;
  return "the backend holds the journal up to record " + std::to_string(hole.held) + ": " +
         records_text(hole.held + 1, gap_end) + (gap_end == hole.held + 1 ? " was" : " were") +
         " set aside as damaged (kept in journal.damaged), so " +
         records_text(hole.resumes_at, last) + " reached it in the bundle only";
}

// The hole the drain ran into, when the journal has one right after what the backend holds.
std::optional<upload::Hole> hole_of(upload::Uploader& uploader) {
  auto found = upload::hole_after_stored(uploader);
  if (!found) {
    log_line("looking for a hole in the journal: " +
             upload::upload_error_of(found.error()).user_text());
    return std::nullopt;
  }
  return std::move(*found);
}

// Uploads the bundle, once more after a pause when the failure is transient; whether it got
// there. Failures go to the log only.
bool send_bundle(upload::Uploader& uploader, const std::filesystem::path& bundle,
                 const FinalUploadLimits& limits) {
  auto sent = upload::upload_bundle(uploader, bundle);
  if (sent) return true;
  const upload::UploadError e = upload::upload_error_of(sent.error());
  log_line("bundle upload failed: " + e.user_text());
  if (!e.transient()) return false;
  uploader.clock->sleep_for(limits.bundle_retry_pause);
  auto again = upload::upload_bundle(uploader, bundle);
  if (!again) {
    log_line("bundle upload failed again: " + upload::upload_error_of(again.error()).user_text());
  }
  return again.ok();
}

// The backend holds other records than the journal where its copy ends: whatever is sent again
// is refused again.
bool refuses_journal(const std::optional<std::string>& code) {
  return code == "conflict" || code == "chain_conflict" || code == "chain_invalid";
}

}  // namespace

Result<Delivered> final_upload(UploadPart& state, const std::filesystem::path& bundle,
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

  std::optional<upload::Hole> hole;
  for (int attempt = 1;; ++attempt) {
    auto drained = upload::flush_envelopes(uploader, limits.budget, limits.random);
    if (drained) break;
    const upload::UploadError e = upload::upload_error_of(drained.error());
    if (e.api_code() == "seq_gap") {
      if (attempt < kAttempts) (void)upload::send_heartbeat(uploader, *key, {});
      // A gap no batch can close: every further attempt would only be refused again.
      hole = hole_of(uploader);
      if (hole && !hole->recorded) {
        return Error::with(BeyondRetry{}, "uploading the journal: " + e.user_text() +
                                              " (the journal has no " +
                                              records_text(hole->held + 1, hole->resumes_at - 1) +
                                              " and no record of why)");
      }
      if (hole) break;
      if (attempt < kAttempts) continue;
    }
    // The journal lacks the backend's head, set aside by a repair: what follows it cannot go
    // on from it, and reaches the backend in the bundle.
    if (refuses_journal(e.api_code())) {
      hole = hole_of(uploader);
      if (hole && hole->resumes_at == hole->held + 1 && hole->recorded) break;
      hole.reset();
    }
    std::string text = "uploading the journal: " + e.user_text() + suffix_for(e.api_code());
    // A repair can leave the journal going on from a record the backend holds otherwise (the
    // record it set aside was one the backend has): no finish can follow, yet the bundle, with
    // the whole journal, still reaches the organisation.
    if (refuses_journal(e.api_code())) {
      if (send_bundle(uploader, bundle, limits)) {
        return Error::with(BeyondRetry{}, std::move(text) +
                                              "; the bundle, with the whole "
                                              "journal and what was set aside, "
                                              "was uploaded");
      }
      text += "; uploading the bundle failed too";
    }
    return Error(std::move(text));
  }

  const bool bundle_sent = send_bundle(uploader, bundle, limits);
  // Past the hole the bundle alone carries the journal: no finish without it.
  if (hole && !bundle_sent) {
    return Error("uploading the bundle failed, and the backend's journal ends at record " +
                 std::to_string(hole->held));
  }

  for (int attempt = 1;; ++attempt) {
    auto finished = upload::finish_session(uploader, *key, reason, limits.budget, limits.random,
                                           hole ? &*hole : nullptr);
    if (finished) {
      Delivered delivered{std::move(finished->receipt), {}};
      if (hole) delivered.warnings.push_back(hole_warning(*hole, uploader.head->seq()));
      return delivered;
    }
    const upload::UploadError e = upload::upload_error_of(finished.error());
    const std::optional<std::string> code = e.api_code();
    if ((code == "seq_gap" || code == "upload_incomplete") && attempt < kAttempts) {
      (void)upload::send_heartbeat(uploader, *key, {});
      continue;
    }
    std::string text = "finishing: " + e.user_text() + suffix_for(code);
    // The backend refused the head of what it holds; the journal cannot give it another.
    if (hole && refuses_journal(code)) {
      return Error::with(BeyondRetry{}, std::move(text));
    }
    return Error(std::move(text));
  }
}

}  // namespace vq::recorder
