#include "replay/bundle_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/contexts.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/lines.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/files.hpp"

namespace vq::replay {
namespace {

constexpr std::size_t kReadBlock = 32 * 1024;
// What is set aside before an entry's data arrives; a header may claim any size.
constexpr std::int64_t kMaxReserve = 64 << 20;

constexpr std::string_view kJournal = "journal.ndjson";
constexpr std::string_view kSummary = "summary.json";
constexpr std::string_view kDamaged = "journal.damaged";
constexpr std::string_view kIntakeDamaged = "intake.damaged";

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

// The entries the bundle writer makes: the three texts, the manifest, the workspace snapshot
// under snapshot/, and the journal and intake lines the recorder set aside.
bool expected_name(std::string_view bare) {
  if (bare == kJournal || bare == kSummary || bare == kDamaged || bare == kIntakeDamaged ||
      bare == "events.ndjson" || bare == "manifest.toml")
    return true;
  constexpr std::string_view snapshot = "snapshot/";
  if (!bare.starts_with(snapshot)) return false;
  const std::string_view file = bare.substr(snapshot.size());
  return !file.empty() && file.find('/') == std::string_view::npos;
}

// What an entry is when it is not a regular file, or none for a regular file.
std::optional<std::string_view> special_type(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return "hard link";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return std::nullopt;
    case AE_IFLNK:
      return "symbolic link";
    case AE_IFDIR:
      return "directory";
    case AE_IFIFO:
      return "FIFO";
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFSOCK:
      return "socket";
    default:
      return "special file";
  }
}

// Offset `at` of `text` as "journal line {n}" counts it: the lines that are not blank, from 1.
std::uint64_t record_line_of(std::string_view text, std::size_t at) {
  std::uint64_t n = 1;
  for (std::string_view line : utf8::split_lines(text.substr(0, text.rfind('\n', at) + 1))) {
    if (!utf8::trim(line).empty()) ++n;
  }
  return n;
}

// The physical line (from 1) of offset `at`.
std::uint64_t line_of(std::string_view text, std::size_t at) {
  return 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + at, '\n'));
}

class GzipSource;
Error failure(archive* a, const GzipSource& source);

Error too_large(std::string_view name) {
  return Error("bundle entry " + std::string(name) + " is larger than 64 MiB");
}

// The whole data of the current entry, never more than its header declares nor than `cap`.
Result<std::string> read_entry(archive* a, const GzipSource& source, archive_entry* entry,
                               std::string_view name, std::size_t cap = SIZE_MAX) {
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
      if (n < 0) return failure(a, source);
      if (n == 0) break;
      if (data.size() + static_cast<std::size_t>(n) > cap) return too_large(name);
      data.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return Error("bundle entry " + std::string(name) + " is too large to hold in memory");
  } catch (const std::length_error&) {
    return Error("bundle entry " + std::string(name) + " is too large to hold in memory");
  }
  return data;
}

// The gzip layer under the tar reader: one gzip member, inflated in pieces. It stops at the
// member's end, so whatever follows (bytes, or a second member that could carry a second
// journal) is never taken for part of the bundle; `finish` measures it.
class GzipSource {
 public:
  GzipSource(platform::FileOps& ops, platform::File& file, std::string shown)
      : ops_(ops), file_(file), shown_(std::move(shown)) {}
  ~GzipSource() {
    if (started_) inflateEnd(&z_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Checks the gzip magic and readies the inflater.
  Result<void> start() {
    VQ_TRY(fill());
    if (z_.avail_in < 2 || in_[0] != '\x1f' || in_[1] != '\x8b')
      return Error("invalid gzip header");
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return Error("out of memory");
    started_ = true;
    return ok();
  }

  // The next piece of the tar stream: its size (0 at the member's end), or -1 with `error()`.
  la_ssize_t read(const void** buffer) {
    for (;;) {
      if (done_) return 0;
      if (z_.avail_in == 0 && !input_end_) {
        if (auto filled = fill(); !filled.ok()) {
          error_ = std::move(filled).error();
          return -1;
        }
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      const int r = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = sizeof out_ - z_.avail_out;
      if (r == Z_STREAM_END) {
        done_ = true;
      } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
        error_ = Error("damaged gzip stream: " +
                       std::string(z_.msg != nullptr ? z_.msg : "invalid data"));
        return -1;
      } else if (r == Z_MEM_ERROR) {
        error_ = Error("out of memory");
        return -1;
      } else if (r == Z_BUF_ERROR && input_end_ && z_.avail_in == 0) {
        error_ = Error("bundle is cut short: the gzip stream ends early");
        return -1;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        error_ = Error("damaged gzip stream");
        return -1;
      }
      if (produced > 0) {
        *buffer = out_;
        return static_cast<la_ssize_t>(produced);
      }
    }
  }

  // Reads the member to its end (its check sum is verified there) and describes what follows
  // it, if anything.
  Result<std::optional<std::string>> finish() {
    const void* ignored = nullptr;
    while (!done_) {
      if (read(&ignored) < 0) return std::move(*error_);
    }
    std::uint64_t trailing = z_.avail_in;
    std::string head(reinterpret_cast<const char*>(z_.next_in), std::min<uInt>(z_.avail_in, 2));
    for (;;) {
      VQ_ASSIGN(std::size_t n, ops_.read(file_, in_, sizeof in_).context(ctx::read(shown_)));
      if (n == 0) break;
      if (head.size() < 2) head.append(in_, std::min<std::size_t>(n, 2 - head.size()));
      trailing += n;
    }
    if (trailing == 0) return std::optional<std::string>();
    if (head == "\x1f\x8b") {
      return std::optional<std::string>("a second gzip member (" + std::to_string(trailing) +
                                        " bytes) follows the bundle; it was not read");
    }
    return std::optional<std::string>(std::to_string(trailing) +
                                      " bytes follow the bundle's gzip stream; they were not read");
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  Result<void> fill() {
    VQ_ASSIGN(std::size_t n, ops_.read(file_, in_, sizeof in_).context(ctx::read(shown_)));
    z_.next_in = reinterpret_cast<Bytef*>(in_);
    z_.avail_in = static_cast<uInt>(n);
    if (n == 0) input_end_ = true;
    return ok();
  }

  platform::FileOps& ops_;
  platform::File& file_;
  std::string shown_;
  z_stream z_{};
  bool started_ = false;
  bool input_end_ = false;
  bool done_ = false;
  std::optional<Error> error_;
  char in_[kReadBlock];
  char out_[kReadBlock];
};

la_ssize_t read_callback(archive* a, void* data, const void** buffer) {
  auto* source = static_cast<GzipSource*>(data);
  const la_ssize_t n = source->read(buffer);
  if (n < 0) archive_set_error(a, -1, "%s", source->error()->message().c_str());
  return n;
}

// The error of a failed archive call: the gzip layer's own when it was the cause.
Error failure(archive* a, const GzipSource& source) {
  return source.error() ? *source.error() : archive_error(a);
}

std::string shown_name(std::string_view name) {
  return utf8::replace_controls_one_line(name);
}

void note_entry(BundleContents& contents, std::string detail, Severity severity) {
  contents.findings.push_back({std::nullopt, "bundle_entry", std::move(detail), severity});
}

}  // namespace
namespace bundle_reader_cpp {
namespace {

// What a JSON value is when it is no session summary (an object with at least one of the keys
// replay compares); none when it is one.
std::optional<std::string_view> not_a_summary(const json::Value& value) {
  if (value.is_object()) {
    const bool counts = std::any_of(std::begin(kSummaryKeys), std::end(kSummaryKeys),
                                    [&](std::string_view key) { return value.contains(key); });
    if (counts) return std::nullopt;
    return "an object without prompts, responses, turns, tool_calls or files_touched";
  }
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  return "a list";
}

}  // namespace
}  // namespace bundle_reader_cpp
namespace {

void take_summary(BundleContents& contents, const std::string& text) {
  contents.summary.reset();
  std::string problem;
  if (const std::size_t bad = utf8::invalid_at(text); bad != std::string::npos) {
    problem = "summary.json is not valid UTF-8 (line " + std::to_string(line_of(text, bad)) + ")";
  } else if (auto parsed = json::parse(text); !parsed) {
    problem = "summary.json is not JSON (" + parsed.error().message() + ")";
  } else if (const auto other = bundle_reader_cpp::not_a_summary(*parsed)) {
    problem = "summary.json holds no summary but " + std::string(*other);
  } else {
    contents.summary.emplace(std::move(*parsed));
    return;
  }
  // What cannot be read is no summary: as critical as a missing one.
  contents.findings.push_back({std::nullopt, "summary_unreadable",
                               problem + "; the summaries were not compared", Severity::Critical});
}

// The journal entry cut into lines as it streams by; only the line being read is held. Lines
// are counted as "journal line {n}" counts records: the blank ones do not count.
Result<void> stream_journal(archive* a, const GzipSource& source, const JournalSink& sink) {
  if (sink.start) sink.start();
  lines::LineReader reader(kMaxJournalLineBytes);
  std::uint64_t records = 0;
  auto at_line = [&](Error e) {
    return std::move(e).context("bundle entry journal.ndjson, journal line " +
                                std::to_string(records + 1));
  };
  // The lines read so far; a line past the cap ends the read as soon as it is known to be one.
  auto take_lines = [&]() -> Result<void> {
    while (std::optional<lines::Line> line = reader.take()) {
      if (line->too_long) return at_line(Error("longer than 64 MiB"));
      if (!utf8::valid(line->text)) return at_line(Error("stream did not contain valid UTF-8"));
      if (!utf8::trim(line->text).empty()) ++records;
      if (sink.line) VQ_TRY(sink.line(line->text));
    }
    if (reader.skipping()) return at_line(Error("longer than 64 MiB"));
    return {};
  };
  char buf[kReadBlock];
  while (true) {
    const la_ssize_t got = archive_read_data(a, buf, sizeof buf);
    if (got < 0) return failure(a, source);
    if (got == 0) break;
    reader.feed(std::string_view(buf, static_cast<std::size_t>(got)));
    VQ_TRY(take_lines());
  }
  reader.end_input();
  return take_lines();
}

// GCC 12 takes the optional JSON value of a moved BundleContents for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Without a sink the journal's text is gathered whole.
Result<BundleContents> read_archive(archive* a, GzipSource& source, const JournalSink* sink) {
  BundleContents contents;
  std::map<std::string, std::uint64_t> seen;  // expected names, by how often they came
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return failure(a, source);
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
    const std::optional<std::string_view> special = special_type(entry);
    // A directory holds nothing to read, and a bundle packed again by hand has some. Any other
    // special entry would be read as empty: a journal that says nothing.
    if (special == "directory" && bare != kJournal && bare != kSummary) continue;
    if (special) {
      return Error("bundle entry " + shown_name(name) + " is a " + std::string(*special) +
                   ", not a regular file");
    }
    if (!expected_name(bare)) {
      note_entry(contents, "unexpected entry " + shown_name(name), Severity::Warning);
    } else if (++seen[std::string(bare)] == 2) {
      const bool used = bare == kJournal || bare == kSummary || bare == kDamaged;
      note_entry(contents,
                 std::string(bare) + " appears more than once" +
                     (used ? "; the last one is read, the earlier ones are ignored" : ""),
                 used ? Severity::Critical : Severity::Warning);
    }
    if (bare == kJournal && sink) {
      contents.has_journal = true;
      contents.journal.reset();
      VQ_TRY(stream_journal(a, source, *sink));
    } else if (bare == kJournal) {
      contents.has_journal = true;
      VQ_ASSIGN(std::string text, read_entry(a, source, entry, bare));
      if (const std::size_t bad = utf8::invalid_at(text); bad != std::string::npos) {
        return Error("stream did not contain valid UTF-8")
            .context("bundle entry journal.ndjson, journal line " +
                     std::to_string(record_line_of(text, bad)));
      }
      contents.journal = std::move(text);
    } else if (bare == kSummary) {
      VQ_ASSIGN(std::string text, read_entry(a, source, entry, bare, kMaxSummaryBytes));
      take_summary(contents, text);
    } else {
      if (bare == kDamaged || bare == kIntakeDamaged) {
        (bare == kDamaged ? contents.damaged_bytes : contents.intake_damaged_bytes) =
            archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                             : 0;
      }
      if (archive_read_data_skip(a) != ARCHIVE_OK) return failure(a, source);
    }
  }
  VQ_ASSIGN(std::optional<std::string> trailing, source.finish());
  if (trailing) note_entry(contents, std::move(*trailing), Severity::Warning);
  return contents;
}
#pragma GCC diagnostic pop

Result<BundleContents> read_path(const std::filesystem::path& path, const JournalSink* sink) {
  const std::string shown = path_bytes(path);
  platform::FileOps& ops = platform::real_file_ops();
  auto opened = ops.open(path, platform::OpenMode::kRead);
  if (!opened) return std::move(opened).error().context(ctx::open(shown));
  platform::File file = std::move(opened).value();
  // Only gzip is read: a plain tar is refused, and the member's end is known.
  auto source = std::make_unique<GzipSource>(ops, file, shown);
  VQ_TRY(source->start());

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return Error("out of memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), source.get(), nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    return failure(a.get(), *source);
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  return read_archive(a.get(), *source, sink);
#pragma GCC diagnostic pop
}

}  // namespace

Result<BundleContents> read_bundle(const std::filesystem::path& path) {
  return read_path(path, nullptr);
}

Result<BundleContents> read_bundle(const std::filesystem::path& path, const JournalSink& sink) {
  return read_path(path, &sink);
}

}  // namespace vq::replay
