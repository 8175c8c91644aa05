// Durable file operations: atomic replacement of a file, owner-only creation, private
// directories, whole-file reads and advisory lock files. Every descriptor is opened close-on-exec
// so nothing leaks into child processes.
//
// The primitive steps sit behind `FileOps`, a small interface whose real implementation talks to
// the operating system; tests hand in a decorator that makes one step fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vq::platform {

// The operating-system error code behind a failed file operation; it sits on the error's root
// so callers can tell a missing file from an unreadable one without reading text.
struct IoError {
  int code = 0;
};

// An error for the OS error `code`: "{description} (os error {code})" with an IoError payload.
Error io_error(int code);
// The OS error code of `error`, or 0 when it did not come from the OS.
int io_error_code(const Error& error);
// True when `error` says the file or directory does not exist.
bool is_not_found(const Error& error);
// Whether the error is a write that found no room on its disk (or over its quota).
bool is_no_space(const Error& error);

// What a reader of a file asks for at a time: few calls for a file of many records, and little
// memory beside the line it holds.
inline constexpr std::size_t kFileReadPiece = std::size_t{1} << 20;

// Owner-only modes of the private data: directories 0700, files 0600.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// An open file descriptor, closed when the File goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// How `FileOps::create` treats an existing file.
enum class CreateMode {
  kExclusive,  // fail when the path exists (a symbolic link included)
  kTruncate,   // open an existing regular file and empty it; a symbolic link is refused
};

// How `FileOps::open` opens an existing file.
enum class OpenMode {
  // Read only, a regular file or a folder: anything else (a FIFO, a device, a socket) fails at
  // once with `not_regular_file`, so a special file put where the program keeps its own files
  // is an error, never a wait.
  kRead,
  // As kRead, for a file of the program's own in its data home: a symbolic link (on Windows any
  // reparse point) there is refused with ELOOP, never followed, so whatever it leads to is
  // never read in its place.
  kReadOwn,
  // Read only, whatever the path holds: an input the user names may be a pipe ("<(...)").
  kReadAny,
  // Read and append, created 0600 when missing: the program's own files (a journal, a spool).
  // A symbolic link (any reparse point) at the path is refused with ELOOP, so nothing is ever
  // written through one to a file outside the data home.
  kAppendCreate,
  // As kAppendCreate, for a file that other processes write as well (a log that a child takes
  // as its standard error): every write through the file, or through a copy of its handle that
  // a child inherited, lands at the end, wherever the handle stands. Such a file is never
  // truncated; on Windows it cannot be.
  kAppendShared,
};

// The error of a path that holds `what` ("a FIFO", "a socket") where a regular file is read:
// "{what}, not a regular file", with EINVAL as its OS error.
Error not_regular_file(std::string_view what);

// What `FileOps::status` tells of an open file.
struct FileStatus {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  unsigned mode = 0;       // the permission bits
  std::int64_t mtime = 0;  // last modification, whole seconds since the epoch
};

// What a path names; a symbolic link (on Windows any reparse point, a junction included) is
// kSymlink wherever a call says it does not follow links.
enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

// One entry of a folder: its name and what the entry is itself, a link never followed.
struct DirEntry {
  std::filesystem::path name;
  FileKind kind = FileKind::kOther;
};

class FileLock;

// What is at a path, as link_info (platform/file_info.hpp) and FileOps::link_info tell it.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
  // The last modification: whole seconds since the epoch and the nanoseconds after them.
  std::int64_t mtime_secs = 0;
  std::uint32_t mtime_nanos = 0;
};

// The primitive file-system steps every durable operation, the journal, the session key and the
// bundle are made of, behind one interface so a test can make any single step fail (a write, a
// flush, a cut, a link) without touching the machine. Errors are bare OS errors (see io_error);
// callers add the context.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates `dir` and every missing ancestor with `mode`; existing directories are kept as they
  // are.
  virtual Result<void> create_directories(const std::filesystem::path& dir, unsigned mode) = 0;
  // Opens `path` for writing only, creating it with `mode` (the permissions it is born with).
  virtual Result<File> create(const std::filesystem::path& path, CreateMode how, unsigned mode) = 0;
  virtual Result<File> open(const std::filesystem::path& path, OpenMode how) = 0;
  // One write call; it may write fewer bytes than asked (interrupted calls are repeated).
  virtual Result<std::size_t> write(File& file, std::string_view bytes) = 0;
  // One read call; 0 at the end of the file.
  virtual Result<std::size_t> read(File& file, char* data, std::size_t size) = 0;
  virtual Result<void> seek(File& file, std::uint64_t offset) = 0;
  virtual Result<void> truncate(File& file, std::uint64_t size) = 0;
  virtual Result<FileStatus> status(File& file) = 0;
  // Flushes the file's data and metadata to the disk.
  virtual Result<void> sync(File& file) = 0;
  // Closes the descriptor and reports a failure of the close itself.
  virtual Result<void> close(File& file) = 0;
  // Renames `from` over `to`, replacing an existing `to`.
  virtual Result<void> rename(const std::filesystem::path& from,
                              const std::filesystem::path& to) = 0;
  // Gives `from` the second name `to`; fails with EEXIST when `to` exists, so it never replaces.
  virtual Result<void> link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Deletes a file or a link itself (a link or junction to a folder too, never what it leads
  // to); not a folder. A read-only file is deleted as any other, as on POSIX systems.
  virtual Result<void> remove(const std::filesystem::path& path) = 0;
  // Deletes an empty folder; a link or junction to one is not a folder here (ENOTDIR).
  virtual Result<void> remove_directory(const std::filesystem::path& dir) = 0;
  // The entries of the folder `dir` ("." and ".." left out), in no set order. `dir` itself is
  // not followed either: a link or junction fails with ELOOP, anything else but a folder with
  // ENOTDIR.
  virtual Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& dir) = 0;
  // Flushes a directory's entries (a rename in it) to the disk.
  virtual Result<void> sync_directory(const std::filesystem::path& dir) = 0;
  // The length of the file at `path`; a missing file fails with ENOENT like any other failure.
  virtual Result<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // Whether anything, a dangling link included, is at `path`; failures other than "not found"
  // are errors.
  virtual Result<bool> exists(const std::filesystem::path& path) = 0;
  // Takes the exclusive lock of a lock file when it is free; none when another holder has it.
  virtual Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path) = 0;

  // The steps below have one implementation on every system (the free functions of the same
  // names); a test overrides them to fail one.

  // What `path` itself is (a link described, not followed); ENOENT when nothing is there.
  virtual Result<FileInfo> link_info(const std::filesystem::path& path);
  // A regular file opened for reading, links not followed; none when anything else is there
  // (see platform::open_regular).
  virtual Result<std::optional<File>> open_regular(const std::filesystem::path& path);
  // Takes the lock of an open file when it is free (see platform::try_lock); false when another
  // holder has it.
  virtual Result<bool> try_lock_open(File& file);
};

// The operating system's file operations.
FileOps& real_file_ops();

// How `write_atomic` and `AtomicFile` name their temporary sibling and treat the target's folder
// and mode.
struct AtomicWrite {
  unsigned mode = kPrivateFileMode;  // permissions a new target is born with
  // An existing target's permission bits carry over to its replacement, so rewriting a file of
  // another program neither widens nor narrows who may read it.
  bool keep_mode = false;
  // The bits of a kept mode that carry over (the rest are cleared).
  unsigned kept_bits = 07777;
  // Missing parent directories are created 0700 ("create {dir}"); otherwise a missing parent
  // fails the temporary file's creation.
  bool create_parents = true;
  // What the temporary name puts after the file name (see atomic_temp_path).
  std::string_view temp_suffix = "tmp";
  // A failed write, flush or close of the temporary file carries "write {tmp}" too; otherwise
  // it is the bare OS error.
  bool label_write_failures = false;
  // A failed creation carries "write {tmp}", a failed rename "rename to {target}" and a failed
  // flush of the folder "sync {dir}"; otherwise each is the bare OS error, for callers that say
  // what failed in words of their own.
  bool label_steps = true;
  // A failed flush of the folder after the rename fails the commit; otherwise it is let go, the
  // file being whole at its name either way.
  bool require_directory_sync = true;
};

// A private file replaced in a folder that is there already, each failure the bare OS error
// that the caller puts in words of its own (the journal's files, the bundle).
inline constexpr AtomicWrite kOwnFileWrite{.create_parents = false, .label_steps = false};

// The temporary sibling of `target` for the process's `serial`-th atomic write: the whole file
// name followed by ".{suffix}{pid}-{serial}" (state.json becomes state.json.tmp4242-0), so
// targets sharing a stem never share one.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::uint64_t serial,
                                       std::string_view suffix = "tmp");

// Replaces `target` with `bytes` so that readers see the old or the complete new content:
// creates missing parent directories 0700 ("create {dir}"), writes a new temporary sibling of its
// own born with `mode` ("write {tmp}" when it cannot be created; an existing file at a name is
// never touched, the next name is tried), flushes it, renames it over the target ("rename to
// {target}") and flushes the folder ("sync {dir}"). A failed write or flush of the temporary
// file is the bare OS error. On failure the temporary file is removed and the target is
// untouched. Concurrent writers of one target each install one whole version; the last rename
// wins.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          unsigned mode = kPrivateFileMode, FileOps& ops = real_file_ops());
// The same, with the choices of `how`.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          const AtomicWrite& how, FileOps& ops = real_file_ops());

// A file written in pieces that appears at its target whole or not at all: what is written goes
// to a temporary sibling, and `commit` flushes it to the disk, renames it over the target and
// flushes the folder, as write_atomic does for bytes in hand. Going away uncommitted (a failed
// step, an early return, an exception) closes and removes the temporary and leaves the target
// untouched. Errors are as write_atomic's, with the choices of `AtomicWrite`.
class AtomicFile {
 public:
  // A temporary of a name of its own (atomic_temp_path with `how.temp_suffix`), created
  // exclusively so no planted link is followed; a name already taken is left alone and the next
  // one tried.
  static Result<AtomicFile> create(const std::filesystem::path& target, const AtomicWrite& how,
                                   FileOps& ops = real_file_ops());
  // The temporary at the fixed name `temp`, emptied when a file is there: for a leftover that the
  // program's own recovery knows by its name (a journal's repair, a bundle's partial file).
  static Result<AtomicFile> create(const std::filesystem::path& target,
                                   const std::filesystem::path& temp, const AtomicWrite& how,
                                   FileOps& ops = real_file_ops());

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { abandon(); }

  // Writes every byte to the temporary.
  Result<void> write(std::string_view bytes);
  // Flushes the temporary to the disk and closes it: its content is whole there, not yet at the
  // target. `commit` does it when it has not been done.
  Result<void> finish();
  // Puts the temporary in the target's place: finish, rename, flush the folder. Once the rename
  // is done the write is committed, even when the folder's flush then fails. A failed step
  // leaves the temporary to `abandon` or the destructor, so a caller with files of its own
  // beside it can remove those first.
  Result<void> commit();
  // Closes and removes the temporary; nothing once committed.
  void abandon();

  // The open temporary, for a writer that goes through FileOps itself (a compressed stream).
  File& file() { return file_; }
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp() const { return temp_; }
  bool committed() const { return committed_; }

 private:
  AtomicFile(FileOps& ops, std::filesystem::path target, std::filesystem::path temp, File file,
             const AtomicWrite& how);
  // The writer of the temporary `temp` that `created` opened, given `exact_mode` when there is
  // one; the creation's failure as the choices of `how` say.
  static Result<AtomicFile> adopt(FileOps& ops, const std::filesystem::path& target,
                                  std::filesystem::path temp, Result<File> created,
                                  const AtomicWrite& how, const unsigned* exact_mode);
  // `error` with "write {tmp}" when write failures are labelled.
  Error write_failed(Error error) const;

  FileOps* ops_;
  std::filesystem::path target_;
  std::filesystem::path temp_;
  File file_;
  bool label_write_failures_;
  bool label_steps_;
  bool require_directory_sync_;
  bool finished_ = false;
  bool committed_ = false;
  bool abandoned_ = false;
};

// Creates a new file that must not exist yet, born with `mode`, open for writing.
// Fails with "create {path}" around the OS error (EEXIST when it exists).
Result<File> create_owner_only(const std::filesystem::path& path, unsigned mode = kPrivateFileMode,
                               FileOps& ops = real_file_ops());

// Creates `dir` and its missing ancestors 0700; "create {dir}" on failure.
Result<void> create_private_dirs(const std::filesystem::path& dir, FileOps& ops = real_file_ops());

// The error of a read that found more than `max_bytes`: "larger than {size}" ("4 MiB", "64 KiB"
// or "{n} bytes"), with EFBIG as its OS error.
Error too_large(std::uint64_t max_bytes);

// The cap of a file that holds one short value (an id, a process id, a path, an offset, a key):
// far above any, so such a file grown huge is refused, never held whole.
inline constexpr std::uint64_t kMaxValueFileBytes = 64 * 1024;

// The whole content of a regular file (OpenMode::kRead); the bare OS error on failure (callers
// add "read {path}").
Result<std::string> read_file(const std::filesystem::path& path, FileOps& ops = real_file_ops());
// The same, reading no more than `max_bytes` (and one byte past them, to know): a longer file
// fails with `too_large`, so a file grown huge costs no more memory than the bound.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                              FileOps& ops = real_file_ops());
// The same for a file of the program's own (OpenMode::kReadOwn): a link at `path` is refused.
Result<std::string> read_own_file(const std::filesystem::path& path,
                                  FileOps& ops = real_file_ops());
Result<std::string> read_own_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                  FileOps& ops = real_file_ops());
// The content of a file the user named, read to its end whatever it is (OpenMode::kReadAny: a
// pipe such as "<(...)" too), and at most `max_bytes` of it: past them `too_large`, so a link to
// a device that never ends or a huge file is an error, never all of the memory.
Result<std::string> read_named_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    FileOps& ops = real_file_ops());

// Opens a regular file for reading, without following a symbolic link and without blocking on a
// FIFO or device: none when the path holds anything but a regular file. The type is checked on
// the open descriptor, so a file swapped between a stat and the open is never read. The bare OS
// error on failure.
Result<std::optional<File>> open_regular(const std::filesystem::path& path);

// What a path that the user named for a command's output holds, links followed, and so how it
// is written: a missing or regular file is replaced atomically (a regular one keeping its mode,
// a link's target replaced and the link kept); a FIFO or a character device is written as it
// is; the process's own standard output behind a link (/dev/stdout on a file) is written
// through the standard output itself; anything else is refused. On POSIX systems so is a file,
// FIFO or device that belongs to another user (neither this one nor the system).
struct OutputPath {
  enum class Kind { Missing, Regular, Directory, StandardOutput, Stream, Refused };
  Kind kind = Kind::Missing;
  std::filesystem::path file;  // Missing and Regular: the file to write
  unsigned mode = 0;           // Regular: its permission bits
  std::string what;            // Refused: what is there ("a socket", "a link to nothing" ...)
};
// The bare OS error when the path cannot be examined.
Result<OutputPath> inspect_output_path(const std::filesystem::path& path);

// Opens an existing FIFO or character device for writing as it is: not created, not emptied.
// The bare OS error on failure; an error too when what it opened is no such thing, or another
// user's.
Result<File> open_stream_for_writing(const std::filesystem::path& path);

// Deletes `path` and, when it is a folder, everything in it. A link or junction met anywhere,
// `path` included, is deleted itself and never followed, so nothing outside the tree is touched.
// Nothing at `path` is no error. The bare OS error of the first step that fails; what went
// before it stays deleted.
Result<void> remove_tree(const std::filesystem::path& path, FileOps& ops = real_file_ops());

// Moves whatever is at `path` (a file, a folder, a FIFO, a link itself) to the first free name
// "{name}.aside-{n}" beside it, n counting from 1, so that a file the program cannot read there
// (something planted or left in its place) is kept for whoever looks, and the program can make a
// fresh one of its own. The new path; the bare OS error on failure.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                         FileOps& ops = real_file_ops());

// Writes every byte, continuing after short writes; a write that makes no progress fails with
// "failed to write whole buffer".
Result<void> write_all(FileOps& ops, File& file, std::string_view bytes);
// Reads the rest of an open file; more than `max_bytes` fails with `too_large`.
Result<std::string> read_rest(FileOps& ops, File& file,
                              std::uint64_t max_bytes = ~std::uint64_t{0});

// An exclusive advisory lock (flock) on a lock file, held until the FileLock is released or
// destroyed. The lock file is created 0600 when missing and never deleted, so two processes
// always lock the same file. Two FileLocks of one path conflict within one process too.
class FileLock {
 public:
  // Takes the lock when it is free; none when someone else holds it (a caller that waits asks
  // again on its clock). Errors: "create {path}", "lock {path}".
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

  void release() { file_ = File(); }
  bool held() const { return file_.is_open(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(File file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  File file_;
  std::filesystem::path path_;
};

}  // namespace vq::platform
