#include "pipeline/bundle.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/json.hpp"
#include "base/text/path_text.hpp"
#include "pipeline/journal.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::pipeline {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
constexpr unsigned kBundleEntryMode = 0600;
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::size_t kHashChunk = 8 * 1024;

// ---- gzip: one member, no name or comment, time 0, extra flags 0, OS 255, deflate level 6.

class GzipWriter {
 public:
  GzipWriter(platform::File& file, platform::FileOps& ops) : file_(file), ops_(ops) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() {
    if (open_) deflateEnd(&z_);
  }

  Result<void> open() {
    std::memset(&z_, 0, sizeof z_);
    // 15 + 16: the largest window with a gzip wrapper instead of a zlib one.
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error("gzip: cannot start the compressor");
    }
    open_ = true;
    std::memset(&header_, 0, sizeof header_);
    header_.time = 0;
    header_.os = 255;  // unknown: the bundle must not depend on the machine that wrote it
    if (deflateSetHeader(&z_, &header_) != Z_OK) return Error("gzip: cannot set the header");
    out_.resize(kCopyChunk);
    return {};
  }

  Result<void> write(std::string_view data) { return pump(data, Z_NO_FLUSH); }
  Result<void> finish() { return pump({}, Z_FINISH); }

 private:
  Result<void> pump(std::string_view data, int flush) {
    // zlib takes its input length as uInt; feed very large inputs in slices.
    do {
      const std::size_t take = std::min<std::size_t>(data.size(), 1u << 30);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z_.avail_in = static_cast<uInt>(take);
      const int mode = take == data.size() ? flush : Z_NO_FLUSH;
      int rc = Z_OK;
      do {
        z_.next_out = reinterpret_cast<Bytef*>(out_.data());
        z_.avail_out = static_cast<uInt>(out_.size());
        rc = deflate(&z_, mode);
        if (rc == Z_STREAM_ERROR) return Error("gzip: compression failed");
        const std::size_t have = out_.size() - z_.avail_out;
        if (have > 0) VQ_TRY(platform::write_all(ops_, file_, std::string_view(out_.data(), have)));
      } while (z_.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
      data.remove_prefix(take);
    } while (!data.empty());
    return {};
  }

  platform::File& file_;
  platform::FileOps& ops_;
  z_stream z_{};
  gz_header header_{};
  bool open_ = false;
  std::vector<char> out_;
};

// ---- tar: GNU headers ("ustar  \0"), 512-byte blocks, two zero blocks at the end.

using Header = std::array<char, kBlock>;

// Octal digits filling all but the last byte of the field, zero-padded, then a NUL; values too
// large for that are stored the GNU way, in base 256 with the top bit of the first byte set.
void put_number(char* field, std::size_t len, std::uint64_t value) {
  const std::size_t digits = len - 1;
  if (digits * 3 >= 64 || value < (std::uint64_t{1} << (digits * 3))) {
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  std::memset(field, 0, len);
  for (std::size_t i = len; i-- > 1;) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  field[0] = static_cast<char>(0x80);
}

struct EntryMeta {
  std::uint64_t size = 0;
  unsigned mode = kBundleEntryMode;
  std::uint64_t mtime = 0;
  bool ids = false;  // write user and group id 0 (else the fields stay empty)
  char type = '\0';  // the fresh header's type byte: a regular file
};

Header make_header(std::string_view name, const EntryMeta& meta) {
  Header h{};
  std::memcpy(h.data(), name.data(), std::min(name.size(), kNameField));
  put_number(h.data() + 100, 8, meta.mode);
  if (meta.ids) {
    put_number(h.data() + 108, 8, 0);
    put_number(h.data() + 116, 8, 0);
  }
  put_number(h.data() + 124, 12, meta.size);
  put_number(h.data() + 136, 12, meta.mtime);
  h[156] = meta.type;
  std::memcpy(h.data() + 257, "ustar  ", 8);  // magic "ustar " and version " \0"
  // The checksum counts its own field as eight spaces.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  put_number(h.data() + 148, 8, sum);
  return h;
}

// The longest start of `name` that fits the name field and does not cut a UTF-8 sequence.
std::string_view name_field_part(std::string_view name) {
  if (name.size() <= kNameField) return name;
  std::size_t n = kNameField;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

class TarWriter {
 public:
  explicit TarWriter(GzipWriter& out) : out_(out) {}

  // The header of an entry, with a GNU long-name entry ahead of it when the name does not fit.
  Result<void> header(std::string_view name, const EntryMeta& meta) {
    if (name.size() > kNameField) {
      std::string long_name(name);
      long_name.push_back('\0');
      EntryMeta link;
      link.size = long_name.size();
      link.mode = 0644;
      link.ids = true;
      link.type = 'L';
      VQ_TRY(write_header(make_header("././@LongLink", link)));
      VQ_TRY(out_.write(long_name));
      VQ_TRY(pad(long_name.size()));
    }
    return write_header(make_header(name_field_part(name), meta));
  }

  Result<void> entry(std::string_view name, std::string_view content) {
    EntryMeta meta;
    meta.size = content.size();
    VQ_TRY(header(name, meta));
    VQ_TRY(out_.write(content));
    return pad(content.size());
  }

  Result<void> data(std::string_view bytes) { return out_.write(bytes); }
  Result<void> pad(std::uint64_t size) {
    const std::size_t rest = static_cast<std::size_t>(size % kBlock);
    if (rest == 0) return {};
    static const std::array<char, kBlock> zeros{};
    return out_.write(std::string_view(zeros.data(), kBlock - rest));
  }
  Result<void> finish() {
    static const std::array<char, 2 * kBlock> zeros{};
    return out_.write(std::string_view(zeros.data(), zeros.size()));
  }

 private:
  Result<void> write_header(const Header& h) {
    return out_.write(std::string_view(h.data(), h.size()));
  }

  GzipWriter& out_;
};

// Exactly `size` bytes of an open file, from where it stands, into the archive; `read_failed`
// turns a failed read into the error to give.
template <class OnReadError>
Result<void> copy_from(TarWriter& tar, platform::FileOps& ops, platform::File& in,
                       std::uint64_t size, const std::string& shrank, OnReadError read_failed) {
  std::vector<char> buf(kCopyChunk);
  std::uint64_t left = size;
  while (left > 0) {
    auto n = ops.read(in, buf.data(),
                      static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
    if (!n) return read_failed(std::move(n).error());
    if (*n == 0) return Error(shrank);
    VQ_TRY(tar.data(std::string_view(buf.data(), *n)));
    left -= *n;
  }
  return tar.pad(size);
}

// The last normal component of a path, as a path's file name is understood everywhere the
// bundle is read: "." components and trailing slashes do not count, and a path that ends in
// ".." or is a bare root has none.
std::optional<std::string> file_name_of(const fs::path& path) {
  std::string last;
  bool any = false;
  for (const auto& part : path) {
    const std::string s = path_bytes(part);
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
    any = true;
  }
  if (!any || last == "..") return std::nullopt;
  return last;
}

Result<void> write_snapshot(TarWriter& tar, platform::FileOps& ops, const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return Error("snapshot path has no file name");
  auto opened = ops.open(path, platform::OpenMode::kRead);
  if (!opened) return std::move(opened).error().context("reading " + path_lossy(path));
  platform::File in = std::move(*opened);
  VQ_ASSIGN(platform::FileStatus st, ops.status(in));
  if (!st.regular) return platform::io_error(st.directory ? EISDIR : EINVAL);

  EntryMeta meta;
  meta.size = st.size;
  meta.mode = (st.mode & 0200) != 0 ? 0644 : 0444;  // the owner's write right
  meta.mtime = st.mtime > 0 ? static_cast<std::uint64_t>(st.mtime) : 0;
  meta.ids = true;
  meta.type = '0';
  VQ_TRY(tar.header("snapshot/" + *name, meta));

  // The header promised `size` bytes: exactly that many follow, whatever the file does now.
  return copy_from(tar, ops, in, meta.size,
                   "snapshot file " + path_lossy(path) + " shrank while it was read",
                   [](Error e) { return e; });
}

// The journal file up to and including its last line feed (a torn last line is not part of
// the journal), streamed: the end is found from the back, then the lines are copied.
Result<void> write_journal(TarWriter& tar, platform::FileOps& ops, const fs::path& path) {
  auto reading = [&](Error e) { return std::move(e).context("reading " + path_lossy(path)); };
  const std::string shrank = "journal file " + path_lossy(path) + " shrank while it was read";
  auto opened = ops.open(path, platform::OpenMode::kReadOwn);
  if (!opened) return reading(std::move(opened).error());
  platform::File in = std::move(*opened);
  auto st = ops.status(in);
  if (!st) return reading(std::move(st).error());

  std::vector<char> buf(kCopyChunk);
  std::uint64_t keep = 0;
  for (std::uint64_t end = st->size; end > 0 && keep == 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end, buf.size()));
    const std::uint64_t at = end - want;
    if (auto sought = ops.seek(in, at); !sought) return reading(std::move(sought).error());
    std::size_t got = 0;
    while (got < want) {
      auto n = ops.read(in, buf.data() + got, want - got);
      if (!n) return reading(std::move(n).error());
      if (*n == 0) break;
      got += *n;
    }
    if (got < want) return Error(shrank);
    for (std::size_t i = got; i-- > 0;) {
      if (buf[i] == '\n') {
        keep = at + i + 1;
        break;
      }
    }
    end = at;
  }
  if (auto sought = ops.seek(in, 0); !sought) return reading(std::move(sought).error());

  EntryMeta meta;
  meta.size = keep;
  VQ_TRY(tar.header("journal.ndjson", meta));
  return copy_from(tar, ops, in, keep, shrank, reading);
}

// Lines set aside because they could not be read (`name` beside the journal: its own, or the
// recorder's intake file's), byte for byte, when there are any.
Result<void> write_damaged(TarWriter& tar, platform::FileOps& ops, const fs::path& journal_path,
                           const char* name) {
  const fs::path path = journal_path.parent_path() / path_from_text(name);
  auto reading = [&](Error e) { return std::move(e).context("reading " + path_lossy(path)); };
  auto opened = ops.open(path, platform::OpenMode::kReadOwn);
  if (!opened) {
    // A link there was put by someone else: the journal writes its set-aside lines only to a
    // file of its own, so whatever the link leads to is never packed.
    const int code = platform::io_error_code(opened.error());
    if (platform::is_not_found(opened.error()) || code == ELOOP) return ok();
    return reading(std::move(opened).error());
  }
  platform::File in = std::move(*opened);
  auto st = ops.status(in);
  if (!st) return reading(std::move(st).error());
  EntryMeta meta;
  meta.size = st->size;
  VQ_TRY(tar.header(name, meta));
  return copy_from(tar, ops, in, meta.size, "file " + path_lossy(path) + " shrank while it was read",
                   reading);
}

// One line per event. Its length is counted first so that the header can come ahead of the
// text, which is then written in pieces: neither pass holds more than one piece.
// Events that come only once, as `source` derives them: their lines go to a private file beside
// the bundle first, whose size is then known for the header, and are copied from there.
Result<void> write_events(TarWriter& tar, platform::FileOps& ops, const bundle::EventSource& source,
                          const fs::path& spill) {
  auto created = ops.create(spill, platform::CreateMode::kTruncate, platform::kPrivateFileMode);
  if (!created) return std::move(created).error().context("creating " + path_lossy(spill));
  platform::File file = std::move(*created);
  std::string text;
  std::uint64_t size = 0;
  auto flush = [&]() -> Result<void> {
    VQ_TRY(platform::write_all(ops, file, text));
    size += text.size();
    text.clear();
    return {};
  };
  VQ_TRY(source([&](const schema::Event& event) -> Result<void> {
    json::write_compact(event.to_json(), text);
    text.push_back('\n');
    if (text.size() >= kCopyChunk) VQ_TRY(flush());
    return {};
  }));
  VQ_TRY(flush());
  VQ_TRY(ops.close(file));
  auto reading = [&](Error e) { return std::move(e).context("reading " + path_lossy(spill)); };
  auto opened = ops.open(spill, platform::OpenMode::kRead);
  if (!opened) return reading(std::move(opened).error());
  platform::File in = std::move(*opened);
  EntryMeta meta;
  meta.size = size;
  VQ_TRY(tar.header("events.ndjson", meta));
  return copy_from(tar, ops, in, size,
                   "events file " + path_lossy(spill) + " shrank while it was read", reading);
}

Result<void> write_archive(platform::File& file, platform::FileOps& ops,
                           const fs::path& journal_path, const bundle::EventSource& events,
                           const fs::path& spill,
                           const derive::SessionSummary& summary, const schema::Manifest* manifest,
                           const std::optional<fs::path>& snapshot_path) {
  GzipWriter gz(file, ops);
  VQ_TRY(gz.open());
  TarWriter tar(gz);

  VQ_TRY(write_journal(tar, ops, journal_path));
  VQ_TRY(write_events(tar, ops, events, spill));
  VQ_TRY(tar.entry("summary.json", summary.to_pretty_json()));
  if (manifest) {
    VQ_ASSIGN(std::string toml, manifest->to_toml_string());
    VQ_TRY(tar.entry("manifest.toml", toml));
  }
  if (snapshot_path) VQ_TRY(write_snapshot(tar, ops, *snapshot_path));
  VQ_TRY(write_damaged(tar, ops, journal_path, Journal::kDamagedFileName));
  VQ_TRY(write_damaged(tar, ops, journal_path, bundle::kIntakeDamagedFileName));
  VQ_TRY(tar.finish());
  return gz.finish();
}

Result<BundleRef> hash_file(platform::FileOps& ops, const fs::path& path) {
  VQ_ASSIGN(platform::File in, ops.open(path, platform::OpenMode::kRead));
  crypto::Sha256 sha;
  std::array<char, kHashChunk> buf{};
  std::uint64_t bytes = 0;
  while (true) {
    VQ_ASSIGN(std::size_t n, ops.read(in, buf.data(), buf.size()));
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), n));
    bytes += n;
  }
  return BundleRef{path, bytes, sha.finish_hex()};
}

}  // namespace

namespace bundle {

fs::path partial_path(const fs::path& bundle_path) {
  fs::path tmp = bundle_path;
  tmp.replace_extension("partial");
  return tmp;
}

Result<BundleRef> write_streamed_bundle(const fs::path& bundle_path, const fs::path& journal_path,
                                        const EventSource& events,
                                        const derive::SessionSummary& summary,
                                        const schema::Manifest* manifest,
                                        const std::optional<fs::path>& snapshot_path,
                                        platform::FileOps& ops) {
  const fs::path parent = bundle_path.parent_path();
  if (!parent.empty()) VQ_TRY(ops.create_directories(parent, platform::kPrivateDirMode));

  const fs::path tmp = partial_path(bundle_path);
  // The bundle carries the journal, so it is born readable by its owner only.
  auto created = platform::AtomicFile::create(bundle_path, tmp, platform::kOwnFileWrite, ops);
  if (!created) return std::move(created).error().context("creating " + path_lossy(tmp));
  platform::AtomicFile file = std::move(*created);

  fs::path spill = tmp;
  spill += ".events";
  auto written =
      write_archive(file.file(), ops, journal_path, events, spill, summary, manifest, snapshot_path);
  (void)ops.remove(spill);
  VQ_TRY(std::move(written));
  VQ_TRY(file.commit());

  VQ_ASSIGN(BundleRef ref, hash_file(ops, bundle_path));
  ref.path = bundle_path;
  return ref;
}

}  // namespace bundle
}  // namespace vq::pipeline
