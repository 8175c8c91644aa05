// What the recorder calls on in the components around it, gathered in one place so tests can
// hand in their own (a rollback that fails, a delivery that does not complete) and the real
// ones are chosen in one function.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sync/wait.hpp"
#include "base/time.hpp"
#include "git/push.hpp"
#include "observers/observer.hpp"
#include "pipeline/journal.hpp"
#include "schema/wire/api.hpp"

namespace vq::recorder {

struct UploadPart;

// What a final upload that ended well hands back: the backend's receipt, and what the candidate
// must be told besides (the backend holds less of the journal than there is).
struct Delivered {
  std::string receipt;
  std::vector<std::string> warnings;
};

// Marks a failed final upload that running it again cannot mend: the answer offers no retry.
struct BeyondRetry {};

struct Services {
  // Where the recorder reads the wall time.
  const time::Clock* clock = &time::system_clock();
  // The monotonic clock that the recorder's timers and waits, the uploader's retries and the
  // spool drain's patience run on.
  const wait::SteadyClock* steady = &wait::real_clock();

  // The journal's file operations and lock; its clock is `steady`, whatever this one names.
  pipeline::JournalEnv journal_env;

  // The table of observers the recorder starts and the rollback undoes custom steps with.
  std::function<observers::ObserverList()> observers;

  // Rolls the session's install transaction back (every hook and setting the session added):
  // the problem texts, empty when everything came off; an error when the rollback could not
  // run at all.
  std::function<Result<std::vector<std::string>>(const std::filesystem::path& session_dir)>
      uninstall;

  // Delivers the written bundle of an online session: the backend's receipt with what the
  // candidate must be told besides, or the failure text. Offline sessions never get here.
  std::function<Result<Delivered>(UploadPart& state, const std::filesystem::path& bundle,
                                  std::string_view reason)>
      final_upload;

  // The link to the session's record and scorecard (backend call with the session token).
  std::function<Result<std::string>(std::string_view api, std::string_view session,
                                    std::string_view token)>
      fetch_record_link;

  // A fresh credential for pushing the session's workspace (backend call with the session
  // token); a backend refusal carries its session::http::ApiFailure.
  std::function<Result<schema::WorkspaceCredential>(std::string_view api, std::string_view session,
                                                    std::string_view token)>
      fetch_workspace_access;

  // Commits the workspace (leaving the installed files out) and pushes it to the session fork.
  std::function<Result<git::PushOutcome>(std::vector<std::filesystem::path> installed,
                                         const std::filesystem::path& workspace,
                                         const schema::WorkspaceCredential& credential)>
      push_workspace;

  // The services of the program itself.
  static Services real();
};

}  // namespace vq::recorder
