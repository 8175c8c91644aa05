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

// Unpacks a tar stream (gzip-compressed when it starts with 1F 8B) into `target`, which is
// missing or an empty directory. The entries go into a temporary sibling
// ".vantorque-unpack-{hex}" first; when that holds exactly one directory, its contents become
// the workspace. Leading roots and "." steps of names are dropped; entries with a ".." step,
// hard links to such names, symbolic links that lead outside the workspace (judged once it is in
// place) or nowhere, devices, FIFOs and sockets are skipped; an entry that would be written through
// a link unpacked earlier is refused. Like a copied folder, an archive brings no git repository:
// every entry inside a ".git" folder (or a
// ".git" file) is skipped, and so is every folder git would take as a repository (a HEAD beside
// objects and refs, folders, links or files), so no configuration or hook of the archive's runs in
// the candidate's git; what was left out so is the answer. Nothing unpacked is writable by others,
// whatever the umask, and every folder can be listed and entered by the candidate. ZIP archives (by
// the URL's name or by their signature) are refused with "zip archives are not supported yet; use
// .tar.gz". The temporary directory never outlives the call. With `held`, the unpack happens in the
// folders it holds: only the folder held for the target is replaced ("{target} is no longer the
// folder made for the workspace" when another stands at its name), and afterwards it holds the
// folder moved into its place. Without, the target's parent is made and held here.
Result<LeftOut> unpack_archive(std::string_view url, std::string_view bytes,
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

// Removes the links and junctions in the tree under `root` whose target, followed through the
// links now in the tree, lies outside it (a chain of links that each look harmless can still
// lead out) or is missing. A link is never walked into. Links are told by `links` (link_info by
// default).
void drop_escaping_links(const std::filesystem::path& root, const platform::LinkInfo& links = {});

}  // namespace vq::start::provision
