#include "git/snapshot_files.hpp"

#include <charconv>
#include <vector>

#include "base/crypto.hpp"
#include "platform/file_info.hpp"

namespace vq::git {
namespace snapshot_files_cpp {
namespace {

// How many snapshots back the search for one before the start may go.
constexpr int kSearchDepth = 64;
constexpr std::string_view kStartSubject = "vantorque start ";

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Commit {
  std::string id;
  std::int64_t committed_secs = 0;
};

// From lines "{id} {committer time} {subject}", newest first: the first that is not a start
// snapshot made at or after `since`; none when every line is one. `passed_over` counts those
// passed over.
std::optional<Commit> pick(std::string_view log, std::int64_t since, std::size_t& passed_over) {
  std::optional<Commit> last;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    const std::size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    const std::size_t b = line.find(' ', a + 1);
    const std::optional<std::int64_t> at = number(
        line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
    if (!at) continue;
    const std::string_view subject =
        b == std::string_view::npos ? std::string_view() : line.substr(b + 1);
    last = Commit{std::string(line.substr(0, a)), *at};
    if (!(subject.starts_with(kStartSubject) && *at >= since)) return last;
    ++passed_over;
  }
  return std::nullopt;
}

// Entries of `ls-tree -r -z -l`: "{mode} {type} {id} {size padded}\t{path}\0".
std::map<std::string, SnapshotFile> tree_files(std::string_view listing) {
  std::map<std::string, SnapshotFile> files;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    std::string_view entry = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    std::vector<std::string_view> words;
    std::string_view head = entry.substr(0, tab);
    while (!head.empty()) {
      const std::size_t space = head.find(' ');
      if (space != 0) words.push_back(head.substr(0, space));
      head.remove_prefix(space == std::string_view::npos ? head.size() : space + 1);
    }
    // Regular files only: links and nested repositories are no files of the watcher's.
    if (words.size() != 4 || words[1] != "blob" || (words[0] != "100644" && words[0] != "100755"))
      continue;
    const std::optional<std::int64_t> size = number(words[3]);
    if (!size || *size < 0) continue;
    files[std::string(entry.substr(tab + 1))] =
        SnapshotFile{static_cast<std::uint64_t>(*size), std::string(words[2])};
  }
  return files;
}

}  // namespace
}  // namespace snapshot_files_cpp

Result<std::optional<SnapshotFiles>> snapshot_before(const ShadowTarget& target, std::int64_t since,
                                                     std::size_t* passed_over) {
  std::size_t passed = 0;
  if (passed_over) *passed_over = 0;
  if (!platform::kind_at(target.session_dir / "shadow.git" / "HEAD"))
    return std::optional<SnapshotFiles>();
  VQ_ASSIGN(platform::RunResult head,
            run_git(target, {"rev-parse", "--verify", "--quiet", "HEAD"}));
  if (!head.success()) return std::optional<SnapshotFiles>();
  VQ_ASSIGN(std::string log,
            git_ok(target, {"log", "-n", std::to_string(snapshot_files_cpp::kSearchDepth),
                            "--format=%H %ct %s", "HEAD"}));
  const std::optional<snapshot_files_cpp::Commit> commit =
      snapshot_files_cpp::pick(log, since, passed);
  if (passed_over) *passed_over = passed;
  if (!commit) return std::optional<SnapshotFiles>();
  VQ_ASSIGN(platform::RunResult listed,
            run_git(target, {"ls-tree", "-r", "-z", "-l", "--full-tree", commit->id}));
  if (!listed.success()) return Error("git ls-tree -r -z -l --full-tree " + commit->id);
  return std::optional<SnapshotFiles>(SnapshotFiles{commit->id, commit->committed_secs,
                                                    snapshot_files_cpp::tree_files(listed.out)});
}

Result<std::set<std::string>> ignored_paths(const ShadowTarget& target,
                                            const std::vector<std::string>& paths) {
  std::set<std::string> ignored;
  if (paths.empty()) return ignored;
  std::string input;
  for (const std::string& path : paths) {
    input += path;
    input.push_back('\0');
  }
  const std::vector<std::string> args = {"check-ignore", "-z", "--stdin", "--no-index"};
  VQ_ASSIGN(platform::RunResult ran, run_git(target, args, std::move(input)));
  // 1: none of them is ignored.
  if (!ran.success() && ran.exit_code != 1) {
    std::string_view err(ran.err);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
    return Error("git check-ignore -z --stdin --no-index: " + std::string(err));
  }
  std::string_view out(ran.out);
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    if (end != 0) ignored.emplace(out.substr(0, end));
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
  }
  return ignored;
}

std::string blob_id(std::string_view contents) {
  crypto::Sha1 hash;
  hash.update("blob " + std::to_string(contents.size()));
  hash.update(std::string_view("\0", 1));
  hash.update(contents);
  return crypto::hex_encode(hash.finish());
}

}  // namespace vq::git
