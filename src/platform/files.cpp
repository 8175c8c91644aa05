// The file operations that are the same on every system, over FileOps and the few steps that
// differ (files_os.hpp).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/file_info.hpp"
#include "platform/files.hpp"
#include "platform/files_os.hpp"
#include "platform/process.hpp"

namespace vq::platform {

namespace fs = std::filesystem;

namespace {

// How many temporary names one write tries before giving up on a folder full of others' files.
constexpr int kTempNameAttempts = 100;

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_descriptor(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) close_descriptor(fd_);
}

Result<FileInfo> FileOps::link_info(const fs::path& path) {
  return platform::link_info(path);
}

Result<std::optional<File>> FileOps::open_regular(const fs::path& path) {
  return platform::open_regular(path);
}

Result<bool> FileOps::try_lock_open(File& file) {
  return platform::try_lock(file);
}

int io_error_code(const Error& error) {
  const IoError* e = error.find<IoError>();
  return e ? e->code : 0;
}

bool is_not_found(const Error& error) {
  return io_error_code(error) == ENOENT;
}

bool is_no_space(const Error& error) {
  const int code = io_error_code(error);
#ifdef EDQUOT
  if (code == EDQUOT) return true;
#endif
  return code == ENOSPC;
}

Result<fs::path> move_aside(const fs::path& path, FileOps& ops) {
  for (std::uint64_t n = 1;; ++n) {
    fs::path aside = path;
    aside += ".aside-" + std::to_string(n);
    auto there = ops.link_info(aside);
    if (there) continue;
    if (!is_not_found(there.error())) return std::move(there).error();
    VQ_TRY(ops.rename(path, aside));
    VQ_TRY(ops.sync_directory(path.parent_path()));
    return aside;
  }
}

fs::path atomic_temp_path(const fs::path& target, std::uint64_t serial, std::string_view suffix) {
  fs::path tmp = target;
  tmp += "." + std::string(suffix) + std::to_string(current_process_id()) + "-" +
         std::to_string(serial);
  return tmp;
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, unsigned mode,
                          FileOps& ops) {
  AtomicWrite how;
  how.mode = mode;
  return write_atomic(target, bytes, how, ops);
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how,
                          FileOps& ops) {
  VQ_ASSIGN(AtomicFile file, AtomicFile::create(target, how, ops));
  VQ_TRY(file.write(bytes));
  return file.commit();
}

namespace {

// The permissions a temporary is born with, and whether they must come out exactly so.
struct TempMode {
  unsigned mode = kPrivateFileMode;
  bool exact = false;
};

// Makes the target's missing parents when asked, and decides the temporary's mode.
Result<TempMode> prepare_temp(const fs::path& target, const AtomicWrite& how, FileOps& ops) {
  const fs::path parent = target.parent_path();
  if (how.create_parents && !parent.empty()) {
    auto made = ops.create_directories(parent, kPrivateDirMode);
    if (!made) return std::move(made).error().context("create " + parent.string());
  }
  TempMode out{how.mode, false};
  if (how.keep_mode) {
    if (auto existing = regular_file_mode(target)) out = {*existing & how.kept_bits, true};
  }
  return out;
}

}  // namespace

AtomicFile::AtomicFile(FileOps& ops, fs::path target, fs::path temp, File file,
                       const AtomicWrite& how)
    : ops_(&ops),
      target_(std::move(target)),
      temp_(std::move(temp)),
      file_(std::move(file)),
      label_write_failures_(how.label_write_failures),
      label_steps_(how.label_steps),
      require_directory_sync_(how.require_directory_sync) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : ops_(other.ops_),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      file_(std::move(other.file_)),
      label_write_failures_(other.label_write_failures_),
      label_steps_(other.label_steps_),
      require_directory_sync_(other.require_directory_sync_),
      finished_(other.finished_),
      committed_(other.committed_),
      abandoned_(other.abandoned_) {}

Result<AtomicFile> AtomicFile::create(const fs::path& target, const AtomicWrite& how,
                                      FileOps& ops) {
  VQ_ASSIGN(TempMode mode, prepare_temp(target, how, ops));
  // Every write gets a name of its own, created exclusively so it is born with `mode` and no
  // planted link is followed. A file already at a name may be another writer's live one (a
  // process of another pid namespace, a pid reused after a crash): it is left alone and the
  // next name tried.
  static std::atomic<std::uint64_t> serial{0};
  fs::path tmp;
  std::optional<Result<File>> created;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    tmp = atomic_temp_path(target, serial++, how.temp_suffix);
    created = ops.create(tmp, CreateMode::kExclusive, mode.mode);
    if (*created || io_error_code(created->error()) != EEXIST) break;
  }
  return adopt(ops, target, std::move(tmp), std::move(*created), how,
               mode.exact ? &mode.mode : nullptr);
}

Result<AtomicFile> AtomicFile::create(const fs::path& target, const fs::path& temp,
                                      const AtomicWrite& how, FileOps& ops) {
  VQ_ASSIGN(TempMode mode, prepare_temp(target, how, ops));
  return adopt(ops, target, temp, ops.create(temp, CreateMode::kTruncate, mode.mode), how,
               mode.exact ? &mode.mode : nullptr);
}

Result<AtomicFile> AtomicFile::adopt(FileOps& ops, const fs::path& target, fs::path temp,
                                     Result<File> created, const AtomicWrite& how,
                                     const unsigned* exact_mode) {
  if (!created) {
    Error error = std::move(created).error();
    if (how.label_steps) error.context("write " + temp.string());
    return error;
  }
  AtomicFile file(ops, target, std::move(temp), std::move(created).value(), how);
  // The creation mode went through the umask; a kept mode must come out exactly as it was.
  if (exact_mode) {
    if (auto r = set_file_mode(file.file_, *exact_mode); !r) {
      return file.write_failed(std::move(r).error());
    }
  }
  return file;
}

Error AtomicFile::write_failed(Error error) const {
  if (label_write_failures_) error.context("write " + temp_.string());
  return error;
}

Result<void> AtomicFile::write(std::string_view bytes) {
  if (auto r = write_all(*ops_, file_, bytes); !r) return write_failed(std::move(r).error());
  return ok();
}

Result<void> AtomicFile::finish() {
  if (auto r = ops_->sync(file_); !r) return write_failed(std::move(r).error());
  if (auto r = ops_->close(file_); !r) return write_failed(std::move(r).error());
  finished_ = true;
  return ok();
}

Result<void> AtomicFile::commit() {
  if (!finished_) VQ_TRY(finish());
  if (auto r = ops_->rename(temp_, target_); !r) {
    Error error = std::move(r).error();
    if (label_steps_) error.context("rename to " + target_.string());
    return error;
  }
  committed_ = true;
  const fs::path parent = target_.parent_path();
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  if (auto r = ops_->sync_directory(dir); !r && require_directory_sync_) {
    Error error = std::move(r).error();
    if (label_steps_) error.context("sync " + dir.string());
    return error;
  }
  return ok();
}

void AtomicFile::abandon() {
  if (committed_ || abandoned_ || temp_.empty()) return;
  abandoned_ = true;
  file_ = File();
  (void)ops_->remove(temp_);
}

Result<File> create_owner_only(const fs::path& path, unsigned mode, FileOps& ops) {
  auto created = ops.create(path, CreateMode::kExclusive, mode);
  if (!created) return std::move(created).error().context("create " + path.string());
  return created;
}

Result<void> create_private_dirs(const fs::path& dir, FileOps& ops) {
  auto made = ops.create_directories(dir, kPrivateDirMode);
  if (!made) return std::move(made).error().context("create " + dir.string());
  return ok();
}

Error not_regular_file(std::string_view what) {
  return Error::with(IoError{EINVAL}, std::string(what) + ", not a regular file");
}

Error too_large(std::uint64_t max_bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024;
  std::string size;
  if (max_bytes >= kMiB && max_bytes % kMiB == 0) {
    size = std::to_string(max_bytes / kMiB) + " MiB";
  } else if (max_bytes >= kKiB && max_bytes % kKiB == 0) {
    size = std::to_string(max_bytes / kKiB) + " KiB";
  } else {
    size = std::to_string(max_bytes) + " bytes";
  }
  return Error::with(IoError{EFBIG}, "larger than " + size);
}

namespace files_cpp {
namespace {

// The rest of an open file, of which `expected` bytes are known to wait (0 when that is not
// known). The string never takes more room than the bound and one byte: a string left to grow by
// itself doubles, so a read refused at the bound would have held twice it.
Result<std::string> read_bounded(FileOps& ops, File& file, std::uint64_t max_bytes,
                                 std::uint64_t expected) {
  std::string out;
  const std::uint64_t room = max_bytes == ~std::uint64_t{0} ? max_bytes : max_bytes + 1;
  if (expected > 0) out.reserve(static_cast<std::size_t>(std::min(expected + 1, room)));
  std::size_t chunk = 64 * 1024;
  for (;;) {
    const std::size_t old = out.size();
    // Near the bound only what is left is asked for, and one byte more to tell a file that
    // ends there from one that goes on.
    const std::uint64_t left = max_bytes - old;
    const std::size_t want = left < chunk ? static_cast<std::size_t>(left) + 1 : chunk;
    if (old + want > out.capacity()) {
      const std::uint64_t grown = std::max<std::uint64_t>(out.capacity() * 2, old + want);
      out.reserve(static_cast<std::size_t>(std::min(grown, room)));
    }
    out.resize(old + want);
    VQ_ASSIGN(std::size_t n, ops.read(file, out.data() + old, want));
    out.resize(old + n);
    if (n == 0) return out;
    if (out.size() > max_bytes) return too_large(max_bytes);
    if (chunk < kFileReadPiece) chunk *= 2;
  }
}

}  // namespace
}  // namespace files_cpp

namespace {

Result<std::string> read_whole(const fs::path& path, FileOps& ops, OpenMode how,
                               std::uint64_t max_bytes) {
  VQ_ASSIGN(File file, ops.open(path, how));
  VQ_ASSIGN(FileStatus st, ops.status(file));
  if (st.directory) return io_error(EISDIR);
  // A regular file already past the bound is refused unread.
  if (st.regular && st.size > max_bytes) return too_large(max_bytes);
  return files_cpp::read_bounded(ops, file, max_bytes, st.regular ? st.size : 0);
}

}  // namespace

Result<std::string> read_file(const fs::path& path, FileOps& ops) {
  return read_whole(path, ops, OpenMode::kRead, ~std::uint64_t{0});
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes, FileOps& ops) {
  return read_whole(path, ops, OpenMode::kRead, max_bytes);
}

Result<std::string> read_named_file(const fs::path& path, std::uint64_t max_bytes, FileOps& ops) {
  return read_whole(path, ops, OpenMode::kReadAny, max_bytes);
}

Result<std::string> read_own_file(const fs::path& path, FileOps& ops) {
  return read_whole(path, ops, OpenMode::kReadOwn, ~std::uint64_t{0});
}

Result<std::string> read_own_file(const fs::path& path, std::uint64_t max_bytes, FileOps& ops) {
  return read_whole(path, ops, OpenMode::kReadOwn, max_bytes);
}

Result<void> remove_tree(const fs::path& path, FileOps& ops) {
  auto entries = ops.list_directory(path);
  if (!entries) {
    const int code = io_error_code(entries.error());
    if (code == ENOENT) return ok();
    if (code != ENOTDIR && code != ELOOP) return std::move(entries).error();
    // A file, or a link: the link goes, never what it leads to.
    auto removed = ops.remove(path);
    if (!removed && !is_not_found(removed.error())) return removed;
    return ok();
  }
  for (const DirEntry& entry : *entries) {
    const fs::path child = path / entry.name;
    if (entry.kind == FileKind::kDirectory) {
      // A folder swapped for a link since the listing is refused by its own listing and then
      // removed as the link it is.
      VQ_TRY(remove_tree(child, ops));
      continue;
    }
    auto removed = ops.remove(child);
    if (!removed && !is_not_found(removed.error())) return removed;
  }
  auto removed = ops.remove_directory(path);
  if (!removed && !is_not_found(removed.error())) return removed;
  return ok();
}

Result<void> write_all(FileOps& ops, File& file, std::string_view bytes) {
  while (!bytes.empty()) {
    VQ_ASSIGN(std::size_t n, ops.write(file, bytes));
    // No progress would loop for ever.
    if (n == 0) return Error::with(IoError{EIO}, "failed to write whole buffer");
    bytes.remove_prefix(n);
  }
  return ok();
}

Result<std::string> read_rest(FileOps& ops, File& file, std::uint64_t max_bytes) {
  return files_cpp::read_bounded(ops, file, max_bytes, 0);
}

}  // namespace vq::platform
