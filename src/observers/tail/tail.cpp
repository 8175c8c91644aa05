#include "observers/tail/tail.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/lines.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "platform/file_info.hpp"
#include "platform/files.hpp"

namespace vq::observers::tail {

namespace fs = std::filesystem;

namespace tail_cpp {
namespace {

// Files are read in pieces of this size, so a long file is gone through in the same memory
// rather than loaded whole.
constexpr std::size_t kReadChunk = 1024 * 1024;

// A line that waits for its file's scope, as the file holds it.
struct HeldLine {
  std::uint64_t offset = 0;
  std::string text;
};

std::optional<time::Instant> line_time(const json::Value& line) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find("timestamp");
  if (it == line.end() || !it->is_string()) return std::nullopt;
  auto parsed = time::parse_rfc3339(it->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The journal's record of transcript lines that were not taken in.
schema::Envelope skip_record(std::string detail) {
  return schema::health_envelope(kSkipObserver, schema::HealthStatus::Degraded, std::move(detail));
}

// How many bytes before a file's offset its check covers.
constexpr std::size_t kCheckBytes = 64;

// The check of the bytes of `file` just before `offset`; none when they cannot be read.
std::optional<std::string> check_before(platform::FileOps& ops, platform::File& file,
                                        std::uint64_t offset) {
  if (offset == 0) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(offset, kCheckBytes));
  std::string bytes(n, '\0');
  if (!ops.seek(file, offset - n)) return std::nullopt;
  std::size_t got = 0;
  while (got < n) {
    Result<std::size_t> read = ops.read(file, bytes.data() + got, n - got);
    if (!read || *read == 0) return std::nullopt;
    got += *read;
  }
  return crypto::sha256_hex(bytes).substr(0, 16);
}

// The lines of one read that are no JSON (a byte order mark, a value across lines, Latin-1 or
// UTF-16 text), counted for one record.
struct Unreadable {
  std::uint64_t count = 0;
  std::uint64_t first_offset = 0;
  std::string first_reason;

  void add(std::uint64_t offset, const Error& why) {
    if (count++ == 0) {
      first_offset = offset;
      first_reason = why.message();
    }
  }
  std::string detail(const std::string& file) const {
    const std::string where = count == 1 ? "at offset " : "the first at offset ";
    return "skipped " + std::to_string(count) + " transcript line" + (count == 1 ? "" : "s") +
           " of " + file + " that " + (count == 1 ? "is" : "are") + " not JSON, " + where +
           std::to_string(first_offset) + " (" + first_reason + ")";
  }
};

}  // namespace
}  // namespace tail_cpp

Tail Tail::open(TailSource source, time::Instant recording_start,
                std::optional<fs::path> state_path, std::shared_ptr<JournalAcks> acks) {
  Tail tail(std::move(source), recording_start, std::move(state_path), std::move(acks));
  if (tail.state_path_) {
    auto text = platform::read_file(*tail.state_path_, kMaxStateBytes);
    if (text) {
      if (auto files = read_state(*text)) tail.files_ = std::move(*files);
    }
  }
  if (tail.acks_) tail.saved_ = tail.files_;
  return tail;
}

void Tail::store(const fs::path& path, std::vector<std::string> ids) {
  dirty_ = true;
  if (!acks_) return;
  Awaited next{next_serial_++, files_.at(path), 0};
  for (std::string& id : ids) {
    // A line sent again before its first copy was acknowledged waits in the earlier store.
    if (unacked_.try_emplace(std::move(id), path, next.serial).second) ++next.left;
  }
  auto waiting = awaited_.find(path);
  if (next.left == 0 && waiting == awaited_.end()) {
    saved_[path] = std::move(next.tail);
    saved_dirty_ = true;
    return;
  }
  if (waiting == awaited_.end()) waiting = awaited_.emplace(path, std::deque<Awaited>()).first;
  waiting->second.push_back(std::move(next));
}

void Tail::take_acks() {
  for (const std::string& id : acks_->take(source_.name)) {
    auto line = unacked_.find(id);
    if (line == unacked_.end()) continue;
    const auto [path, serial] = std::move(line->second);
    unacked_.erase(line);
    auto waiting = awaited_.find(path);
    if (waiting == awaited_.end()) continue;
    std::deque<Awaited>& stores = waiting->second;
    for (Awaited& a : stores) {
      if (a.serial == serial) {
        --a.left;
        break;
      }
    }
    // In order: a store is reached once every earlier one of the file is.
    while (!stores.empty() && stores.front().left == 0) {
      saved_[path] = std::move(stores.front().tail);
      saved_dirty_ = true;
      stores.pop_front();
    }
    if (stores.empty()) awaited_.erase(waiting);
  }
}

void Tail::poll_all(const Sink& sink) {
  const bool first = first_pass_;
  first_pass_ = false;
  for (const fs::path& path : source_.candidates()) {
    if (files_.count(path) != 0) continue;
    auto info = platform::file_info(path);
    if (!info) continue;
    const time::Instant written{info->mtime_secs, info->mtime_nanos};
    const std::uint64_t size = info->size;
    if (written < recording_start_) {
      // Not written since the recording began: what it holds now predates the recording, so
      // once it is written again only what lies past this length is new.
      if (first) untouched_len_[path] = size;
      continue;
    }
    FileTail entry;
    if (first) {
      entry.init_len = size;
    } else if (auto seen = untouched_len_.find(path); seen != untouched_len_.end()) {
      // Shorter than it was: rewritten since, so all of it is new.
      entry.init_len = size < seen->second ? 0 : seen->second;
      untouched_len_.erase(seen);
    }
    files_.emplace(path, entry);
    store(path, {});
  }
  std::vector<fs::path> keys;
  keys.reserve(files_.size());
  for (const auto& [path, entry] : files_) keys.push_back(path);
  for (const fs::path& path : keys) read_file(path, sink);
}

void Tail::read_file(const fs::path& path, const Sink& sink) {
  auto found = files_.find(path);
  if (found == files_.end() || found->second.scope == false) return;
  FileTail copy = found->second;

  platform::FileOps& ops = platform::real_file_ops();
  auto opened = ops.open(path, platform::OpenMode::kRead);
  if (!opened) return;
  platform::File file = std::move(opened).value();
  // A tool that writes its file anew and renames it over the old one leaves another file at the
  // name: read from its start, whatever its length, keeping what was decided of its scope.
  if (auto id = platform::file_id(file); id.ok()) {
    auto [known, fresh] = ids_.try_emplace(path, *id);
    if (!fresh && known->second != *id) {
      known->second = *id;
      copy.offset = 0;
      copy.init_len = 0;
      found->second = copy;
      store(path, {});
      long_lines_.erase(path);
    }
  }
  auto status = ops.status(file);
  const std::uint64_t length = status ? status->size : 0;
  if (length < copy.offset) {
    // Truncated: read again from the start, keeping what was decided of its scope.
    copy.offset = 0;
    copy.init_len = 0;
  }
  if (length == copy.offset) return;
  // Written anew, longer than what was read (in place, or renamed over it while no recorder
  // followed it): read from its start too.
  if (copy.offset > 0 && copy.check &&
      tail_cpp::check_before(ops, file, copy.offset) != copy.check) {
    copy.offset = 0;
    copy.init_len = 0;
    long_lines_.erase(path);
  }
  copy.check.reset();
  const std::string file_text = path_lossy(path);
  // The delivery ids of the lines sent since the entry was last stored.
  std::vector<std::string> ids;
  auto emit = [&](std::uint64_t offset, std::string_view bytes, json::Value value) {
    const std::optional<time::Instant> at = tail_cpp::line_time(value);
    const bool send = at ? *at >= recording_start_ : offset >= copy.init_len;
    const bool prime = !send && source_.is_context_line && source_.is_context_line(value);
    if (!send && !prime) return;
    schema::Envelope envelope =
        new_envelope(source_.name, schema::Surface::Transcript, std::move(value));
    envelope.meta["file"] = file_text;
    envelope.meta["offset"] = offset;
    if (prime) envelope.meta["prime"] = true;
    if (acks_) {
      std::string id = line_delivery_id(source_.name, file_text, offset, bytes);
      envelope.meta[std::string(schema::kDeliveryIdKey)] = id;
      ids.push_back(std::move(id));
    }
    sink.send(std::move(envelope));
  };
  auto give_up_undecided = [&](std::uint64_t bytes) {
    sink.send(tail_cpp::skip_record(
        "stopped following " + file_text + ": " + std::to_string(bytes) +
        " bytes of transcript lines and none of them says whether it belongs to the session"));
    copy.scope = false;
    found->second = copy;
    store(path, std::move(ids));
  };

  // Lines are sent as they are parsed once the scope is known; until then their text is held (at
  // most kMaxUndecided bytes), to go out with the line that decides. The reader holds at most one
  // line of kMaxLine bytes and one read. Inside a line too long to take in whose end no read has
  // reached yet, it goes on from where the last read stopped, without reading the line again;
  // such a line is said once.
  lines::LineReader reader(kMaxLine, copy.offset, tail_cpp::kReadChunk);
  bool said = false;  // the too long line being read past was said by an earlier read
  if (auto long_line = long_lines_.find(path); long_line != long_lines_.end()) {
    if (copy.scope == true && long_line->second.start == copy.offset &&
        long_line->second.scanned <= length) {
      reader.resume_skip(long_line->second.start, long_line->second.scanned);
      said = true;
    } else {
      long_lines_.erase(long_line);
    }
  }
  if (!ops.seek(file, reader.read_offset())) return;
  // A failed read ends the pass like the end of the file: what was complete counts.
  const lines::Read read = [&](char* buf, std::size_t size) -> Result<std::size_t> {
    Result<std::size_t> n = ops.read(file, buf, size);
    return n ? *n : std::size_t{0};
  };
  // Says that a line was skipped; false when that ends the pass, a file undecided being given up
  // on (`bytes` read of it).
  auto skipped = [&](std::string what, std::uint64_t offset, std::uint64_t bytes) {
    sink.send(tail_cpp::skip_record("skipped a transcript line of " + what + " bytes at offset " +
                                    std::to_string(offset) + " of " + file_text));
    if (copy.scope) return true;
    give_up_undecided(bytes);
    return false;
  };

  std::vector<tail_cpp::HeldLine> held;
  bool any_line = false;
  tail_cpp::Unreadable unreadable;
  for (;;) {
    auto next = reader.next(read, lines::Last::kWait);
    if (!next || !*next) break;
    const lines::Line& line = **next;
    any_line = true;
    if (line.too_long) {
      if (said) {
        said = false;
        long_lines_.erase(path);
      } else if (!skipped(std::to_string(line.length), line.offset, line.end() - copy.offset)) {
        return;
      }
      continue;
    }
    const std::string_view piece = lines::without_cr(line.text);
    if (piece.empty()) continue;
    auto parsed = json::parse(piece, json::Input::Bytes);
    if (!parsed) {
      unreadable.add(line.offset, parsed.error());
      continue;
    }
    if (copy.scope == true) {
      emit(line.offset, piece, std::move(*parsed));
      continue;
    }
    const std::optional<bool> decided = source_.decide_scope(*parsed);
    if (!decided) {
      // Held as text, not as its parsed value, so what waits is bounded by its bytes.
      held.push_back({line.offset, std::string(piece)});
      if (line.end() - copy.offset > kMaxUndecided) {
        give_up_undecided(line.end() - copy.offset);
        return;
      }
      continue;
    }
    if (!*decided) {
      // Foreign: nothing is sent, and the file is never opened again.
      copy.offset = line.end();
      copy.scope = false;
      found->second = copy;
      store(path, std::move(ids));
      return;
    }
    copy.scope = true;
    for (tail_cpp::HeldLine& earlier : held) {
      if (auto value = json::parse(earlier.text, json::Input::Bytes)) {
        emit(earlier.offset, earlier.text, std::move(*value));
      }
    }
    held.clear();
    emit(line.offset, piece, std::move(*parsed));
  }
  if (reader.skipping()) {
    // Too long to take in, and its end not read yet.
    if (!said && !skipped("more than " + std::to_string(kMaxLine), reader.offset(),
                          reader.read_offset() - copy.offset)) {
      return;
    }
    long_lines_[path] = LongLine{reader.offset(), reader.read_offset()};
  }
  if (!any_line) return;
  if (!copy.scope) return;
  // Said once the lines are past: an undecided file reads the same lines again.
  if (unreadable.count != 0) sink.send(tail_cpp::skip_record(unreadable.detail(file_text)));
  copy.offset = reader.offset();
  copy.check = tail_cpp::check_before(ops, file, copy.offset);
  found->second = copy;
  store(path, std::move(ids));
}

void Tail::save() {
  if (acks_) take_acks();
  const bool changed = acks_ ? saved_dirty_ : dirty_;
  dirty_ = false;
  saved_dirty_ = false;
  if (!changed || !state_path_) return;
  auto text = write_state(saved());
  if (!text) return;
  (void)platform::write_atomic(*state_path_, *text);
}

std::string line_delivery_id(std::string_view source, std::string_view file, std::uint64_t offset,
                             std::string_view bytes) {
  std::string keyed;
  keyed.reserve(source.size() + file.size() + bytes.size() + 24);
  keyed.append(source).push_back('\0');
  keyed.append(file).push_back('\0');
  keyed.append(std::to_string(offset)).push_back('\0');
  keyed.append(bytes);
  return crypto::sha256_hex(keyed).substr(0, 16);
}

schema::Envelope new_envelope(std::string source, schema::Surface surface, json::Value payload) {
  schema::Envelope envelope;
  envelope.v = 1;
  envelope.source = std::move(source);
  envelope.surface = surface;
  envelope.received_at = time::now_utc();
  envelope.payload = std::move(payload);
  return envelope;
}

std::vector<fs::path> list_jsonl_files(const fs::path& dir, const platform::LinkInfo& links) {
  std::vector<fs::path> out;
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      const std::optional<platform::FileKind> kind = platform::kind_at(it->path(), links);
      if (!kind) continue;
      if (kind == platform::FileKind::kDirectory) {
        stack.push_back(it->path());
        continue;
      }
      if (it->path().extension() != ".jsonl") continue;
      fs::path canonical = fs::canonical(it->path(), entry_ec);
      out.push_back(entry_ec ? it->path() : std::move(canonical));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> write_state(const FileMap& files) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [path, entry] : files) {
    const std::optional<std::string> text = path_text(path);
    if (!text) return std::nullopt;
    w.key(*text);
    w.begin_object();
    w.key("offset");
    w.u64(entry.offset);
    w.key("init_len");
    w.u64(entry.init_len);
    w.key("scope");
    if (entry.scope) {
      w.boolean(*entry.scope);
    } else {
      w.null();
    }
    if (entry.check) {
      w.key("check");
      w.string(*entry.check);
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

std::optional<FileMap> read_state(std::string_view text) {
  json::Reader r(text, json::Input::Bytes);
  FileMap files;
  auto entry = [&](std::string key) {
    if (files.count(path_from_text(key)) != 0) return r.fail_in_object("duplicate field");
    FileTail entry_tail;
    std::set<std::string> seen;
    if (!r.begin_object("a file entry")) return false;
    bool ok = r.read_members([&](std::string field) {
      if (!seen.insert(field).second) return r.fail_in_object("duplicate field");
      if (field == "offset") return r.read_unsigned(entry_tail.offset, UINT64_MAX, "u64");
      if (field == "init_len") return r.read_unsigned(entry_tail.init_len, UINT64_MAX, "u64");
      if (field == "scope") {
        bool is_null = false;
        if (!r.take_null(is_null)) return false;
        if (is_null) return true;
        bool scope = false;
        if (!r.read_bool(scope)) return false;
        entry_tail.scope = scope;
        return true;
      }
      if (field == "check") {
        std::string check;
        if (!r.read_string(check)) return false;
        entry_tail.check = std::move(check);
        return true;
      }
      return r.skip_value();
    });
    if (!ok) return false;
    if (seen.count("offset") == 0 || seen.count("init_len") == 0) return false;
    files.emplace(path_from_text(key), entry_tail);
    return true;
  };
  if (!r.begin_object("the tail state") || !r.read_members(entry) || !r.finish()) {
    return std::nullopt;
  }
  return files;
}

}  // namespace vq::observers::tail
