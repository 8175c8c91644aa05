// Following the JSON-lines files an AI tool writes while the candidate works (conversation
// transcripts, rollout files): every new complete line of a file that belongs to the session's
// workspace becomes one envelope with surface `transcript`. How far each file has been read and
// whether it belongs to the session is kept in a small state file, so a restarted recorder goes
// on where it stopped. Nothing here fails: every problem only skips work.
//
// With the recorder's acknowledgements, each line goes out with a delivery id made from the
// file, its offset and its bytes, and the state file moves on only as far as the journal holds
// the lines on disk: a restart reads again what was not journalled yet, and the journal keeps the
// lines it already holds once.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/json.hpp"
#include "base/sync/sync.hpp"
#include "base/time.hpp"
#include "ipc/protocol.hpp"
#include "observers/journal_acks.hpp"
#include "platform/file_info.hpp"
#include "schema/envelope.hpp"

namespace vq::observers::tail {

using Sink = sync::Sender<schema::Envelope>;

// The progress of one followed file.
struct FileTail {
  std::uint64_t offset = 0;    // just past the last complete line consumed
  std::uint64_t init_len = 0;  // the length when the first pass after opening found it, else 0
  std::optional<bool> scope;   // false: never read again; none: not decided yet
  // A digest of the bytes just before `offset` as they were read: a file that no longer holds
  // them there was written anew (in place, or while no recorder followed it).
  std::optional<std::string> check;

  friend bool operator==(const FileTail&, const FileTail&) = default;
};

// What differs between the tools whose files are followed.
struct TailSource {
  std::string name;  // the envelopes' source
  // The files that may belong to the session, listed again on every pass.
  std::function<std::vector<std::filesystem::path>()> candidates;
  // The directories whose changes are worth a read before the next pass.
  std::function<std::vector<std::filesystem::path>()> watch_dirs;
  // Whether a parsed line decides the file's scope: in, out, or none when it does not decide.
  std::function<std::optional<bool>(const json::Value&)> decide_scope;
  // Lines sent as priming lines although they predate the recording; empty when the tool has
  // none.
  std::function<bool(const json::Value&)> is_context_line;
};

using FileMap = std::map<std::filesystem::path, FileTail>;

// The longest line taken in, what the recorder's pipe takes from a sender: a longer one is
// skipped to its end without being held, and the journal says so.
inline constexpr std::uint64_t kMaxLine = ipc::kMaxLine;
// The most bytes of lines held while nothing has decided a file's scope: past it the file is
// given up on, and the journal says so.
inline constexpr std::uint64_t kMaxUndecided = 4 * 1024 * 1024;
// The most a state file is read to: far above what the files a session follows take, so one
// grown huge starts afresh, as a malformed one does, and is never held whole.
inline constexpr std::uint64_t kMaxStateBytes = 16 * 1024 * 1024;
// The observer of the health records that count what the tails skipped.
inline constexpr std::string_view kSkipObserver = "transcript";

class Tail {
 public:
  // Reads the state file when there is one; a missing, malformed or oversized file starts
  // empty. With `acks`, the state file keeps only what the journal holds (see above).
  static Tail open(TailSource source, time::Instant recording_start,
                   std::optional<std::filesystem::path> state_path,
                   std::shared_ptr<JournalAcks> acks = nullptr);

  // A discovery pass (candidates written since the recording start are followed; one that the
  // first pass found unwritten since then is followed from its length at that pass, one created
  // later from its start), then a read of every followed file.
  void poll_all(const Sink& sink);
  // Sends the new complete lines of one followed file; other paths are ignored.
  void read_file(const std::filesystem::path& path, const Sink& sink);
  // Writes the state file when something changed since the last save (with acknowledgements:
  // when what the journal holds moved on, as far as it did).
  void save();

  // How far each file has been read in this process.
  const FileMap& files() const { return files_; }
  // What the state file keeps: as `files` without acknowledgements, else as far as the journal
  // holds the lines.
  const FileMap& saved() const { return acks_ ? saved_ : files_; }
  const TailSource& source() const { return source_; }

 private:
  Tail(TailSource source, time::Instant recording_start,
       std::optional<std::filesystem::path> state_path, std::shared_ptr<JournalAcks> acks)
      : source_(std::move(source)),
        recording_start_(recording_start),
        state_path_(std::move(state_path)),
        acks_(std::move(acks)) {}

  // `files_[path]` as it now is, reached once the journal holds the lines `ids` (sent since the
  // last store of the path) and those of every earlier store of the path.
  void store(const std::filesystem::path& path, std::vector<std::string> ids);
  // Counts in the acknowledgements that came since the last look.
  void take_acks();

  TailSource source_;
  time::Instant recording_start_;
  std::optional<std::filesystem::path> state_path_;
  FileMap files_;
  // Candidates the first pass found unwritten since the recording start, with their length
  // then: lines without a time below it are from before the recording.
  std::map<std::filesystem::path, std::uint64_t> untouched_len_;
  // Lines too long to take in whose end no read has reached yet: where the line starts and how
  // far it has been scanned, so the next read goes on from there.
  struct LongLine {
    std::uint64_t start = 0;
    std::uint64_t scanned = 0;
  };
  std::map<std::filesystem::path, LongLine> long_lines_;
  // What each followed file was when it was last opened: another file at its name (one written
  // anew and renamed over it) is read from its start.
  std::map<std::filesystem::path, platform::FileId> ids_;
  bool dirty_ = false;
  bool first_pass_ = true;

  std::shared_ptr<JournalAcks> acks_;
  // What the state file keeps with acknowledgements, and whether it changed since the last save.
  FileMap saved_;
  bool saved_dirty_ = false;
  // A file's progress that waits for the journal to hold `left` more of its lines.
  struct Awaited {
    std::uint64_t serial = 0;
    FileTail tail;
    std::size_t left = 0;
  };
  std::map<std::filesystem::path, std::deque<Awaited>> awaited_;
  // The lines sent and not acknowledged yet: the file and the serial of the store they wait in.
  std::unordered_map<std::string, std::pair<std::filesystem::path, std::uint64_t>> unacked_;
  std::uint64_t next_serial_ = 0;
};

// The delivery id of a followed line: 16 lowercase hexadecimal digits from the source, the
// file, the line's offset and its bytes, so a line read again is the same delivery.
std::string line_delivery_id(std::string_view source, std::string_view file, std::uint64_t offset,
                             std::string_view bytes);

// An envelope of v 1 with no seq or session, received now, with empty meta.
schema::Envelope new_envelope(std::string source, schema::Surface surface, json::Value payload);

// Every file with the extension "jsonl" below `dir` (links and junctions to directories are not
// followed; `links` tells them, link_info by default), canonical where that can be formed,
// sorted by path.
std::vector<std::filesystem::path> list_jsonl_files(const std::filesystem::path& dir,
                                                    const platform::LinkInfo& links = {});

// The state file's text: one compact object keyed by path in `files` order; none when a path is
// not valid UTF-8.
std::optional<std::string> write_state(const FileMap& files);
// The files of a state file's text; none when it does not read in every respect.
std::optional<FileMap> read_state(std::string_view text);

}  // namespace vq::observers::tail
