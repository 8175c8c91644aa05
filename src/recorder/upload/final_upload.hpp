// The delivery of a finishing online session: everything the backend still lacks, then the
// backend's finish. It takes over the running uploader (or builds one), checks that the
// backend's copy of the journal does not run ahead of the local one, drains the journal, uploads
// the bundle and calls finish with the signed head and the end reason, retrying within fixed
// budgets. The answer is the backend's receipt or one failure text.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "pipeline/upload/uploader.hpp"
#include "recorder/state.hpp"

namespace vq::recorder {

struct FinalUploadLimits {
  std::chrono::nanoseconds budget = std::chrono::seconds(120);  // each drain and finish attempt
  std::chrono::nanoseconds bundle_retry_pause = std::chrono::seconds(1);
  // Applied to an uploader built here (not to one taken over from the task).
  std::function<void(pipeline::upload::UploadConfig&)> tune;
  crypto::RandomSource* random = nullptr;
};

// The receipt, or an error whose message is the failure text. The uploader task is taken out
// of the state and not started again.
//
// A journal whose repair set aside records the backend never got cannot go on from what the
// backend holds, and the backend's copy may never be forked. Then the bundle, which carries the
// whole journal and what was set aside, is uploaded first, and the finish signs the last record
// the backend holds; the warning says which records reached it in the bundle only.
Result<Delivered> final_upload(UploadPart& state, const std::filesystem::path& bundle,
                               std::string_view reason, const FinalUploadLimits& limits = {});

}  // namespace vq::recorder
