#include "platform/folder.hpp"

#include "platform/files.hpp"

namespace vq::platform {

Result<Folder> Folder::open_path(const std::filesystem::path& path) {
  VQ_ASSIGN(Folder at, root_of(path));
  for (const std::filesystem::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    VQ_ASSIGN(Folder next, at.open(part));
    at = std::move(next);
  }
  return at;
}

Result<bool> Folder::remove_folder(const std::filesystem::path& name,
                                   const FileId& expected) const {
  auto found = entry_id(name);
  if (!found) {
    if (is_not_found(found.error())) return false;
    return std::move(found).error();
  }
  if (*found != expected) return false;
  {
    // Held while it is emptied, so that it stays the folder emptied.
    VQ_ASSIGN(Folder child, open(name));
    if (child.id() != expected) return false;
    VQ_TRY(child.remove_contents());
  }
  // Once more, now that it is let go (where folders are held by handles a held one cannot go):
  // only that folder goes, not one renamed to its name meanwhile.
  auto still = entry_id(name);
  if (!still || *still != expected) return false;
  VQ_TRY(remove_empty(name));
  return true;
}

}  // namespace vq::platform
