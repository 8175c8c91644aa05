#include "pipeline/set_aside.hpp"

#include <algorithm>
#include <charconv>

#include "base/text/path_text.hpp"
#include "platform/files.hpp"

namespace vq::pipeline {

namespace fs = std::filesystem;

namespace set_aside_cpp {
namespace {

// The longest first line of a pending file that is read as one: 20 digits, a space, a tag.
constexpr std::size_t kNoteLine = 256;

// Reads up to `size` bytes, continuing after short reads: fewer only at the end of the file.
Result<std::size_t> read_full(platform::FileOps& files, platform::File& file, char* data,
                              std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    VQ_ASSIGN(std::size_t n, files.read(file, data + got, size - got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Whether the `len` bytes of `a` from `a_at` are those of `b` from `b_at` (false when `b` has
// fewer).
Result<bool> same_bytes(platform::FileOps& files, platform::File& a, std::uint64_t a_at,
                        platform::File& b, std::uint64_t b_at, std::uint64_t len) {
  VQ_TRY(files.seek(a, a_at));
  VQ_TRY(files.seek(b, b_at));
  std::string x(platform::kFileReadPiece, '\0');
  std::string y(platform::kFileReadPiece, '\0');
  while (len > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(len, platform::kFileReadPiece));
    VQ_ASSIGN(std::size_t got, read_full(files, a, x.data(), want));
    VQ_ASSIGN(std::size_t other, read_full(files, b, y.data(), want));
    if (got != want || other != want || x.compare(0, want, y, 0, want) != 0) return false;
    len -= want;
  }
  return true;
}

// The first line of a pending file (read from its start): its note, and where the lines begin
// (0 when the first line gives no length, so the whole file counts as lines).
struct Head {
  PendingAside::Note note;
  std::uint64_t body = 0;
};

Result<Head> read_head(platform::FileOps& files, platform::File& file) {
  std::string head(kNoteLine, '\0');
  VQ_ASSIGN(std::size_t got, read_full(files, file, head.data(), head.size()));
  head.resize(got);
  Head out;
  const std::size_t nl = head.find('\n');
  out.note.whole = nl != std::string::npos;
  if (!out.note.whole) return out;
  const std::string_view line(head.data(), nl);
  const std::size_t space = line.find(' ');
  const std::string_view digits = line.substr(0, space);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    out.note.damaged_len = n;
    if (space != std::string_view::npos) out.note.tag = std::string(line.substr(space + 1));
    out.body = nl + 1;
  }
  return out;
}

// The companion open for adding, and whether it holds the pending lines' own beginning past the
// noted length (then cut back there).
Result<void> cut_own(platform::FileOps& files, platform::File& damaged, platform::File& pending,
                     const Head& head) {
  VQ_ASSIGN(platform::FileStatus st, files.status(damaged));
  const auto at = head.note.damaged_len;
  if (!at || st.size <= *at) return ok();
  VQ_ASSIGN(bool own, same_bytes(files, damaged, *at, pending, head.body, st.size - *at));
  if (own) VQ_TRY(files.truncate(damaged, *at));
  return ok();
}

}  // namespace
}  // namespace set_aside_cpp

std::string_view entry_kind_text(platform::FileKind kind) {
  switch (kind) {
    case platform::FileKind::kDirectory:
      return "a folder";
    case platform::FileKind::kSymlink:
      return "a link";
    case platform::FileKind::kRegular:
      return "a file";
    case platform::FileKind::kOther:
      break;
  }
  return "a FIFO, socket or device";
}

Result<std::optional<std::string>> set_aside_special(const fs::path& path,
                                                     platform::FileOps& files) {
  auto info = files.link_info(path);
  if (!info || info->kind == platform::FileKind::kRegular) return std::optional<std::string>();
  VQ_ASSIGN(fs::path aside, platform::move_aside(path, files));
  return std::optional<std::string>(
      path_lossy(path.filename()) + " was " + std::string(entry_kind_text(info->kind)) +
      ", not a regular file; it was moved aside to " + path_lossy(aside));
}

PendingAside::PendingAside(fs::path damaged, platform::FileOps& files)
    : damaged_(std::move(damaged)), files_(files) {
  pending_ = damaged_;
  pending_ += ".pending";
}

Result<void> PendingAside::begin(std::string_view tag) {
  file_ = platform::File();
  std::uint64_t damaged_len = 0;
  if (auto size = files_.file_size(damaged_); size) {
    damaged_len = *size;
  } else if (!platform::is_not_found(size.error())) {
    return std::move(size).error();
  }
  VQ_ASSIGN(platform::File file,
            files_.create(pending_, platform::CreateMode::kTruncate, platform::kPrivateFileMode));
  std::string head = std::to_string(damaged_len);
  if (!tag.empty()) head += " " + std::string(tag);
  head += '\n';
  VQ_TRY(platform::write_all(files_, file, head));
  file_ = std::move(file);
  return ok();
}

Result<void> PendingAside::add(std::string_view bytes) {
  return platform::write_all(files_, file_, bytes);
}

Result<void> PendingAside::flush() {
  VQ_TRY(files_.sync(file_));
  file_ = platform::File();
  return files_.sync_directory(pending_.parent_path());
}

std::optional<PendingAside::Note> PendingAside::note() {
  auto opened = files_.open(pending_, platform::OpenMode::kReadOwn);
  if (!opened) return std::nullopt;
  auto head = set_aside_cpp::read_head(files_, *opened);
  if (!head) return std::nullopt;
  return head->note;
}

Result<void> PendingAside::fold() {
  file_ = platform::File();
  VQ_ASSIGN(platform::File pending, files_.open(pending_, platform::OpenMode::kReadOwn));
  VQ_ASSIGN(set_aside_cpp::Head head, set_aside_cpp::read_head(files_, pending));
  VQ_ASSIGN(platform::File damaged, files_.open(damaged_, platform::OpenMode::kAppendCreate));
  VQ_TRY(set_aside_cpp::cut_own(files_, damaged, pending, head));
  VQ_TRY(files_.seek(pending, head.body));
  std::string buf(platform::kFileReadPiece, '\0');
  for (;;) {
    VQ_ASSIGN(std::size_t n, files_.read(pending, buf.data(), buf.size()));
    if (n == 0) break;
    VQ_TRY(platform::write_all(files_, damaged, std::string_view(buf.data(), n)));
  }
  return files_.sync(damaged);
}

Result<void> PendingAside::done() {
  file_ = platform::File();
  if (auto removed = files_.remove(pending_); !removed && !platform::is_not_found(removed.error()))
    return removed;
  return files_.sync_directory(pending_.parent_path());
}

Result<void> PendingAside::settle() {
  auto info = files_.link_info(pending_);
  if (!info) {
    if (platform::is_not_found(info.error())) return ok();
    return std::move(info).error();
  }
  if (info->kind != platform::FileKind::kSymlink) VQ_TRY(fold());
  return done();
}

Result<void> PendingAside::drop() {
  file_ = platform::File();
  if (auto opened = files_.open(pending_, platform::OpenMode::kReadOwn)) {
    VQ_ASSIGN(set_aside_cpp::Head head, set_aside_cpp::read_head(files_, *opened));
    auto size = files_.file_size(damaged_);
    if (!size && !platform::is_not_found(size.error())) return std::move(size).error();
    if (size && head.note.damaged_len && *size > *head.note.damaged_len) {
      VQ_ASSIGN(platform::File damaged, files_.open(damaged_, platform::OpenMode::kAppendCreate));
      VQ_TRY(set_aside_cpp::cut_own(files_, damaged, *opened, head));
      VQ_TRY(files_.sync(damaged));
    }
  }
  return done();
}

}  // namespace vq::pipeline
