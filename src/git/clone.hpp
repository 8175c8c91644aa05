// Filling the candidate's workspace from the session fork: one blocking clone that tries one or
// two reference names and returns the id of the commit it checked out.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "git/credentials.hpp"
#include "git/fetch_transport.hpp"
#include "platform/folder.hpp"

namespace vq::git {

// The references a revision is tried as, in order; none stands for the remote's HEAD.
//   absent                          one attempt at the remote's HEAD
//   empty after trimming            "empty revision"
//   "HEAD", or "refs/..."           that name as given
//   40 or 64 hexadecimal digits     that object id in lower case
//   anything else                   "refs/heads/{rev}", then "refs/tags/{rev}"
Result<std::vector<std::optional<std::string>>> clone_attempts(
    const std::optional<std::string>& revision);

// Clones `remote` into `target` (missing or empty) and checks out `revision`. The credential in
// effect is `credential`, else a user and password found in the URL; it is sent as an
// Authorization header and only over https or plain http to this machine. Redirects are never
// followed, automatic line-ending conversion is off for the checkout (what .gitattributes asks
// for still applies), and a server that asks for credentials gets none: the attempt fails with
// "the Git server refused the session token (expired or revoked?)". Between attempts the target
// is emptied. The last attempt's error is returned, under a hint when the revision looks like an
// abbreviated commit id, and as one message with the credential's secrets masked when a
// credential was in effect. With `held`, the folder made for the clone held open, the repository
// is made, emptied and checked out in that folder itself, and nothing is done while `target`
// names another (a folder moved to its name): "{target} is no longer the folder made for the
// workspace". The checkout never overwrites a file that is there. The transfers are held to
// `control`'s bounds (see use_fetch_transport), and files that come to more than its size bound
// are never checked out: "the workspace's files come to more than {size}, the most a clone
// takes". When a bound or the caller's stop ends an attempt, no further one is made.
Result<std::string> clone_workspace(std::string_view remote,
                                    const std::optional<std::string>& revision,
                                    const std::filesystem::path& target,
                                    const std::optional<GitAuth>& credential,
                                    const platform::Folder* held = nullptr,
                                    const TransferControl& control = {});

}  // namespace vq::git
