// Opening a journal: the writer's lock, one pass over the file in which the line scanner reads
// it block by block, the link check hashes the lines in the writer's form (on a thread of its
// own for a long file) and the chain check takes each line as a record in turn; the base it
// continues from; and the start of a journal at a base.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "base/time.hpp"
#include "pipeline/journal.hpp"
#include "pipeline/journal_writer_form.hpp"
#include "platform/files.hpp"
#include "schema/chain.hpp"

namespace vq::pipeline {
namespace fs = std::filesystem;

namespace {

// The blocks an open reads into in turn, and the size of each (together the one 1 MiB block it
// used to have). The scan may run that many blocks, less one, ahead of the hash checks, so that
// a thread kept from its core for a moment does not hold up the other.
constexpr int kOpenBlocks = 4;
constexpr std::size_t kOpenChunk = platform::kFileReadPiece / kOpenBlocks;

platform::FileOps& files_or_real(platform::FileOps* files) {
  return files ? *files : platform::real_file_ops();
}

// Bytes that may follow a torn last line: what a crash leaves behind when the system extended
// the file but never wrote the data (zeros), and white space.
bool is_tail_filler(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// One writer per session: the lock is held for as long as the Journal lives. A writer that is
// ending lets go of it soon, so it is asked for again, with growing pauses, for `wait`.
Result<platform::FileLock> take_writer_lock(platform::FileOps& files, const fs::path& dir,
                                            const JournalEnv& env) {
  fs::path lock_path = env.lock_path.empty() ? dir / Journal::kLockFileName : env.lock_path;
  std::optional<Result<platform::FileLock>> taken;
  wait::poll_until(
      *env.clock, env.clock->after(env.lock_wait),
      wait::Backoff::doubling(std::chrono::milliseconds(5), std::chrono::milliseconds(100)), [&] {
        auto lock = files.try_lock(lock_path);
        if (!lock) {
          taken.emplace(journal_io(std::move(lock).error()));
        } else if (lock->has_value()) {
          taken.emplace(std::move(**lock));
        }
        return taken.has_value();
      });
  if (taken) return std::move(*taken);
  std::string text =
      "another process is writing this session's journal (" + path_lossy(lock_path) + " is locked";
  if (const auto ms = env.lock_wait.count(); ms > 0) {
    text += ", still after " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  return journal_io(Error(text + ")"));
}

// The link hashes of the lines in the writer's form. Hashing is most of an open's work, so in a
// journal of more than one block it runs on a thread of its own, behind the scan: the jobs point
// into the block they came from, which is not read into again before they are done. The scan,
// when it would wait for that, checks waiting batches itself, so the two share the hashing, and
// the open goes on at one thread's pace when the other is kept from its core. Batches may thus
// end out of turn: the mismatch kept is the one of the lowest seq, the first in the file.
class LinkChecker {
 public:
  struct Job {
    std::string_view prev;
    std::string_view envelope;
    std::string_view hash;
    std::uint64_t seq;
  };

  LinkChecker() = default;
  LinkChecker(const LinkChecker&) = delete;
  LinkChecker& operator=(const LinkChecker&) = delete;
  ~LinkChecker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // A job for the next batch; its views stay valid until that batch is checked.
  void add(Job job) { jobs_.push_back(job); }

  // Checks the jobs added since the last batch at once, or on the thread when `background`.
  // Returns the batch's number, for wait_for.
  std::size_t submit(bool background) {
    if (!background && !thread_.joinable()) {
      // With no thread every batch before this one was checked here too.
      check(jobs_, own_hasher_);
      jobs_.clear();
      std::lock_guard lock(mu_);
      return done_ = ++submitted_;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return submit(false);  // no thread to be had: checked here and now
      }
    }
    std::size_t number;
    {
      std::lock_guard lock(mu_);
      number = ++submitted_;
      queue_.push_back(Batch{number, std::move(jobs_)});
    }
    jobs_.clear();
    cv_.notify_all();
    return number;
  }

  // Returns once batch `number` and those before it are checked, checking waiting batches
  // meanwhile.
  void wait_for(std::size_t number) {
    std::unique_lock lock(mu_);
    while (done_ < number) {
      if (queue_.empty()) {
        cv_.wait(lock);
      } else {
        take(lock, own_hasher_);
      }
    }
  }

  // Returns once every batch submitted so far is checked.
  void wait_for_submitted() {
    std::size_t last;
    {
      std::lock_guard lock(mu_);
      last = submitted_;
    }
    wait_for(last);
  }

  // The seq of the first job whose hash did not match; valid once every batch was waited for.
  std::optional<std::uint64_t> first_bad() {
    std::lock_guard lock(mu_);
    return first_bad_;
  }

 private:
  struct Batch {
    std::size_t number;
    std::vector<Job> jobs;
  };

  void run() {
    // The thread's own context, gone before the thread ends (see link_hash_is).
    crypto::Sha256 hasher;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      take(lock, hasher);
    }
  }

  // Checks the oldest waiting batch, `lock` let go meanwhile.
  void take(std::unique_lock<std::mutex>& lock, crypto::Sha256& hasher) {
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    check(batch.jobs, hasher);
    lock.lock();
    // done_ counts the batches checked without a gap; one that ended early waits in `ended_`.
    ended_.push_back(batch.number);
    for (;;) {
      const auto next = std::find(ended_.begin(), ended_.end(), done_ + 1);
      if (next == ended_.end()) break;
      ended_.erase(next);
      ++done_;
    }
    cv_.notify_all();
  }

  void check(const std::vector<Job>& jobs, crypto::Sha256& hasher) {
    if (jobs.empty()) return;
    {
      std::lock_guard lock(mu_);
      if (first_bad_ && *first_bad_ < jobs.front().seq) return;  // nothing after it counts
    }
    for (const Job& job : jobs) {
      if (!schema::chain::link_hash_is(hasher, job.prev, job.envelope, job.hash)) {
        std::lock_guard lock(mu_);
        if (!first_bad_ || job.seq < *first_bad_) first_bad_ = job.seq;
        return;
      }
    }
  }

  std::vector<Job> jobs_;  // the next batch, the scanning thread's alone
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  std::vector<std::size_t> ended_;
  std::size_t submitted_ = 0;
  std::size_t done_ = 0;
  bool stopping_ = false;
  std::optional<std::uint64_t> first_bad_;
  crypto::Sha256 own_hasher_;  // the scanning thread's, when it checks batches itself
  std::thread thread_;
};

// The chain check of one record (chain::verify_records) on a line in the writer's form: the same
// tests in the same order, the hash over the envelope's stored text (left to `links`, which
// decide it later, in order). Its stored hash becomes the new `head`.
std::optional<schema::ChainError> check_link(const CanonicalLine& line, std::string& head,
                                             std::uint64_t expected, LinkChecker& links) {
  using schema::ChainError;
  if (line.seq != expected) return ChainError::gap(expected, line.seq);
  if (line.prev != head) return ChainError::broken_link(expected);
  if (line.envelope_seq != expected) return ChainError::bad_hash(expected);
  links.add(LinkChecker::Job{line.prev, line.envelope, line.hash, expected});
  head.assign(line.hash);
  return std::nullopt;
}

// The lines of the journal file in turn, each with its offset. The file is read into the
// blocks in turn, so the link hashes of the lines of those before can be checked while the
// next is scanned; a block is read into again only once the checks that point into it are
// done, and the blocks outlive every check. The current block holds `len_` bytes read and room
// for more; it grows only for a line longer than it.
class LineScanner {
 public:
  struct Line {
    std::string_view text;  // without its line feed; valid until the checks of its block end
    std::uint64_t offset;   // of its first byte
  };

  LineScanner(platform::FileOps& files, platform::File& file, LinkChecker& links)
      : files_(files), file_(file), links_(links) {
    blocks_[0].resize(kOpenChunk);
  }
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;
  ~LineScanner() { release(); }

  // The next complete line; none at the end of the file (which a last line without its line
  // feed does not reach).
  Result<std::optional<Line>> next() {
    for (;;) {
      const char* found = static_cast<const char*>(
          std::memchr(buf_->data() + start_ + searched_, '\n', len_ - start_ - searched_));
      if (found) {
        const std::size_t nl = static_cast<std::size_t>(found - buf_->data());
        Line line{std::string_view(buf_->data() + start_, nl - start_), buf_at_ + start_};
        searched_ = 0;
        start_ = nl + 1;
        return std::optional<Line>(line);
      }
      searched_ = len_ - start_;
      VQ_ASSIGN(bool more, fill());
      if (!more) return std::optional<Line>();
    }
  }

  // Whether nothing but filler follows the last line taken, read to the end of the file if so.
  Result<bool> only_filler_follows() {
    for (;;) {
      if (!std::all_of(buf_->data() + start_, buf_->data() + len_, is_tail_filler)) return false;
      start_ = len_;
      VQ_ASSIGN(bool more, fill());
      if (!more) return true;
    }
  }

  // The bytes read so far: the file's length once a scan reached its end.
  std::uint64_t length() const { return buf_at_ + len_; }

  // Lets the blocks go, once every check that points into them is done.
  void release() {
    links_.wait_for_submitted();
    for (std::string& block : blocks_) block = std::string();
  }

 private:
  // Reads more of the file; false at its end.
  Result<bool> fill() {
    if (start_ > 0) {
      // Lines of this block were taken: their hashes are checked while the next block is read
      // and scanned, once the jobs that still point into that one are done. The unfinished line
      // goes along.
      block_batch_[current_] = links_.submit(full_read_);
      const int next = (current_ + 1) % kOpenBlocks;
      links_.wait_for(block_batch_[next]);
      std::string& other = blocks_[next];
      const std::size_t rest = len_ - start_;
      if (other.size() < rest + kOpenChunk / 2)
        other.resize(std::max(kOpenChunk, rest + kOpenChunk));
      std::memcpy(other.data(), buf_->data() + start_, rest);
      current_ = next;
      buf_ = &other;
      len_ = rest;
      buf_at_ += start_;
      start_ = 0;
    }
    // With nothing taken from it, no job points into this block: it may grow.
    if (buf_->size() - len_ < kOpenChunk / 2) buf_->resize(buf_->size() + kOpenChunk);
    const std::size_t want = buf_->size() - len_;
    auto n = files_.read(file_, buf_->data() + len_, want);
    if (!n) return journal_io(std::move(n).error());
    full_read_ = *n == want;
    len_ += *n;
    return *n > 0;
  }

  platform::FileOps& files_;
  platform::File& file_;
  LinkChecker& links_;
  std::array<std::string, kOpenBlocks> blocks_;
  std::array<std::size_t, kOpenBlocks> block_batch_{};  // the last batch of jobs into each block
  int current_ = 0;
  std::string* buf_ = &blocks_[0];
  bool full_read_ = false;  // the last read filled what it was given: the file goes on
  std::size_t len_ = 0;
  std::size_t start_ = 0;     // index in buf_ of the first byte of the next line
  std::uint64_t buf_at_ = 0;  // file offset of buf_[0]
  // Bytes after `start_` already searched for a line feed, so a long line or a long run of
  // zeros is searched once, not again after every block.
  std::size_t searched_ = 0;
};

// The chain check of an open, fed the file's lines in turn: each line is read as a record and
// checked against the running chain at once, so nothing of a line stays in memory. A fault is
// held back, since a corrupt line later on, or the cut of a torn tail, comes first.
class ChainCheck {
 public:
  ChainCheck(std::uint64_t base_seq, std::string base_hash, LinkChecker& links,
             const Journal::RecordVisitor& visit)
      : expect_seq_(base_seq + 1), running_(std::move(base_hash)), links_(links), visit_(visit) {}

  // Checks the next line; false when it is not a record at all.
  bool feed(std::string_view line) {
    // A line in the writer's own form is hashed as it stands; only another line (or one a
    // visitor wants whole) is read into a record, and only another is written out again.
    std::optional<CanonicalLine> canonical = scan_canonical_line(line);
    std::optional<schema::JournalRecord> record;
    if (!canonical || visit_) {
      auto read = schema::JournalRecord::from_json_bytes(line);
      if (!read) return false;
      record = std::move(*read);
    }
    if (fault_) return true;
    // A record that does not follow the one before it, further on in the numbering, starts a
    // chain of its own (whether its own hash holds is checked as for any other): a repair left
    // that break, and its record of the damage comes later in the file. A break with no such
    // record after it is repaired, and so recorded, by the open.
    const std::uint64_t seq = canonical ? canonical->seq : record->seq;
    const std::string_view prev = canonical ? canonical->prev : std::string_view(record->prev);
    if (seq >= expect_seq_ && (seq != expect_seq_ || prev != running_)) {
      if (!unrecorded_break_) unrecorded_break_ = seq;
      expect_seq_ = seq;
      running_.assign(prev);
    }
    if (canonical) {
      fault_ = check_link(*canonical, running_, expect_seq_, links_);
    } else if (Result<std::string> checked =
                   schema::chain::verify_records(running_, expect_seq_, {&*record, 1});
               !checked) {
      fault_ = *checked.error().find<schema::ChainError>();
    } else {
      running_ = std::move(*checked);
    }
    if (fault_) {
      fault_at_ = expect_seq_;
      return true;
    }
    ++expect_seq_;
    if (visit_) visit_(*record);
    if (unrecorded_break_ && journal::is_damage_record(line)) unrecorded_break_.reset();
    return true;
  }

  // Once every hash was checked: a mismatch counts where its record stands, ahead of any fault
  // found later in the file.
  void settle() {
    if (std::optional<std::uint64_t> bad = links_.first_bad();
        bad && (!fault_ || *bad < fault_at_)) {
      fault_ = schema::ChainError::bad_hash(*bad);
    }
  }

  // A fault in the chain, or a break in it that no repair recorded.
  bool needs_repair() const { return fault_ || unrecorded_break_; }

  std::string& head() { return running_; }
  std::uint64_t last_seq() const { return expect_seq_ - 1; }

 private:
  std::uint64_t expect_seq_;
  std::string running_;
  LinkChecker& links_;
  const Journal::RecordVisitor& visit_;
  std::optional<schema::ChainError> fault_;
  std::uint64_t fault_at_ = 0;  // the seq of the record it is about
  // The first break in the chain since the last record of a repair, and whether any was met.
  std::optional<std::uint64_t> unrecorded_break_;
};

}  // namespace

namespace journal {

bool is_damage_record(std::string_view line) {
  for (std::string_view part : {"\"source\":\"system\"", "\"kind\":\"session.health\"",
                                "\"observer\":\"journal\"", "\"status\":\"degraded\""}) {
    if (line.find(part) == std::string_view::npos) return false;
  }
  return true;
}

Result<schema::Base> read_base(const fs::path& dir, platform::FileOps& files) {
  fs::path path = dir / Journal::kBaseFileName;
  auto opened = files.open(path, platform::OpenMode::kRead);
  if (!opened) {
    if (platform::is_not_found(opened.error()))
      return schema::Base{0, std::string(schema::chain::kGenesis)};
    return journal_io(std::move(opened).error());
  }
  auto content = platform::read_rest(files, *opened, platform::kMaxValueFileBytes);
  if (!content) return journal_io(std::move(content).error());
  auto base = schema::Base::from_json_bytes(*content);
  if (!base) return journal_corrupt(0, "journal.base: " + base.error().message());
  return schema::Base{base->seq, base->hash};
}

Result<schema::Base> read_base(const fs::path& dir) {
  return read_base(dir, platform::real_file_ops());
}

}  // namespace journal

// ---------------------------------------------------------------------------------------------
// Opening

Result<Journal> Journal::open(const fs::path& dir, JournalSync policy, JournalEnv env,
                              const Journal::RecordVisitor& visit) {
  return open(dir, policy, std::move(env), Replay{visit, {}, std::nullopt});
}

Result<Journal> Journal::open(const fs::path& dir, JournalSync policy, JournalEnv env,
                              const Replay& replay) {
  platform::FileOps& files = files_or_real(env.files);
  if (auto made = files.create_directories(dir, platform::kPrivateDirMode); !made)
    return journal_io(std::move(made).error());
  VQ_ASSIGN(platform::FileLock lock, take_writer_lock(files, dir, env));
  return open_locked(dir, policy, std::move(env), std::move(lock), replay);
}

Result<Journal> Journal::open_locked(const fs::path& dir, JournalSync policy, JournalEnv env,
                                     platform::FileLock lock, const Replay& replay) {
  const RecordVisitor& visit = replay.visit;
  platform::FileOps& files = files_or_real(env.files);
  Journal j;
  j.files_ = &files;
  j.clock_ = env.clock;
  j.policy_ = policy;
  j.path_ = dir / kFileName;
  j.lock_ = std::move(lock);
  VQ_ASSIGN(j.moved_aside_, settle_repair(files, dir));

  VQ_ASSIGN(schema::Base base, journal::read_base(dir, files));
  j.base_seq_ = base.seq;
  j.base_hash_ = std::move(base.hash);

  auto opened = files.open(j.path_, platform::OpenMode::kAppendCreate);
  if (!opened) return journal_io(std::move(opened).error());
  j.file_ = std::move(*opened);

  // One pass over the file: the scanner yields its lines, the chain check takes them in turn.
  LinkChecker links;  // outlives the scanner, which waits for the checks into its blocks
  LineScanner lines(files, j.file_, links);
  ChainCheck chain(j.base_seq_, j.base_hash_, links, visit);
  std::uint64_t accepted = 0;  // the end of the last line read as a record
  bool refused = false;
  for (;;) {
    VQ_ASSIGN(std::optional<LineScanner::Line> line, lines.next());
    if (!line) break;
    if (!chain.feed(line->text)) {
      refused = true;
      break;
    }
    accepted = line->offset + line->text.size() + 1;
  }

  // A refused line is only a torn write when nothing but filler follows it; otherwise it is
  // damage in the middle.
  bool damaged = false;
  if (refused) {
    VQ_ASSIGN(bool filler, lines.only_filler_follows());
    damaged = !filler;
  }
  const std::uint64_t file_len = lines.length();
  // The hashes still being checked decide before the blocks go.
  links.wait_for(links.submit(false));
  chain.settle();
  lines.release();

  if (damaged || chain.needs_repair() || accepted < file_len) {
    // Not one byte is dropped: what cannot be kept is moved aside and journalled about. The
    // records kept are handed over again, in a pass of their own.
    VQ_TRY(repair(j, dir, replay));
    return j;
  }
  // What the file holds counts as durable from here on, so it has to be on disk first: a
  // process that died before its flush leaves its lines in the system's cache only. The folder
  // is flushed too, for a file that was just created.
  if (auto synced = files.sync(j.file_); !synced) return journal_io(std::move(synced).error());
  if (auto synced = files.sync_directory(dir); !synced)
    return journal_io(std::move(synced).error());

  j.head_ = std::move(chain.head());
  j.last_seq_ = chain.last_seq();
  j.valid_len_ = accepted;
  j.durable_len_ = accepted;
  j.durable_ = DurableHead::create(j.last_seq_, j.head_);
  return j;
}

Result<Journal> Journal::create_at_base(const fs::path& dir, std::uint64_t seq,
                                        const std::string& hash, JournalEnv env) {
  return start_at_base(dir, seq, hash, JournalSync{}, std::move(env));
}

Result<Journal> Journal::start_at_base(const fs::path& dir, std::uint64_t seq,
                                       const std::string& hash, JournalSync policy,
                                       JournalEnv env) {
  if (seq == 0 && hash != schema::chain::kGenesis) {
    return journal_continuation(0, "seq 0 must have the genesis hash");
  }
  platform::FileOps& files = files_or_real(env.files);
  if (auto made = files.create_directories(dir, platform::kPrivateDirMode); !made)
    return journal_io(std::move(made).error());
  // The base is decided under the writer's lock, so two starters cannot both write one.
  VQ_ASSIGN(platform::FileLock lock, take_writer_lock(files, dir, env));
  VQ_ASSIGN(schema::Base present, journal::read_base(dir, files));

  // Only a missing file is an empty journal; a file that cannot be examined may hold records.
  bool empty = false;
  auto size = files.file_size(dir / kFileName);
  if (!size) {
    if (!platform::is_not_found(size.error())) return journal_io(std::move(size).error());
    empty = true;
  } else {
    empty = *size == 0;
  }

  schema::Base wanted{seq, hash};
  if (present == wanted) return open_locked(dir, policy, std::move(env), std::move(lock));
  if (present.seq == 0 && empty) {
    if (wanted.seq == 0) return open_locked(dir, policy, std::move(env), std::move(lock));
    std::string text;
    json::Writer w(text);
    w.begin_object();
    w.key("seq");
    w.u64(seq);
    w.key("hash");
    w.string(hash);
    w.end_object();
    auto written = [&]() -> Result<void> {
      VQ_ASSIGN(platform::AtomicFile base,
                platform::AtomicFile::create(
                    dir / kBaseFileName, dir / path_from_text(std::string(kBaseFileName) + ".tmp"),
                    platform::kOwnFileWrite, files));
      VQ_TRY(base.write(text));
      return base.commit();
    }();
    if (!written) return journal_io(std::move(written).error());
    return open_locked(dir, policy, std::move(env), std::move(lock));
  }
  return journal_continuation(seq, path_lossy(dir) + " already holds a journal from seq " +
                                       std::to_string(present.seq + 1));
}

}  // namespace vq::pipeline
