#include "git/clone.hpp"

#include <system_error>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "git/fetch_transport.hpp"
#include "git/libgit.hpp"
#include "platform/files.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;

bool is_hex(std::string_view s) {
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// Asked whenever the server turns the Authorization header down: nothing else is offered, no
// helper runs and nobody is prompted.
int refuse_credential_request(git_credential**, const char*, const char*, unsigned int, void*) {
  git_error_set_str(GIT_ERROR_HTTP, std::string(kTokenRefused).c_str());
  return GIT_EUSER;
}

// Removes every entry of `dir` (links themselves, never what they point at); failures are left
// for the caller's report of the clone's own error.
void empty_directory(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    (void)platform::remove_tree(it->path());
  }
}

struct Attempt {
  const std::string& url;       // without user-info
  const std::string& redacted;  // for messages
  const fs::path& target;
  const std::optional<std::string>& ref;
  const std::optional<std::string>& authorization;  // the header value, when one is sent
  const platform::Folder* held;                     // the folder made for the clone
  const TransferControl& control;
  const std::shared_ptr<TransferMeter>& meter;  // one for all attempts
};

// Whether the folder at `target` is still the one made for the clone: another one moved to its
// name (the candidate's own project, say) is never written into, emptied or checked out into.
Result<void> still_held(const fs::path& target, const platform::Folder* held) {
  if (held == nullptr) return ok();
  auto now = platform::file_id(target);
  if (now.ok() && *now == held->id()) return ok();
  return Error(path_lossy(target) + " is no longer the folder made for the workspace");
}

// Whether the folder holds nothing but the repository the attempt made.
bool holds_only_the_repository(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".git") return false;
  }
  return !ec;
}

Result<lib::Object> peeled_commit(git_repository* repo, std::string_view ref) {
  lib::Reference found;
  git_reference* raw = nullptr;
  if (int rc = git_reference_lookup(&raw, repo, std::string(ref).c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) return Error("the remote has no " + std::string(ref));
    return error_chain_line(rc);
  }
  found.reset(raw);
  git_object* commit = nullptr;
  VQ_TRY(lib::check(git_reference_peel(&commit, found.get(), GIT_OBJECT_COMMIT)));
  return lib::Object(commit);
}

// Points HEAD at what the attempt names, after the fetch.
Result<void> set_head(git_repository* repo, git_remote* remote,
                      const std::optional<std::string>& ref) {
  std::string branch_ref;
  if (!ref || *ref == "HEAD") {
    lib::Buf head;
    int rc = git_remote_default_branch(&head.buf, remote);
    if (rc == GIT_ENOTFOUND) return ok();  // an empty remote: HEAD stays unborn
    VQ_TRY(lib::check(rc));
    branch_ref = std::string(head.view());
  } else if (ref->starts_with("refs/heads/")) {
    branch_ref = *ref;
  }
  if (!branch_ref.empty() && branch_ref.starts_with("refs/heads/")) {
    const std::string name = branch_ref.substr(std::string_view("refs/heads/").size());
    VQ_ASSIGN(lib::Object tip, peeled_commit(repo, "refs/remotes/origin/" + name));
    git_reference* branch = nullptr;
    VQ_TRY(lib::check(git_branch_create(&branch, repo, name.c_str(),
                                        reinterpret_cast<const git_commit*>(tip.get()), 1)));
    lib::Reference owned(branch);
    VQ_TRY(lib::check(git_branch_set_upstream(branch, ("origin/" + name).c_str())));
    return lib::check(git_repository_set_head(repo, branch_ref.c_str()));
  }
  if (ref && ref->starts_with("refs/")) {
    VQ_ASSIGN(lib::Object tip, peeled_commit(repo, *ref));
    return lib::check(git_repository_set_head_detached(repo, git_object_id(tip.get())));
  }
  // A full object id: it must be in what the fetch brought.
  VQ_ASSIGN(git_oid id, lib::parse_oid(*ref));
  git_commit* commit = nullptr;
  VQ_TRY(lib::check(git_commit_lookup(&commit, repo, &id)));
  lib::Commit owned(commit);
  return lib::check(git_repository_set_head_detached(repo, &id));
}

// Fails when the files of HEAD's tree come to more than `max_bytes`, by the sizes their objects'
// headers give, before any of them is read whole.
Result<void> check_files_size(git_repository* repo, std::uint64_t max_bytes) {
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") < 0) return ok();  // unborn: no files
  git_commit* commit = nullptr;
  VQ_TRY(lib::check(git_commit_lookup(&commit, repo, &head)));
  lib::Commit owned_commit(commit);
  git_tree* tree = nullptr;
  VQ_TRY(lib::check(git_commit_tree(&tree, commit)));
  lib::Tree owned_tree(tree);
  git_odb* odb = nullptr;
  VQ_TRY(lib::check(git_repository_odb(&odb, repo)));
  struct Walk {
    git_odb* odb;
    std::uint64_t max;
    std::uint64_t total = 0;
    int failed = 0;
  } walk{odb, max_bytes};
  const int rc = git_tree_walk(
      tree, GIT_TREEWALK_PRE,
      [](const char*, const git_tree_entry* entry, void* payload) -> int {
        auto& w = *static_cast<Walk*>(payload);
        if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (int got = git_odb_read_header(&size, &type, w.odb, git_tree_entry_id(entry)); got < 0) {
          w.failed = got;
          return got;
        }
        w.total += size;
        return w.total > w.max ? -1 : 0;  // a negative value ends the walk
      },
      &walk);
  git_odb_free(odb);
  if (walk.failed < 0) return error_chain_line(walk.failed);
  if (walk.total > max_bytes) {
    return Error("the workspace's files come to more than " + size_text(max_bytes) +
                 ", the most a clone takes");
  }
  if (rc < 0) return error_chain_line(rc);
  return ok();
}

Result<std::string> run_attempt(const Attempt& a) {
  std::error_code ec;
  if (!a.held) {
    fs::create_directories(a.target, ec);
    if (ec) return platform::io_error(ec.value()).context(ctx::create(path_lossy(a.target)));
  }
  VQ_TRY(still_held(a.target, a.held));
  // The folder made for the clone itself, wherever it is: the repository, the files and the
  // emptying between attempts go nowhere else.
  const fs::path work = a.held != nullptr ? a.held->bound_path() : a.target;

  // What the clone runs with, held in memory for this clone only.
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"http.followRedirects", "false"},
      {"core.autocrlf", "false"},
  };

  lib::Repository repo;
  lib::Remote remote;
  {
    auto prepared = [&]() -> Result<void> {
      git_repository* raw = nullptr;
      VQ_TRY(lib::check(git_repository_init(&raw, path_bytes(work).c_str(), 0)));
      repo.reset(raw);
      // The library finds its files by the folder's name: when another folder stands there, the
      // repository's own file is not found, and its writes (the remote, the branch's upstream)
      // would go to the user's configuration. They go to the file in the folder made, or fail.
      VQ_TRY(lib::use_own_config(repo.get(), path_bytes(work / ".git" / "config"), overrides));
      git_remote* r = nullptr;
      VQ_TRY(lib::check(git_remote_create(&r, repo.get(), "origin", a.url.c_str())));
      remote.reset(r);
      return ok();
    }();
    if (!prepared.ok())
      return std::move(prepared).error().context(ctx::prepare_clone_of(a.redacted));
  }

  // An http or https remote is reached through the program's own HTTP client, which sends the
  // header itself.
  git_fetch_options fetch = GIT_FETCH_OPTIONS_INIT;
  fetch.callbacks.credentials = &refuse_credential_request;
  const FetchTransport transport{a.authorization, a.control, a.meter};
  use_fetch_transport(fetch.callbacks, transport);
  fetch.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;

  std::vector<std::string> specs = {"+refs/heads/*:refs/remotes/origin/*"};
  if (a.ref && a.ref->starts_with("refs/") && !a.ref->starts_with("refs/heads/") &&
      !a.ref->starts_with("refs/tags/"))
    specs.push_back("+" + *a.ref + ":" + *a.ref);
  if (a.ref && a.ref->starts_with("refs/")) {
    int valid = 0;
    if (git_reference_name_is_valid(&valid, a.ref->c_str()) < 0 || !valid)
      return Error("revision " + *a.ref + ": not a valid reference name");
  } else if (a.ref && *a.ref != "HEAD") {
    if (auto id = lib::parse_oid(*a.ref); !id.ok())
      return Error("revision " + *a.ref + ": " + id.error().message());
  }

  auto fetched = [&]() -> Result<void> {
    std::vector<char*> spec_ptrs;
    for (auto& s : specs) spec_ptrs.push_back(s.data());
    git_strarray refspecs{spec_ptrs.data(), spec_ptrs.size()};
    return lib::check(git_remote_fetch(remote.get(), &refspecs, &fetch, nullptr));
  }();
  if (!fetched.ok()) return std::move(fetched).error().context(ctx::fetch(a.redacted));
  // The repository is written by the path it was made at: a folder moved there meanwhile keeps
  // its own HEAD.
  VQ_TRY(still_held(a.target, a.held));
  if (auto head = set_head(repo.get(), remote.get(), a.ref); !head.ok())
    return std::move(head).error().context(ctx::fetch(a.redacted));

  // A pack small on the wire may unpack to files of any size, and the checkout holds each file
  // whole: the sizes are read from the objects' headers before anything is checked out.
  if (auto sized = check_files_size(repo.get(), a.control.bounds.max_bytes); !sized.ok())
    return std::move(sized).error().context(std::string(ctx::kCheckOutWorkspace));

  // The files go only into the folder made for them, which holds nothing else yet; and even so
  // the checkout writes only where nothing is, never over a file it finds.
  VQ_TRY(still_held(a.target, a.held));
  if (!holds_only_the_repository(work))
    return Error(path_lossy(a.target) + " is no longer empty")
        .context(std::string(ctx::kCheckOutWorkspace));
  git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
  checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
  const std::string work_text = path_bytes(work);
  if (work != a.target) checkout.target_directory = work_text.c_str();
  if (int rc = git_checkout_head(repo.get(), &checkout); rc < 0 && rc != GIT_EUNBORNBRANCH)
    return error_chain_line(rc).context(std::string(ctx::kCheckOutWorkspace));

  git_oid head;
  if (int rc = git_reference_name_to_id(&head, repo.get(), "HEAD"); rc < 0)
    return error_chain_line(rc).context(std::string(ctx::kClonedRepositoryHasNoHead));
  return lib::oid_hex(head);
}

}  // namespace

Result<std::vector<std::optional<std::string>>> clone_attempts(
    const std::optional<std::string>& revision) {
  using Attempts = std::vector<std::optional<std::string>>;
  if (!revision) return Attempts{std::nullopt};
  const std::string rev(utf8::trim(*revision));
  if (rev.empty()) return Error("empty revision");
  const bool hex = is_hex(rev);
  if (hex && (rev.size() == 40 || rev.size() == 64)) return Attempts{utf8::ascii_lower(rev)};
  if (!hex && (rev == "HEAD" || rev.starts_with("refs/"))) return Attempts{rev};
  return Attempts{"refs/heads/" + rev, "refs/tags/" + rev};
}

Result<std::string> clone_workspace(std::string_view remote,
                                    const std::optional<std::string>& revision,
                                    const fs::path& target,
                                    const std::optional<GitAuth>& credential,
                                    const platform::Folder* held, const TransferControl& control) {
  lib::ensure_init();
  SplitUrl split = split_userinfo(remote);
  std::optional<GitAuth> auth = credential ? credential : split.basic;
  if (auth) VQ_TRY(refuse_plain_http(split.url, true));
  const std::string redacted = redacted_remote(remote);
  VQ_ASSIGN(auto attempts, clone_attempts(revision));
  std::optional<std::string> authorization;
  if (auth) authorization = auth_header(*auth);

  std::optional<Error> last;
  const auto meter = std::make_shared<TransferMeter>();
  for (const auto& ref : attempts) {
    Result<std::string> done =
        run_attempt(Attempt{split.url, redacted, target, ref, authorization, held, control, meter});
    if (done.ok()) return done;
    last = std::move(done).error();
    // A bound, or the caller, ended the transfer: the bounds hold for the clone as a whole, so
    // no other name is tried.
    const bool ended = meter->bound_hit || (control.stopped && control.stopped());
    // Only the folder made for the clone is emptied for the next attempt.
    if (auto same = still_held(target, held); !same.ok()) {
      last = std::move(same).error();
      break;
    }
    if (held != nullptr) {
      (void)held->remove_contents();
    } else {
      empty_directory(target);
    }
    if (ended) break;
  }
  Error error = std::move(*last);
  const std::string rev = revision ? std::string(utf8::trim(*revision)) : std::string();
  if (rev.size() >= 4 && rev.size() <= 39 && is_hex(rev)) {
    error.context("no branch or tag " + rev +
                  "; if it is an abbreviated commit id, the manifest must pin the full "
                  "40-character id");
  }
  return scrub_secrets(error, auth);
}

}  // namespace vq::git
