// Filling a workspace from files on this machine: a workspace archive held in memory unpacked
// into its target, and a local directory tree copied. Both stay inside their target: nothing of
// an archive or a copied tree can name, link to or write through a place outside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/file_info.hpp"
#include "platform/folder.hpp"

namespace vq::start::provision {

// The folder a workspace is made in and the workspace folder made at `name` in it, both held
// open, so that what fills, replaces or removes the workspace acts on these folders whatever
// is renamed around them.
struct HeldTarget {
  platform::Folder parent;
  platform::Folder folder;  // closed while nothing is there yet
  std::filesystem::path name;
};

// What an unpack left out because git would take it as a repository of its own: ".git" folders
// and files, and folders that hold what makes one (a HEAD beside objects and refs, or beside a
// commondir). `names` are the first of them as the archive names them (with "/"), `count` all.
struct LeftOut {
  std::vector<std::string> names;
  std::size_t count = 0;
};

// "left out {count} entries that git would run: {names}" (the first few, then how many more).
std::string left_out_text(const LeftOut& left_out);
// "dropped {count} links that lead out of the workspace or nowhere: {names}" (the same way).
std::string dropped_links_text(const LeftOut& dropped);

// What the judge of a filled workspace took out of it: in `repositories` what git would take as
// a repository of its own (".git" folders and files, folders that hold what makes one), in
// `links` the links and junctions that led out of the workspace or nowhere.
struct Judged {
  LeftOut repositories;
  LeftOut links;
};

// How a workspace is judged. `own_git`: its top holds the clone's own ".git", which is neither
// walked nor left out, and the top is not judged as a repository (git takes that ".git" first).
// `top`: the name of the archive's single top folder that became the workspace; the names left
// out are shown under it, and when it is a repository none of it stays.
struct JudgeRules {
  bool own_git = false;
  std::string top;
};

// Judges the filled workspace held in `workspace` before anything is installed into it or
// recorded, whatever filled it: every ".git" (but the clone's own) and every folder git would
// take as a repository (a HEAD beside objects and refs, folders, links or files, or beside a
// commondir) is removed, so no configuration or hook of the source runs in the candidate's git;
// every link or junction whose target, followed through the links now in the tree, lies outside
// the workspace or is missing is removed, and none is walked into; every folder is closed to
// others' writes. One walk, holding one folder open at a time however deep the tree: an error
// met on the way fails it, naming the folder, and what it took out so far stays out. Links are
// told by `links` as well as by the listing (a junction a test names).
Result<Judged> judge_workspace(const platform::Folder& workspace, const JudgeRules& rules = {},
                               const platform::LinkInfo& links = {});

// Unpacks a tar stream (gzip-compressed when it starts with 1F 8B) into `target`, which is
// missing or an empty directory. The entries go into a temporary sibling
// ".vantorque-unpack-{hex}" first; when that holds exactly one directory, its contents become
// the workspace. Leading roots and "." steps of names are dropped; entries with a ".." step,
// hard links to such names or to anything but a file unpacked before, symbolic links that lead
// outside the directory as written, devices, FIFOs and sockets are skipped; a hard link inside
// the tree is made as the archive holds it (both names); an entry that would be written through a
// link unpacked earlier is refused, and so is one that lies deeper than a workspace holds (a few
// hundred names). Every entry inside a ".git" folder (or a ".git" file) is skipped, and the
// workspace, once in place, is judged by judge_workspace; what was left out and dropped is the
// answer. Nothing unpacked is writable by others, whatever the umask, and every folder can be
// listed and entered by the candidate. ZIP archives (by
// the URL's name or by their signature) are refused with "zip archives are not supported yet; use
// .tar.gz". The temporary directory never outlives the call. With `held`, the unpack happens in the
// folders it holds: only the folder held for the target is replaced ("{target} is no longer the
// folder made for the workspace" when another stands at its name), and afterwards it holds the
// folder moved into its place. Without, the target's parent is made and held here.
Result<Judged> unpack_archive(std::string_view url, std::string_view bytes,
                              const std::filesystem::path& target, HeldTarget* held = nullptr);

// Whether the folder at `target` is still the one `held` names, the one made for the
// workspace: "{target} is no longer the folder made for the workspace" when another stands
// there (or nothing).
Result<void> still_held(const std::filesystem::path& target, const platform::FileId& held);

// Copies the tree under `source` into `destination`, leaving out every entry named ".git". A
// symbolic link to a file inside the source is copied as a regular file with that file's
// contents; links to directories, dangling links and links that lead out of the source are
// skipped. The first failure ends the copy.
// Links and junctions are told by `links` (link_info by default).
Result<void> copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const platform::LinkInfo& links = {});

}  // namespace vq::start::provision
