#include "git/shadow.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include "base/contexts.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "base/time.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::git {
namespace {

namespace fs = std::filesystem;

// Held for the whole of every snapshot in this process, so the recorder's and the watcher's
// snapshots never run git at once on one repository. A holder that throws still releases it.
std::mutex snapshot_lock;

std::vector<std::string> clean_env_names() {
  return std::vector<std::string>(kRedirectingGitVariables.begin(), kRedirectingGitVariables.end());
}

std::string trimmed(std::string_view text) {
  return std::string(utf8::trim(utf8::lossy(text)));
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// "vantorque {reason} {now}" with the offset written +00:00.
std::string commit_message(std::string_view reason) {
  std::string when = time::format_rfc3339(time::now_utc());
  if (!when.empty() && when.back() == 'Z') {
    when.pop_back();
    when += "+00:00";
  }
  return "vantorque " + std::string(reason) + " " + when;
}

// Whether a failed `git add --ignore-errors` only skipped files it could not read: git then
// names them on "error:" lines and still writes the index. A "fatal:" line means the staging
// itself failed (the index could not be written, the disk is full, the lock is held), and the
// snapshot must not report "nothing changed" over it.
bool only_files_skipped(std::string_view stderr_text) {
  if (stderr_text.find("unable to") == std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos <= stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', pos);
    std::string_view line =
        stderr_text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.starts_with("fatal:")) return false;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return true;
}

Result<void> create_repository(const ShadowTarget& target, const fs::path& shadow) {
  std::error_code ec;
  fs::create_directories(target.session_dir, ec);
  if (ec) return platform::io_error(ec.value());
  platform::RunCommand init;
  init.program = "git";
  init.args = {"init", "--quiet", "--bare", git_path_text(shadow)};
  init.unset_env = clean_env_names();
  auto ran = platform::run(init);
  if (!ran.ok()) return std::move(ran).error().context(std::string(ctx::kRunGitInit));
  if (!ran->success()) return Error("git init: " + trimmed(ran->err));

  fs::create_directories(shadow / "info", ec);
  if (ec) return platform::io_error(ec.value());
  VQ_TRY(platform::write_atomic(shadow / "info" / "exclude", exclude_file(target.ignore), 0644));
  (void)platform::remove_tree(shadow / "hooks");
  fs::create_directories(shadow / "hooks", ec);
  if (ec) return platform::io_error(ec.value());
  return ok();
}

platform::RunCommand git_command(const ShadowTarget& target, const std::vector<std::string>& args);

// How often the staging is tried again without the paths git named as ones it cannot add.
constexpr int kStagingRounds = 16;

// What git says when a tracked path now holds a FIFO, a socket or a device.
constexpr std::string_view kNotAddable = "can only add regular files";

// Takes tracked paths that hold something other than a file, a link or a folder now (a FIFO,
// a socket, a device) out of the index, so the snapshot records them as deleted, as the final
// commit does, instead of failing on them. True when there were any.
Result<bool> untrack_special_files(const ShadowTarget& target) {
  VQ_ASSIGN(platform::RunResult listed, run_git(target, {"ls-files", "-z"}));
  if (!listed.success()) return Error("git ls-files -z: " + trimmed(listed.err));
  std::string special;
  std::string_view rest(listed.out);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view path = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (path.empty()) continue;
    // Told by the entry itself: a link or junction is a link, whatever it leads to.
    const std::optional<platform::FileKind> kind =
        platform::kind_at(target.workspace / path_from_text(path));
    if (!kind || kind != platform::FileKind::kOther) continue;
    special.append(path);
    special.push_back('\0');
  }
  if (special.empty()) return false;
  const std::vector<std::string> args = {"--literal-pathspecs",
                                         "rm",
                                         "--cached",
                                         "--quiet",
                                         "--ignore-unmatch",
                                         "--pathspec-from-file=-",
                                         "--pathspec-file-nul"};
  platform::RunCommand cmd = git_command(target, args);
  cmd.input = std::move(special);
  auto ran = platform::run(cmd);
  if (!ran.ok()) return std::move(ran).error().context(std::string(ctx::kRunGit));
  if (!ran->success()) return Error("git " + joined(args) + ": " + trimmed(ran->err));
  return true;
}

// `git add --all --ignore-errors` of the whole workspace but the paths in `left_out`.
Result<platform::RunResult> stage_all_but(const ShadowTarget& target,
                                          const std::vector<std::string>& left_out) {
  std::string pathspecs(".");
  pathspecs.push_back('\0');
  for (const std::string& path : left_out) {
    pathspecs += ":(exclude,literal)" + path;
    pathspecs.push_back('\0');
  }
  platform::RunCommand cmd = git_command(
      target, {"add", "--all", "--ignore-errors", "--pathspec-from-file=-", "--pathspec-file-nul"});
  cmd.input = std::move(pathspecs);
  auto ran = platform::run(cmd);
  if (!ran.ok()) return std::move(ran).error().context(std::string(ctx::kRunGit));
  return ran;
}

platform::RunCommand git_command(const ShadowTarget& target, const std::vector<std::string>& args) {
  const fs::path shadow = target.session_dir / "shadow.git";
  platform::RunCommand cmd;
  cmd.program = "git";
  cmd.args = {"--git-dir=" + git_path_text(shadow),
              "--work-tree=" + git_path_text(target.workspace),
              "-c",
              "core.bare=false",
              "-c",
              "commit.gpgsign=false",
              "-c",
              "core.fsmonitor=false",
              "-c",
              "gc.auto=0",
              "-c",
              "core.autocrlf=false",
              "-c",
              "core.hooksPath=" + git_path_text(shadow / "hooks"),
              "-c",
              "user.name=vantorque",
              "-c",
              "user.email=" + std::string(kSnapshotEmail)};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = path_from_text(git_path_text(target.workspace));
  cmd.unset_env = clean_env_names();
  return cmd;
}

}  // namespace

std::vector<std::string> ignore_list(const nlohmann::json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto it = config.find("ignore");
  if (it == config.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string exclude_file(const std::vector<std::string>& ignore) {
  std::string out;
  for (std::string_view name : kDefaultIgnores) {
    if (name == ".git") continue;
    out += name;
    out += "/\n";
  }
  for (const auto& name : ignore) out += name + "/\n";
  out += ".DS_Store\n";
  return out;
}

std::string git_path_text(const fs::path& path) {
  std::string text = path_bytes(path);
  if (text.starts_with("\\\\?\\") && !text.starts_with("\\\\?\\UNC\\")) return text.substr(4);
  return text;
}

ShortStat parse_shortstat(std::string_view text) {
  ShortStat out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    std::string_view piece =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    auto next_word = [&piece]() {
      std::size_t start = 0;
      while (start < piece.size() && utf8::is_whitespace(static_cast<unsigned char>(piece[start])))
        ++start;
      std::size_t end = start;
      while (end < piece.size() && !utf8::is_whitespace(static_cast<unsigned char>(piece[end])))
        ++end;
      std::string_view word = piece.substr(start, end - start);
      piece.remove_prefix(end);
      return word;
    };
    std::string_view number = next_word();
    std::string_view kind = next_word();
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) continue;
    if (kind.starts_with("file")) {
      out.files_changed = n;
    } else if (kind.starts_with("insertion")) {
      out.insertions = n;
    } else if (kind.starts_with("deletion")) {
      out.deletions = n;
    }
  }
  return out;
}

Result<platform::RunResult> run_git(const ShadowTarget& target,
                                    const std::vector<std::string>& args) {
  auto ran = platform::run(git_command(target, args));
  if (!ran.ok()) return std::move(ran).error().context(std::string(ctx::kRunGit));
  return ran;
}

Result<platform::RunResult> run_git(const ShadowTarget& target,
                                    const std::vector<std::string>& args, std::string input) {
  platform::RunCommand cmd = git_command(target, args);
  cmd.input = std::move(input);
  auto ran = platform::run(cmd);
  if (!ran.ok()) return std::move(ran).error().context(std::string(ctx::kRunGit));
  return ran;
}

Result<std::string> git_ok(const ShadowTarget& target, const std::vector<std::string>& args) {
  VQ_ASSIGN(platform::RunResult ran, run_git(target, args));
  if (!ran.success()) return Error("git " + joined(args) + ": " + trimmed(ran.err));
  return utf8::lossy(ran.out);
}

std::vector<std::string> paths_git_could_not_add(std::string_view stderr_text) {
  // Each form git names such a path in, by what stands before and after it on the line.
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"error: '", "' does not have a commit checked out"},
      {"fatal: unable to stat '", "': "},
      {"error: unable to stat '", "': "},
      {"error: unable to index file '", "'"},
      {"error: open(\"", "\"): "},
      {"error: short read while indexing ", ""},
  };
  std::vector<std::string> out;
  for (std::string_view line : utf8::split_lines(stderr_text)) {
    for (const auto& [before, after] : kForms) {
      if (!line.starts_with(before)) continue;
      std::string_view rest = line.substr(before.size());
      const std::size_t end = after.empty() ? rest.size() : rest.rfind(after);
      if (end == std::string_view::npos || end == 0) continue;
      std::string path(rest.substr(0, end));
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
      break;
    }
  }
  return out;
}

Result<void> check_shadow_repository(const fs::path& session_dir) {
  const fs::path shadow = session_dir / "shadow.git";
  auto listed = platform::real_file_ops().list_directory(shadow);
  const std::string named = "the shadow repository " + path_lossy(shadow);
  const std::string advice = "; move it aside, nothing is written through it";
  if (!listed) {
    if (platform::is_not_found(listed.error())) return ok();
    const int code = platform::io_error_code(listed.error());
    if (code == ELOOP) return Error(named + " is a link" + advice);
    if (code == ENOTDIR) return Error(named + " is not a folder" + advice);
    return std::move(listed).error().context(named);
  }
  for (const platform::DirEntry& entry : *listed) {
    if (entry.kind == platform::FileKind::kSymlink)
      return Error(named + " holds a link at " + path_lossy(entry.name) + advice);
  }
  return ok();
}

Result<void> prepare_shadow_repository(const ShadowTarget& target) {
  std::lock_guard hold(snapshot_lock);
  VQ_TRY(check_shadow_repository(target.session_dir));
  const fs::path shadow = target.session_dir / "shadow.git";
  if (!platform::kind_at(shadow / "HEAD")) VQ_TRY(create_repository(target, shadow));
  return ok();
}

Result<std::optional<schema::Envelope>> shadow_snapshot(const ShadowTarget& target,
                                                        std::string_view reason) {
  std::lock_guard hold(snapshot_lock);
  // git follows a work tree that is a link: a workspace swapped for one (into the candidate's
  // home) or handed to someone else since the start would have their files committed.
  auto why = platform::folder_distrust(target.workspace);
  if (!why.ok())
    return std::move(why).error().context("the workspace " + path_lossy(target.workspace));
  if (*why) {
    return Error("the workspace " + path_lossy(target.workspace) + " " + **why +
                 "; nothing of it is snapshotted");
  }
  VQ_TRY(check_shadow_repository(target.session_dir));
  const fs::path shadow = target.session_dir / "shadow.git";
  if (!platform::kind_at(shadow / "HEAD")) VQ_TRY(create_repository(target, shadow));

  const std::vector<std::string> add = {"add", "--all", "--ignore-errors", "."};
  VQ_ASSIGN(platform::RunResult staged, run_git(target, add));
  if (!staged.success() && staged.err.find(kNotAddable) != std::string::npos) {
    VQ_ASSIGN(bool untracked, untrack_special_files(target));
    if (untracked) {
      VQ_ASSIGN(staged, run_git(target, add));
    }
  }
  // A path git cannot add (a nested repository without a commit, a name it cannot stat) stops
  // the whole staging: it is left out and named, and everything else is staged.
  std::vector<std::string> left_out = paths_git_could_not_add(staged.err);
  for (int round = 0; round < kStagingRounds && !staged.success() &&
                      !only_files_skipped(staged.err) && !left_out.empty();
       ++round) {
    VQ_ASSIGN(staged, stage_all_but(target, left_out));
    std::size_t named = left_out.size();
    for (std::string& path : paths_git_could_not_add(staged.err)) {
      if (std::find(left_out.begin(), left_out.end(), path) == left_out.end()) {
        left_out.push_back(std::move(path));
      }
    }
    if (left_out.size() == named) break;
  }
  if (!staged.success() && !only_files_skipped(staged.err))
    return Error("git " + joined(add) + ": " + trimmed(staged.err));

  VQ_ASSIGN(platform::RunResult head,
            run_git(target, {"rev-parse", "--verify", "--quiet", "HEAD"}));
  if (head.success()) {
    VQ_ASSIGN(platform::RunResult diff, run_git(target, {"diff", "--cached", "--quiet"}));
    // The final snapshot is the one that names what it left out, changed or not.
    if (diff.success() && (left_out.empty() || reason != kFinalReason)) {
      return std::optional<schema::Envelope>();
    }
  }
  VQ_TRY(git_ok(
      target, {"commit", "--quiet", "--no-verify", "--allow-empty", "-m", commit_message(reason)}));
  VQ_ASSIGN(std::string id, git_ok(target, {"rev-parse", "HEAD"}));
  VQ_ASSIGN(std::string stat, git_ok(target, {"show", "--shortstat", "--format=", "HEAD"}));
  const ShortStat counts = parse_shortstat(stat);

  schema::Envelope envelope;
  envelope.session = target.session_id;
  envelope.source = "workspace";
  envelope.surface = schema::Surface::Watcher;
  envelope.received_at = time::now_utc();
  envelope.payload = json::Value::object({{"type", "snapshot"},
                                          {"commit", std::string(utf8::trim(id))},
                                          {"files_changed", counts.files_changed},
                                          {"insertions", counts.insertions},
                                          {"deletions", counts.deletions},
                                          {"reason", std::string(reason)}});
  if (!left_out.empty()) {
    std::sort(left_out.begin(), left_out.end());
    envelope.payload["left_out"] = left_out;
  }
  return std::optional<schema::Envelope>(std::move(envelope));
}

}  // namespace vq::git
