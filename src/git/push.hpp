// The workspace handed to the session fork at submit: the final commit, then one smart-HTTP
// receive-pack exchange (one discovery GET, one POST with a single fast-forward ref update and
// its pack), with the session's token sent only over https or to this machine and masked in
// every error that follows a prepared request. Redirects are never followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "git/final_commit.hpp"
#include "git/pack.hpp"

namespace vq::schema {
struct WorkspaceCredential;
}

namespace vq::git {

inline constexpr std::string_view kFinalCommitMessage = "Final workspace (vantorque submit)";

// What a receive-pack discovery advertised.
struct Advertisement {
  std::vector<std::pair<std::string, ObjectId>> refs;  // in the server's order
  std::vector<std::string> capabilities;               // of the first ref line
};

// Reads a discovery body (protocol version 0): the "# service=git-receive-pack" line is
// required, "version ..." fails with "the server answered with Git protocol {line}", lines
// without a readable id are skipped.
Result<Advertisement> parse_advertisement(std::string_view body);

// The branch as a full ref: unchanged when it begins with "refs/" and has at least 5 bytes,
// else "refs/heads/{branch}".
std::string branch_ref(const schema::WorkspaceCredential& credential);

struct PushOutcome {
  FinalCommit commit;
  std::string ref;
  std::optional<std::string> old;  // the fork's id of `ref` before, when it had one
  std::string new_id;              // the final commit's id
  std::size_t objects = 0;         // objects sent (0 when nothing was sent)
  bool up_to_date = false;         // the fork already had the final commit: no update sent
};

// Commits the workspace (leaving `installed` out, see commit_final_workspace) and moves the
// credential's branch on its remote to that commit. Blocks; the caller runs it off its loop.
// Errors after the client is built come back as one message with the token masked; a refused
// token shows "the Git server refused the session token for {url} (HTTP {status}; expired or
// revoked?)", which is_token_refused recognises.
Result<PushOutcome> push_workspace(std::vector<std::filesystem::path> installed,
                                   const std::filesystem::path& workspace,
                                   const schema::WorkspaceCredential& credential);

}  // namespace vq::git
