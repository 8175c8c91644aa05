#include "pipeline/journal_tail.hpp"

#include <algorithm>

#include "base/json/json_reader.hpp"

namespace vq::pipeline {

namespace journal_tail_cpp {
namespace {

// What one read going back over the file asks for.
constexpr std::uint64_t kBackPiece = 64 << 10;
// How much of the last line is read: its envelope's time, source and the kind of a record of the
// program's own stand well within it.
constexpr std::uint64_t kHeadOfLine = 64 << 10;

Result<std::string> read_at(platform::FileOps& files, platform::File& file, std::uint64_t at,
                            std::uint64_t size) {
  VQ_TRY(files.seek(file, at));
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    VQ_ASSIGN(std::size_t n, files.read(file, out.data() + got, out.size() - got));
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

// The offset just past the last line feed before `end`, going back a piece at a time; 0 when
// there is none. None when a read fails.
std::optional<std::uint64_t> line_start(platform::FileOps& files, platform::File& file,
                                        std::uint64_t end) {
  while (end > 0) {
    const std::uint64_t from = end > kBackPiece ? end - kBackPiece : 0;
    auto piece = read_at(files, file, from, end - from);
    if (!piece || piece->size() != end - from) return std::nullopt;
    if (const std::size_t nl = piece->rfind('\n'); nl != std::string::npos) return from + nl + 1;
    end = from;
  }
  return 0;
}

// What an envelope that `r` stands at says of itself, as far as it goes: a value cut off at the
// end of what `r` reads fails it after the members before it were taken. Its kind is that of a
// record of the program's own.
struct Skimmed {
  LastRecord record;
  bool timed = false;
  std::optional<std::string> kind;

  std::optional<LastRecord> take() {
    if (!timed) return std::nullopt;
    if (record.source == "system") record.kind = std::move(kind);
    return std::move(record);
  }
};

bool skim_envelope(json::Reader& r, Skimmed& out) {
  const auto payload = [&] {
    return r.skim_members([&](const std::string& key) {
      if (key != "kind" || r.peek() != '"') return r.scan_value();
      std::string text;
      if (!r.read_string(text)) return false;
      out.kind = std::move(text);
      return true;
    });
  };
  return r.begin_object("an envelope") && r.read_members([&](const std::string& key) {
    if (key == "source") return r.read_string(out.record.source);
    if (key == "payload") return payload();
    if (key != "received_at") return r.scan_value();
    std::string text;
    if (!r.read_string(text)) return false;
    auto at = time::parse_rfc3339(text);
    if (!at) return false;
    out.record.received_at = *at;
    out.timed = true;
    return true;
  });
}

}  // namespace
}  // namespace journal_tail_cpp

std::optional<LastRecord> read_last_record(const std::filesystem::path& journal_file,
                                           platform::FileOps& files) {
  using namespace journal_tail_cpp;
  auto opened = files.open(journal_file, platform::OpenMode::kReadOwn);
  if (!opened) return std::nullopt;
  auto st = files.status(*opened);
  if (!st || st->size == 0) return std::nullopt;
  // The end of the last complete line: a torn last line is no record.
  auto end = line_start(files, *opened, st->size);
  if (!end || *end == 0) return std::nullopt;
  auto start = line_start(files, *opened, *end - 1);
  if (!start) return std::nullopt;
  auto head = read_at(files, *opened, *start, std::min(*end - 1 - *start, kHeadOfLine));
  if (!head) return std::nullopt;
  json::Reader r(*head, json::Input::Bytes);
  journal_tail_cpp::Skimmed skimmed;
  (void)(r.begin_object("a record") && r.read_members([&](const std::string& key) {
    return key == "envelope" ? journal_tail_cpp::skim_envelope(r, skimmed) : r.scan_value();
  }));
  return skimmed.take();
}

std::optional<LastRecord> read_envelope_head(std::string_view head) {
  json::Reader r(head, json::Input::Bytes);
  journal_tail_cpp::Skimmed skimmed;
  (void)journal_tail_cpp::skim_envelope(r, skimmed);
  return skimmed.take();
}

}  // namespace vq::pipeline
