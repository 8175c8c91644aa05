#include "replay/bundle_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/contexts.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"

namespace vq::replay {
namespace {

constexpr std::size_t kReadBlock = 32 * 1024;
// What is set aside before an entry's data arrives; a header may claim any size.
constexpr std::int64_t kMaxReserve = 64 << 20;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "unreadable archive");
}

bool unsafe_name(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\')) return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Error too_large(std::string_view name) {
  return Error("bundle entry " + std::string(name) + " is larger than 64 MiB");
}

// The whole data of the current entry, never more than its header declares nor than `cap`.
Result<std::string> read_entry(archive* a, archive_entry* entry, std::string_view name,
                               std::size_t cap) {
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > cap) {
    return too_large(name);
  }
  std::string data;
  try {
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      data.reserve(static_cast<std::size_t>(std::min(archive_entry_size(entry), kMaxReserve)));
    char buf[kReadBlock];
    while (true) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return archive_error(a);
      if (n == 0) break;
      if (data.size() + static_cast<std::size_t>(n) > cap) return too_large(name);
      data.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return Error("bundle entry " + std::string(name) + " is too large to hold in memory");
  } catch (const std::length_error&) {
    return Error("bundle entry " + std::string(name) + " is too large to hold in memory");
  }
  if (!utf8::valid(data)) return Error("stream did not contain valid UTF-8");
  return data;
}

// The journal entry, cut into lines as it streams by; only the line being read is held.
Result<void> stream_journal(archive* a, const JournalSink& sink) {
  if (sink.start) sink.start();
  std::string line;
  std::uint64_t n = 0;
  auto emit = [&]() -> Result<void> {
    ++n;
    if (!utf8::valid(line)) return Error("stream did not contain valid UTF-8");
    if (sink.line) VQ_TRY(sink.line(line));
    line.clear();
    return {};
  };
  char buf[kReadBlock];
  while (true) {
    const la_ssize_t got = archive_read_data(a, buf, sizeof buf);
    if (got < 0) return archive_error(a);
    if (got == 0) break;
    std::string_view rest(buf, static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (line.size() + piece.size() > kMaxJournalLineBytes) {
        return Error("journal line " + std::to_string(n + 1) + " is longer than 64 MiB");
      }
      line.append(piece);
      if (end == std::string_view::npos) break;
      VQ_TRY(emit());
      rest.remove_prefix(end + 1);
    }
  }
  if (!line.empty()) VQ_TRY(emit());
  return {};
}

// GCC 12 takes the optional JSON value of a moved BundleContents for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Without a sink the journal's text is gathered whole.
Result<BundleContents> read_archive(archive* a, const JournalSink* sink) {
  BundleContents contents;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archive_error(a);
    const char* raw = archive_entry_pathname(entry);
    std::string name = utf8::lossy(raw != nullptr ? raw : "");
    // Nothing is unpacked, so an absolute or climbing name threatens nothing here; it is skipped
    // like any other entry replay does not use, and noted, since a writer of ours never makes one.
    if (unsafe_name(name)) {
      contents.unsafe_entries.push_back(std::move(name));
      continue;
    }
    std::string_view bare = name;
    while (bare.starts_with("./")) bare.remove_prefix(2);
    if (bare == "journal.ndjson") {
      contents.has_journal = true;
      if (sink) {
        VQ_TRY(stream_journal(a, *sink));
      } else {
        VQ_ASSIGN(std::string text, read_entry(a, entry, bare, SIZE_MAX));
        contents.journal = std::move(text);
      }
    } else if (bare == "summary.json") {
      VQ_ASSIGN(std::string text, read_entry(a, entry, bare, kMaxSummaryBytes));
      auto parsed = json::parse(text);
      contents.summary.reset();
      if (parsed) contents.summary.emplace(std::move(*parsed));
    } else if (archive_read_data_skip(a) != ARCHIVE_OK) {
      return archive_error(a);
    }
  }
  return contents;
}
#pragma GCC diagnostic pop

}  // namespace

namespace {
Result<BundleContents> read_path(const std::filesystem::path& path, const JournalSink* sink) {
  const std::string shown = path.string();
  platform::FileOps& ops = platform::real_file_ops();
  auto opened = ops.open(path, platform::OpenMode::kRead);
  if (!opened) return std::move(opened).error().context(ctx::open(shown));
  platform::File file = std::move(opened).value();
  // Only gzip is read: without this check a plain tar would be taken as well.
  char magic[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof magic) {
    auto n = ops.read(file, magic + got, sizeof magic - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got != 2 || magic[0] != '\x1f' || magic[1] != '\x8b') return Error("invalid gzip header");
  if (auto rewound = ops.seek(file, 0); !rewound.ok()) {
    return std::move(rewound).error().context(ctx::open(shown));
  }

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return Error("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), file.fd(), kReadBlock) != ARCHIVE_OK) {
    return archive_error(a.get());
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  return read_archive(a.get(), sink);
#pragma GCC diagnostic pop
}
}  // namespace

Result<BundleContents> read_bundle(const std::filesystem::path& path, const JournalSink& sink) {
  return read_path(path, &sink);
}

Result<BundleContents> read_bundle(const std::filesystem::path& path) {
  return read_path(path, nullptr);
}

}  // namespace vq::replay
