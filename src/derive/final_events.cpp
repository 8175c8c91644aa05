#include "derive/final_events.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/path_text.hpp"

namespace vq::derive::final_events {

namespace fs = std::filesystem;

namespace final_events_cpp {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// What late reports add to one event: all that folding changes.
struct Fold {
  std::vector<std::uint64_t> envelopes;
  std::optional<std::string> client;
  std::map<std::string, std::string> refs;
};

void put_number(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

// A fold as bytes, as the spill holds it and as the first pass keeps it meanwhile (a few dozen
// bytes instead of the containers' hundreds): little-endian numbers and length-prefixed texts.
std::string encode(const Fold& fold) {
  std::string out;
  put_number(out, fold.envelopes.size());
  for (std::uint64_t seq : fold.envelopes) put_number(out, seq);
  out.push_back(fold.client ? '\1' : '\0');
  if (fold.client) put_text(out, *fold.client);
  put_number(out, fold.refs.size());
  for (const auto& [key, value] : fold.refs) {
    put_text(out, key);
    put_text(out, value);
  }
  out.shrink_to_fit();  // kept a while, by the thousand
  return out;
}

// The fold `bytes` encode; none when they are not one.
std::optional<Fold> decode(std::string_view bytes) {
  bool bad = false;
  auto number = [&]() -> std::uint64_t {
    if (bytes.size() < 8) {
      bad = true;
      return 0;
    }
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    bytes.remove_prefix(8);
    return n;
  };
  auto text = [&]() -> std::string {
    const std::uint64_t size = number();
    if (bad || size > bytes.size()) {
      bad = true;
      return {};
    }
    std::string out(bytes.substr(0, size));
    bytes.remove_prefix(size);
    return out;
  };
  Fold fold;
  for (std::uint64_t n = number(); !bad && n > 0; --n) fold.envelopes.push_back(number());
  if (bad || bytes.empty()) return std::nullopt;
  const bool has_client = bytes.front() != '\0';
  bytes.remove_prefix(1);
  if (has_client) fold.client = text();
  for (std::uint64_t n = number(); !bad && n > 0; --n) {
    std::string key = text();
    fold.refs.emplace(std::move(key), text());
  }
  if (bad || !bytes.empty()) return std::nullopt;
  return fold;
}

// The spill as it is written: each event's late folds once, in the order of the events, as its
// seq and the length and bytes of its fold.
class SpillWriter {
 public:
  SpillWriter(platform::FileOps& ops, platform::File file, const fs::path& path)
      : ops_(ops), file_(std::move(file)), path_(path) {}

  Result<void> put(std::uint64_t seq, std::string_view fold) {
    put_number(buf_, seq);
    put_text(buf_, fold);
    return buf_.size() >= kChunk ? flush() : Result<void>();
  }

  // Closes the file; the number of bytes written.
  Result<std::uint64_t> finish() {
    VQ_TRY(flush());
    if (auto closed = ops_.close(file_); !closed) return failed(std::move(closed).error());
    return written_;
  }

 private:
  Result<void> flush() {
    if (auto r = platform::write_all(ops_, file_, buf_); !r) return failed(std::move(r).error());
    written_ += buf_.size();
    buf_.clear();
    return {};
  }
  Error failed(Error e) const { return std::move(e).context("writing " + path_lossy(path_)); }

  platform::FileOps& ops_;
  platform::File file_;
  const fs::path& path_;
  std::string buf_;
  std::uint64_t written_ = 0;
};

struct Late {
  std::uint64_t seq = 0;
  Fold fold;
};

// The spill read back, the `size` bytes written, one event's late folds at a time.
class SpillReader {
 public:
  SpillReader(platform::FileOps& ops, platform::File file, std::uint64_t size, const fs::path& path)
      : ops_(ops), file_(std::move(file)), path_(path), left_(size), buf_(kChunk, '\0') {}

  Result<std::optional<Late>> next() {
    if (left_ == 0) return std::optional<Late>();
    Late late;
    VQ_ASSIGN(late.seq, number());
    VQ_ASSIGN(std::uint64_t size, number());
    // Never past what was written, so a damaged length cannot make a huge text.
    if (size > left_) return failed(Error("the file ends inside a fold"));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    VQ_TRY(take(bytes.data(), bytes.size()));
    std::optional<Fold> fold = decode(bytes);
    if (!fold) return failed(Error("the file holds a damaged fold"));
    late.fold = std::move(*fold);
    return std::optional<Late>(std::move(late));
  }

 private:
  Result<void> take(char* out, std::size_t n) {
    if (n > left_) return failed(Error("the file ends inside a fold"));
    left_ -= n;
    while (n > 0) {
      if (pos_ == len_) {
        auto got = ops_.read(file_, buf_.data(), buf_.size());
        if (!got) return failed(std::move(got).error());
        if (*got == 0) return failed(Error("the file is shorter than what was written"));
        pos_ = 0;
        len_ = *got;
      }
      const std::size_t part = std::min(n, len_ - pos_);
      std::copy_n(buf_.data() + pos_, part, out);
      pos_ += part;
      out += part;
      n -= part;
    }
    return {};
  }
  Result<std::uint64_t> number() {
    char bytes[8];
    VQ_TRY(take(bytes, sizeof bytes));
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    return n;
  }
  Error failed(Error e) const { return std::move(e).context("reading " + path_lossy(path_)); }

  platform::FileOps& ops_;
  platform::File file_;
  const fs::path& path_;
  std::uint64_t left_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// One derivation of the records again. The keys are entered and forgotten as the whole stream's
// merger did, so the same reports are folds.
class Derivation {
 public:
  Derivation(std::unique_ptr<RecordNormalizer> normalizers, std::size_t window)
      : normalizers_(std::move(normalizers)), keys_(window) {}

  // Calls `fold(seq of the event folded into, report)` for each report folded and
  // `let_through(event)` for each event let through, numbered.
  template <class OnFold, class OnEvent>
  Result<void> feed(const schema::Envelope& envelope, const OnFold& fold,
                    const OnEvent& let_through) {
    for (schema::Event& event : normalizers_->normalize(envelope)) {
      merger::complete(event, envelope);
      if (event.dedup_key) {
        const KeyDigest key =
            KeyDigest::of(MergeKey{event.session, event.thread, *event.dedup_key});
        if (const KeptSeq* kept = keys_.find(key)) {
          VQ_TRY(fold(kept->seq, event));
          continue;
        }
        keys_.insert(key, KeptSeq{next_seq_});
      }
      event.seq = next_seq_++;
      VQ_TRY(let_through(std::move(event)));
    }
    return {};
  }

  // Whether a fold into event `seq` now lands within the last kFoldWindow events.
  bool near(std::uint64_t seq) const { return next_seq_ - seq <= kFoldWindow; }
  std::uint64_t next_seq() const { return next_seq_; }
  // Nothing is folded any more into the events before this one: their keys are forgotten.
  std::uint64_t first_open() const {
    const KeptSeq* oldest = keys_.oldest();
    return oldest ? oldest->seq : next_seq_;
  }

 private:
  std::unique_ptr<RecordNormalizer> normalizers_;
  KeyWindow<KeptSeq> keys_;
  std::uint64_t next_seq_ = 1;
};

// The first pass: the late folds of each event, gathered while its key is remembered and spilled
// once it is not.
class Gather {
 public:
  Gather(std::unique_ptr<RecordNormalizer> normalizers, std::size_t window, SpillWriter& spill)
      : derivation_(std::move(normalizers), window), spill_(spill) {}

  Result<void> feed(const schema::Envelope& envelope) {
    VQ_TRY(derivation_.feed(
        envelope,
        [&](std::uint64_t seq, const schema::Event& later) -> Result<void> {
          if (derivation_.near(seq)) return {};
          // Cannot happen while keys are forgotten oldest first; were it to, the event would
          // be spilled without this fold.
          if (seq < spilled_below_) return Error("a report folds into an event already spilled");
          std::string& bytes = open_[seq];
          std::optional<Fold> fold = bytes.empty() ? Fold{} : decode(bytes);
          if (!fold) return Error("a gathered fold does not read back");
          merger::fold_parts(*fold, later);
          bytes = encode(*fold);
          return {};
        },
        [](schema::Event&&) { return Result<void>(); }));
    return spill_before(derivation_.first_open());
  }

  Result<void> finish() { return spill_before(std::numeric_limits<std::uint64_t>::max()); }

 private:
  Result<void> spill_before(std::uint64_t seq) {
    spilled_below_ = std::max(spilled_below_, seq);
    while (!open_.empty() && open_.begin()->first < seq) {
      VQ_TRY(spill_.put(open_.begin()->first, open_.begin()->second));
      open_.erase(open_.begin());
    }
    return {};
  }

  Derivation derivation_;
  SpillWriter& spill_;
  // The folds by event seq, encoded: only of events whose keys are remembered.
  std::map<std::uint64_t, std::string> open_;
  std::uint64_t spilled_below_ = 0;
};

// The second pass: the events with every fold, handed on in order.
class Give {
 public:
  Give(std::unique_ptr<RecordNormalizer> normalizers, std::size_t window, SpillReader& late,
       const Sink& sink)
      : derivation_(std::move(normalizers), window), late_(late), sink_(sink) {}

  Result<void> start() {
    VQ_ASSIGN(next_late_, late_.next());
    return {};
  }

  Result<void> feed(const schema::Envelope& envelope) {
    return derivation_.feed(
        envelope,
        [&](std::uint64_t seq, const schema::Event& later) -> Result<void> {
          if (derivation_.near(seq)) {
            merger::fold(recent_[seq - (derivation_.next_seq() - recent_.size())], later);
          }
          return {};
        },
        [&](schema::Event&& event) -> Result<void> {
          recent_.push_back(std::move(event));
          const std::uint64_t next = derivation_.next_seq();
          return next > kFoldWindow ? release(next - kFoldWindow) : Result<void>();
        });
  }

  Result<void> finish() {
    VQ_TRY(release(derivation_.next_seq()));
    // Every spilled fold belongs to an event that was handed on.
    if (next_late_) return Error("late folds for events that the records no longer give");
    return {};
  }

 private:
  Result<void> release(std::uint64_t below) {
    while (!recent_.empty() && recent_.front().seq < below) {
      schema::Event& event = recent_.front();
      if (next_late_ && next_late_->seq == event.seq) {
        merger::fold_parts(event, next_late_->fold);
        VQ_ASSIGN(next_late_, late_.next());
      }
      VQ_TRY(sink_(event));
      recent_.pop_front();
    }
    return {};
  }

  Derivation derivation_;
  SpillReader& late_;
  const Sink& sink_;
  std::optional<Late> next_late_;
  std::deque<schema::Event> recent_;  // seqs next_seq - recent_.size() .. next_seq - 1
};

}  // namespace
}  // namespace final_events_cpp

Result<void> run(const std::function<std::unique_ptr<RecordNormalizer>()>& normalizers,
                 const Merger& whole, const Records& records, const Sink& sink,
                 const fs::path& spill, platform::FileOps& ops) {
  auto created = ops.create(spill, platform::CreateMode::kTruncate, platform::kPrivateFileMode);
  if (!created) return std::move(created).error().context("creating " + path_lossy(spill));
  // Declared first, so it runs after the spill's handles are closed.
  struct Remove {
    platform::FileOps& ops;
    const fs::path& path;
    ~Remove() { (void)ops.remove(path); }
  } remove{ops, spill};

  final_events_cpp::SpillWriter out(ops, std::move(*created), spill);
  std::uint64_t size = 0;
  {
    final_events_cpp::Gather gather(normalizers(), whole.keys.window(), out);
    VQ_TRY(records([&](const schema::Envelope& e) { return gather.feed(e); }));
    VQ_TRY(gather.finish());
    VQ_ASSIGN(size, out.finish());
  }
  auto opened = ops.open(spill, platform::OpenMode::kRead);
  if (!opened) return std::move(opened).error().context("reading " + path_lossy(spill));
  final_events_cpp::SpillReader in(ops, std::move(*opened), size, spill);
  final_events_cpp::Give give(normalizers(), whole.keys.window(), in, sink);
  VQ_TRY(give.start());
  VQ_TRY(records([&](const schema::Envelope& e) { return give.feed(e); }));
  return give.finish();
}

}  // namespace vq::derive::final_events
