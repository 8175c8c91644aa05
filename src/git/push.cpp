#include "git/push.hpp"

#include <chrono>
#include <exception>

#include "base/contexts.hpp"
#include "base/text/url.hpp"
#include "base/text/utf8.hpp"
#include "git/credentials.hpp"
#include "schema/wire/api.hpp"
#include "session/http.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPushTimeout = 300s;
constexpr std::size_t kBodyTextChars = 200;
constexpr std::string_view kServiceLine = "# service=git-receive-pack";

// Runs one blocking step; an exception escaping it (the step could not complete) becomes an
// error under `name`, like a task that died.
template <class F>
auto run_task(std::string_view name, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return Error(e.what()).context(std::string(name));
  } catch (...) {
    return Error("the task did not complete").context(std::string(name));
  }
}

constexpr std::uint64_t kMaxGitAnswerBytes = std::uint64_t{64} << 20;

// The steps that talk to the server; every error they give is scrubbed by the caller.
Result<PushOutcome> exchange(const fs::path& workspace, const std::string& base,
                             const std::string& authorization, PushOutcome outcome) {
  const std::string shown = redacted_remote(base);
  VQ_ASSIGN(session::http::Client client, session::resolve::http_client(kPushTimeout));

  const std::string discovery = base + "/info/refs?service=git-receive-pack";
  session::http::Request get(discovery);
  get.headers = {{"Authorization", authorization}, {"Git-Protocol", "version=0"}};
  get.follow_redirects = false;
  // A fork with many refs advertises them all: more room than a JSON answer needs.
  get.max_body = kMaxGitAnswerBytes;
  auto answer = client.send(get);
  if (!answer.ok()) return std::move(answer).error().context(ctx::cannot_reach(base));
  const std::uint16_t status = answer->status;
  if (status == 401 || status == 403)
    return Error(token_refused_for(shown, session::http::status_text(status)));
  if (!answer->success())
    return Error(redacted_remote(discovery) + ": HTTP " + session::http::status_text(status));

  VQ_ASSIGN(Advertisement ad, parse_advertisement(answer->body));
  std::optional<ObjectId> old;
  for (const auto& [name, id] : ad.refs) {
    if (name == outcome.ref) {
      old = id;
      break;
    }
  }
  auto parsed_new = parse_object_id(outcome.commit.commit);
  if (!parsed_new.ok()) return std::move(parsed_new).error().context(std::string(ctx::kCommitId));
  const ObjectId new_id = *parsed_new;
  outcome.new_id = to_hex(new_id);
  if (old) outcome.old = to_hex(*old);
  if (old && *old == new_id) {
    outcome.up_to_date = true;
    return outcome;
  }

  std::vector<std::string> caps;
  for (std::string_view want : {"report-status", "ofs-delta"}) {
    for (const auto& have : ad.capabilities) {
      if (have == want) {
        caps.emplace_back(want);
        break;
      }
    }
  }
  // Without a report the server's 2xx says nothing about the ref: a server that is not git at
  // all answers the same, and the push would count as done with nothing stored.
  if (caps.empty() || caps.front() != "report-status")
    return Error("the Git server at " + shown +
                 " does not report the outcome of a push (no report-status); nothing was pushed");
  VQ_ASSIGN(PackRequest pack, run_task(ctx::kPackTask, [&] {
              return pack_task(workspace, new_id, old, outcome.ref, caps);
            }));

  session::http::Request post("POST", base + "/git-receive-pack");
  post.headers = {{"Authorization", authorization},
                  {"Content-Type", "application/x-git-receive-pack-request"},
                  {"Accept", "application/x-git-receive-pack-result"}};
  post.body = std::move(pack.body);
  post.follow_redirects = false;
  post.max_body = kMaxGitAnswerBytes;
  auto result = client.send(post);
  if (!result.ok()) return std::move(result).error().context(ctx::push_to(base));
  if (result->status == 401 || result->status == 403)
    return Error(token_refused_for(shown, session::http::status_text(result->status)));
  if (!result->success()) {
    const std::string text = utf8::lossy(result->body);
    return Error(ctx::push_to(base) + ": HTTP " + session::http::status_text(result->status) + " " +
                 std::string(utf8::first_scalars(utf8::trim(text), kBodyTextChars)));
  }
  VQ_TRY(check_report_status(result->body, outcome.ref));
  outcome.objects = pack.objects;
  return outcome;
}

}  // namespace

Result<Advertisement> parse_advertisement(std::string_view body) {
  VQ_ASSIGN(std::vector<Packet> packets, read_pkt_lines(body));
  Advertisement ad;
  bool first = true;
  bool service = false;
  for (const Packet& p : packets) {
    if (p.kind != Packet::Kind::kData) continue;
    std::string_view line = p.payload;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.size() >= 10 && line.starts_with("# service=")) {
      service = service || line == kServiceLine;
      continue;
    }
    if (line.size() >= 8 && line.starts_with("version "))
      return Error("the server answered with Git protocol " + utf8::lossy(line));
    const std::size_t nul = line.find('\0');
    if (first && nul != std::string_view::npos) {
      std::string_view caps = line.substr(nul + 1);
      while (!caps.empty()) {
        const std::size_t space = caps.find(' ');
        std::string_view word = caps.substr(0, space);
        if (!word.empty()) ad.capabilities.push_back(utf8::lossy(word));
        if (space == std::string_view::npos) break;
        caps.remove_prefix(space + 1);
      }
    }
    first = false;
    std::string_view refpart = line.substr(0, nul);
    const std::size_t space = refpart.find(' ');
    if (space == std::string_view::npos) continue;
    std::string name = utf8::lossy(refpart.substr(space + 1));
    if (name == "capabilities^{}") continue;
    auto id = parse_object_id(refpart.substr(0, space));
    if (!id.ok()) continue;
    ad.refs.emplace_back(std::move(name), *id);
  }
  // An empty or foreign 200 answer (a web server, or git refusing the repository) names no
  // service: nothing there would take the push.
  if (!service)
    return Error("the server did not answer as a Git server (no \"" + std::string(kServiceLine) +
                 "\" line)");
  return ad;
}

std::string branch_ref(const schema::WorkspaceCredential& credential) {
  const std::string& branch = credential.branch;
  if (branch.size() >= 5 && branch.starts_with("refs/")) return branch;
  return "refs/heads/" + branch;
}

Result<PushOutcome> push_workspace(std::vector<fs::path> installed, const fs::path& workspace,
                                   const schema::WorkspaceCredential& credential) {
  PushOutcome outcome;
  VQ_ASSIGN(outcome.commit, run_task(ctx::kCommitTask, [&] {
              return commit_final_workspace(workspace, kFinalCommitMessage, installed);
            }));
  const GitAuth auth = token_auth(credential);
  outcome.ref = branch_ref(credential);
  // The token wins over any user-info in the URL, which is dropped.
  std::string url = split_userinfo(credential.remote).url;
  VQ_TRY(refuse_plain_http(url, true));
  url = url::without_trailing_slashes(url);

  auto done = exchange(workspace, url, auth_header(auth), std::move(outcome));
  if (!done.ok()) return scrub_secrets(done.error(), auth);
  return done;
}

}  // namespace vq::git
