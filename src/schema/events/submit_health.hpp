// The details with which the final workspace submit records its problems as health of the
// workspace observer. They share the observer with the file watcher's own health, so a reader
// (replay) tells a failed push from a watcher that stopped by how the detail begins.
#pragma once

#include <string_view>

namespace vq::schema::events {

inline constexpr std::string_view kPushFailedPrefix = "pushing the final workspace failed: ";
inline constexpr std::string_view kWorkspaceClosed =
    "the session's workspace was already closed; the final state was not pushed";
inline constexpr std::string_view kLeftOutPrefix = "left out of the submitted workspace (over ";
inline constexpr std::string_view kUnreadPrefix =
    "left out of the submitted workspace (could not be read): ";

enum class SubmitProblem {
  None,       // not a detail of the final submit
  NotPushed,  // the push failed, or the workspace was closed before it
  LeftOut,    // pushed without files over the size limit, or without files it could not read
};

inline SubmitProblem submit_problem(std::string_view detail) {
  if (detail.starts_with(kPushFailedPrefix) || detail == kWorkspaceClosed) {
    return SubmitProblem::NotPushed;
  }
  if (detail.starts_with(kLeftOutPrefix) || detail.starts_with(kUnreadPrefix))
    return SubmitProblem::LeftOut;
  return SubmitProblem::None;
}

}  // namespace vq::schema::events
