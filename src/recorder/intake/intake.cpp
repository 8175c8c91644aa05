#include "recorder/intake/intake.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_reader.hpp"
#include "base/text/lines.hpp"
#include "base/text/path_text.hpp"
#include "base/version.hpp"
#include "observers/workspace/watcher.hpp"
#include "pipeline/bundle.hpp"
#include "platform/files.hpp"
#include "recorder/intake/disk.hpp"
#include "recorder/log.hpp"
#include "schema/events/intake_health.hpp"
#include "schema/events/scope_health.hpp"
#include "session/delivery.hpp"
#include "session/lib.hpp"
#include "session/observer_table.hpp"

namespace vq::recorder {

namespace {

// The observer and health that a `session.health` event names; none for any other envelope.
std::optional<std::pair<std::string, ObserverHealth>> health_notice(
    const schema::Envelope& envelope) {
  if (envelope.source != "system" || !envelope.payload.is_object()) return std::nullopt;
  auto kind = envelope.payload.find("kind");
  auto data = envelope.payload.find("data");
  if (kind == envelope.payload.end() || *kind != "session.health" ||
      data == envelope.payload.end() || !data->is_object()) {
    return std::nullopt;
  }
  auto observer = data->find("observer");
  auto status = data->find("status");
  if (observer == data->end() || !observer->is_string() || status == data->end() ||
      !status->is_string()) {
    return std::nullopt;
  }
  auto parsed = schema::variant_from_name<schema::HealthStatus>(status->get<std::string>());
  if (!parsed) return std::nullopt;
  std::optional<std::string> detail;
  if (auto d = data->find("detail"); d != data->end() && d->is_string())
    detail = d->get<std::string>();
  return std::pair{observer->get<std::string>(), ObserverHealth{*parsed, std::move(detail)}};
}

// A `session.health` event that another process of the session sent (the self-test of
// `start`): the recorder's table follows it, so its status and heartbeats say the same.
void note_health_notice(IntakePart& state, const schema::Envelope& envelope) {
  if (auto notice = health_notice(envelope)) {
    state.health.insert_or_assign(std::move(notice->first), std::move(notice->second));
  }
}

// How many of an observer's latest canary nonces the status keeps: a self-test looks for its
// own among them, which a late copy of an earlier one must not push out at once.
constexpr std::size_t kKeptNonces = 8;

void note_canary(IntakePart& state, std::string source, std::optional<std::string> nonce) {
  if (nonce) {
    std::vector<std::string>& kept = state.canary_nonces[source];
    kept.push_back(std::move(*nonce));
    if (kept.size() > kKeptNonces) kept.erase(kept.begin());
  }
  state.canaries.insert_or_assign(std::move(source), state.now());
  state.canary_unwritten = true;
}

}  // namespace

namespace intake_cpp {
namespace {

// Lines up to this size are copied to go out with their line feed in one write.
constexpr std::size_t kOneWriteUpTo = 64u << 10;

// A loss record (see record_loss); `torn_tail` marks one of a torn last line alone.
schema::Envelope loss_envelope(IntakePart& state, std::string_view observer, std::string detail,
                               bool torn_tail = false, std::vector<std::string> counted = {}) {
  schema::Envelope env = schema::health_envelope(observer, schema::HealthStatus::Degraded,
                                                 std::move(detail), state.now());
  if (torn_tail) env.payload["data"]["torn_tail"] = true;
  if (!counted.empty()) {
    json::Value ids = json::Value::array();
    for (std::string& id : counted) ids.push_back(std::move(id));
    env.payload["data"][std::string(pipeline::kCountedIdsKey)] = std::move(ids);
  }
  return env;
}

// Journals the counts whose lists of delivery ids are full before another envelope is counted.
void record_full_counts(IntakePart& state) {
  if (state.after_end_counted.size() >= kMaxCountedIds) (void)record_after_end(state);
  if (state.pipeline.scope().overflow_ids() >= kMaxCountedIds) (void)record_scope_overflow(state);
}

}  // namespace
}  // namespace intake_cpp

IntakeLog::IntakeLog(std::filesystem::path path, platform::FileOps* files)
    : path_(std::move(path)), files_(files) {}

platform::FileOps& IntakeLog::files() const {
  return files_ ? *files_ : platform::real_file_ops();
}

Result<void> IntakeLog::append(std::string_view line) {
  if (!file_.is_open()) {
    VQ_ASSIGN(platform::File opened, files().open(path_, platform::OpenMode::kAppendCreate));
    file_ = std::move(opened);
    // A line cut short by an earlier failure is closed off, so this one reads on its own.
    torn_ = true;
  }
  Result<void> written = ok();
  if (line.size() <= intake_cpp::kOneWriteUpTo) {
    std::string bytes;
    bytes.reserve(line.size() + 2);
    if (torn_) bytes.push_back('\n');
    bytes.append(line);
    bytes.push_back('\n');
    written = platform::write_all(files(), file_, bytes);
  } else {
    // A long line is written from where it lies, its line feed after it; a line whose line
    // feed is missing after a crash is closed off by the next recorder's first append.
    if (torn_) written = platform::write_all(files(), file_, "\n");
    if (written) written = platform::write_all(files(), file_, line);
    if (written) written = platform::write_all(files(), file_, "\n");
  }
  if (!written) {
    file_ = platform::File();
    return std::move(written).error().context("write " + path_lossy(path_));
  }
  torn_ = false;
  dirty_ = true;
  ++lines_;
  return ok();
}

Result<void> IntakeLog::rewrite(const std::vector<const schema::Envelope*>& envelopes) {
  if (unread_) return Error(path_lossy(path_) + " holds lines that could not be read");
  file_ = platform::File();
  if (envelopes.empty() && kept_back_.empty()) {
    auto removed = files().remove(path_);
    if (!removed && !platform::is_not_found(removed.error())) {
      return std::move(removed).error().context("remove " + path_lossy(path_));
    }
  } else {
    VQ_ASSIGN(platform::AtomicFile out, platform::AtomicFile::create(path_, {}, files()));
    std::string line;
    for (const schema::Envelope* envelope : envelopes) {
      line.clear();
      envelope->write_json(line);
      line.push_back('\n');
      VQ_TRY(out.write(line));
    }
    // Last: only the last of them may lack its line feed.
    VQ_TRY(out.write(kept_back_));
    VQ_TRY(out.commit());
  }
  lines_ = envelopes.size();
  dirty_ = false;
  return ok();
}

Result<void> IntakeLog::read(const std::function<void(const lines::Line&)>& each) {
  auto failed = [&](Error e) { return std::move(e).context("read " + path_lossy(path_)); };
  auto opened = files().open(path_, platform::OpenMode::kReadOwn);
  if (!opened) {
    if (platform::is_not_found(opened.error())) return ok();
    return failed(std::move(opened).error());
  }
  platform::File file = std::move(*opened);
  auto st = files().status(file);
  if (!st) return failed(std::move(st).error());
  if (st->directory) return failed(platform::io_error(EISDIR));
  lines::LineReader reader(kMaxIntakeLine, 0, platform::kFileReadPiece);
  const lines::Read read = [&](char* buf, std::size_t size) {
    return files().read(file, buf, size);
  };
  // Whatever a failed read leaves unread is no longer what the file is known to hold.
  dirty_ = true;
  lines_ = 0;
  for (;;) {
    auto line = reader.next(read);
    if (!line) {
      unread_ = true;
      return failed(std::move(line).error());
    }
    if (!*line) return ok();
    ++lines_;
    each(**line);
  }
}

pipeline::PendingAside IntakeLog::pending() const {
  return pipeline::PendingAside(path_.parent_path() / pipeline::bundle::kIntakeDamagedFileName,
                                files());
}

Result<void> IntakeLog::stage_set_aside(std::string_view bytes, std::string_view record_id) {
  pipeline::PendingAside aside = pending();
  // In intake.damaged before the intake file loses them, and noted beside it until then.
  Result<void> staged = aside.begin(record_id);
  if (staged) staged = aside.add(bytes);
  if (staged) staged = aside.flush();
  if (staged) staged = aside.fold();
  if (!staged) {
    (void)aside.drop();
    return std::move(staged).error().context(
        "write " + path_lossy(path_.parent_path() / pipeline::bundle::kIntakeDamagedFileName));
  }
  return ok();
}

void IntakeLog::undo_set_aside() {
  (void)pending().drop();
}

Result<void> IntakeLog::end_set_aside() {
  pipeline::PendingAside aside = pending();
  if (auto gone = aside.done(); !gone)
    return std::move(gone).error().context("remove " + path_lossy(aside.path()));
  return ok();
}

Result<std::optional<std::string>> IntakeLog::clear_staging() {
  return pipeline::set_aside_special(pending().path(), files());
}

std::optional<IntakeLog::StagedSetAside> IntakeLog::staged_set_aside() {
  return pending().note();
}

Result<void> IntakeLog::settle_staged(const StagedSetAside& staged, bool moved) {
  // One whose note cannot tell is added: nothing is lost.
  if (moved || (staged.whole && !staged.damaged_len)) return pending().settle();
  return pending().drop();
}

std::optional<time::Instant> session_end(const IntakePart& state) {
  std::optional<time::Instant> end = state.record.deadline();
  if (const auto& ended = state.pipeline.ended(); ended && (!end || ended->at < *end)) {
    end = ended->at;
  }
  return end;
}

bool record_after_end(IntakePart& state) {
  if (state.after_end.empty()) return true;
  std::uint64_t n = 0;
  for (const auto& [source, count] : state.after_end) n += count;
  const std::optional<time::Instant> end = session_end(state);
  std::string detail =
      "set aside " + std::to_string(n) + " record(s) stamped after the session's end" +
      (end ? " at " + time::format_rfc3339(*end) : std::string()) +
      ", which are not part of its recording: " + counts_by_source(state.after_end);
  state.after_end.clear();
  log_line(detail);
  record_loss(state, "end", std::move(detail), std::exchange(state.after_end_counted, {}));
  auto synced = state.pipeline.sync();
  if (!synced) log_line("journal sync failed: " + with_causes(synced.error()));
  return synced.ok();
}

pipeline::Fate ingest(IntakePart& state, schema::Envelope envelope, bool own) {
  if (!own && envelope.source != "system") {
    intake_cpp::record_full_counts(state);
    if (const std::optional<time::Instant> end = session_end(state);
        end && *end < envelope.received_at) {
      // A delivery counted before (in this process, or in a record the journal holds) is not
      // counted again.
      const auto id = envelope.delivery_id();
      if (!id) {
        ++state.after_end[envelope.source];
      } else if (!state.pipeline.delivered(*id) && state.after_end_ids.emplace(*id).second) {
        ++state.after_end[envelope.source];
        state.after_end_counted.emplace_back(*id);
      }
      return pipeline::Fate::Settled;
    }
  }
  // A canary counts as answered once the journal holds it, and only the first copy of its
  // delivery: a late copy of an earlier self-test's canary answers none.
  std::optional<std::pair<std::string, std::optional<std::string>>> canary_from;
  if (envelope.payload.is_object()) {
    auto canary = envelope.payload.find(kCanaryKey);
    if (canary != envelope.payload.end()) {
      const std::optional<std::string_view> id = envelope.delivery_id();
      if (!id || !state.pipeline.delivered(*id)) {
        canary_from.emplace(envelope.source, std::nullopt);
        if (canary->is_string()) canary_from->second = canary->get<std::string>();
      }
      json::Value data = json::Value::object();
      data["observer"] = envelope.source;
      data["surface"] = std::string(schema::name(envelope.surface));
      data["nonce"] = *canary;
      schema::Envelope event = system_envelope("session.canary", std::move(data), state.now());
      // The event keeps the delivery's id, which keeps every copy of the line to one record.
      if (id) event.meta[std::string(schema::kDeliveryIdKey)] = std::string(*id);
      envelope = std::move(event);
    }
  }
  if (!envelope.session) envelope.session = state.session;
  pipeline::Fate fate = pipeline::Fate::Settled;
  auto taken = state.pipeline.ingest(std::move(envelope), fate);
  if (canary_from && taken && fate == pipeline::Fate::Settled) {
    note_canary(state, std::move(canary_from->first), std::move(canary_from->second));
  }
  if (!taken) {
    const std::string text = taken.error().message();
    log_line("journal append failed: " + text);
    state.health.insert_or_assign("journal", ObserverHealth{schema::HealthStatus::Failed, text});
    note_write_failure(state, taken.error());
  }
  take_journal_reports(state);
  return fate;
}

void take_journal_reports(IntakePart& state) {
  for (pipeline::JournalReport& report : state.pipeline.take_reports()) {
    log_line(report.text);
    state.health.insert_or_assign(
        "journal", ObserverHealth{schema::HealthStatus::Failed, std::move(report.text)});
  }
  if (!state.pipeline.losses().empty()) (void)record_road_losses(state);
}

namespace intake_cpp {
namespace {

// The details of the loss records of what the road gave up.
std::vector<std::string> road_loss_details(const pipeline::RoadLosses& losses,
                                           const pipeline::QueueLimits& limits) {
  auto total = [](const std::map<std::string, std::uint64_t>& counts) {
    std::uint64_t n = 0;
    for (const auto& [source, count] : counts) n += count;
    return n;
  };
  std::vector<std::string> details;
  if (!losses.given_up.empty()) {
    details.push_back("gave up " + std::to_string(total(losses.given_up)) + " record(s) (" +
                      std::to_string(losses.given_up_bytes) +
                      " bytes) that could not wait for the journal while its appends failed, "
                      "past the limit of " +
                      std::to_string(limits.envelopes) + " records or " +
                      std::to_string(limits.bytes) +
                      " bytes waiting: " + counts_by_source(losses.given_up));
  }
  if (!losses.refused.empty()) {
    details.push_back("dropped " + std::to_string(total(losses.refused)) +
                      " record(s) whose journal line could not be read back: " +
                      counts_by_source(losses.refused));
  }
  return details;
}

}  // namespace
}  // namespace intake_cpp

bool record_road_losses(IntakePart& state) {
  if (state.pipeline.losses().empty()) return true;
  // Said once the journal takes records again; until then the counts wait with the envelopes.
  if (state.pipeline.unjournalled() > 0) return false;
  const pipeline::RoadLosses losses = state.pipeline.take_losses();
  for (std::string& detail : intake_cpp::road_loss_details(losses, state.pipeline.queue_limits())) {
    log_line(detail);
    record_loss(state, kRoadLossObserver, std::move(detail));
  }
  auto synced = state.pipeline.sync();
  if (!synced) log_line("journal sync failed: " + with_causes(synced.error()));
  return synced.ok() && state.pipeline.losses().empty();
}

void record_loss(IntakePart& state, std::string_view observer, std::string detail,
                 std::vector<std::string> counted) {
  // The health table says it too, so that `status` shows it while the session records.
  state.health.insert_or_assign(std::string(observer),
                                ObserverHealth{schema::HealthStatus::Degraded, detail});
  ingest(state,
         intake_cpp::loss_envelope(state, observer, std::move(detail), false, std::move(counted)));
}

std::string counts_by_source(const std::map<std::string, std::uint64_t>& counts) {
  std::string text;
  for (const auto& [source, n] : counts) {
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " from " + source;
  }
  return text;
}

bool record_scope_overflow(IntakePart& state) {
  pipeline::Scope::Overflow pushed = state.pipeline.scope().take_overflow();
  const std::map<std::string, std::uint64_t> left_out = state.pipeline.scope().take_out_of_scope();
  if (pushed.empty() && left_out.empty()) return true;
  if (!left_out.empty()) {
    std::uint64_t n = 0;
    for (const auto& [source, count] : left_out) n += count;
    std::string detail = std::string(schema::events::kScopeLeftOutPrefix) + std::to_string(n) +
                         " record(s) of conversations that work outside the workspace: " +
                         counts_by_source(left_out);
    log_line(detail);
    record_loss(state, "scope", std::move(detail));
  }
  auto say = [&](const std::map<std::string, std::uint64_t>& counts, const std::string& limit,
                 std::vector<std::string>& ids) {
    if (counts.empty()) return;
    std::uint64_t n = 0;
    for (const auto& [source, count] : counts) n += count;
    std::string detail =
        "dropped " + std::to_string(n) +
        " held record(s) pushed out by newer ones at the limit of " + limit +
        " held, whose conversation no record had decided yet: " + counts_by_source(counts);
    log_line(detail);
    record_loss(state, "scope", std::move(detail), std::move(ids));
  };
  const pipeline::Scope& scope = state.pipeline.scope();
  say(pushed.by_count, std::to_string(scope.max_pending()), pushed.count_ids);
  say(pushed.by_bytes, std::to_string(scope.max_pending_bytes()) + " bytes", pushed.bytes_ids);
  auto synced = state.pipeline.sync();
  if (!synced) log_line("journal sync failed: " + with_causes(synced.error()));
  return synced.ok();
}

void health_event(IntakePart& state, std::string_view observer, schema::HealthStatus status,
                  std::optional<std::string> detail, bool task_ended) {
  ObserverHealth next{status, std::move(detail)};
  auto it = state.health.find(std::string(observer));
  const bool changed = task_ended || it == state.health.end() || it->second != next;
  json::Value data = schema::health_data(observer, next.status, next.detail);
  if (task_ended) data["task_ended"] = true;
  state.health.insert_or_assign(std::string(observer), std::move(next));
  if (changed) ingest(state, system_envelope("session.health", std::move(data), state.now()));
}

bool take_health_notice(IntakePart& state, const schema::Envelope& envelope) {
  auto notice = health_notice(envelope);
  if (!notice) return false;
  // An observer's problem already told stays: it is the one that explains the rest (snapshots
  // that are off fail every time, a watcher's snapshot among them). A notice of what was skipped
  // (a transcript line, say) is a count of its own, journalled every time.
  auto it = state.health.find(notice->first);
  if (session::observer_row(notice->first) != nullptr && it != state.health.end() &&
      it->second.status != schema::HealthStatus::Ok &&
      notice->second.status != schema::HealthStatus::Ok) {
    return true;
  }
  health_event(state, notice->first, notice->second.status, std::move(notice->second.detail));
  return true;
}

namespace intake_cpp {
namespace {

// When a pipe line's sender hears that its line is kept.
enum class AnswerAt {
  Undecided,     // the line's text cannot tell; its envelope will
  Ahead,         // once the line is in the intake file, before the pipeline takes it (a failed
                 // write leaves it to the caller, as after the journal)
  AfterJournal,  // by the caller, once the pipeline has the line (TakenLine::kept)
  Never,         // no sender waits for this call to answer it
};

// Whether this recorder writes lines ahead at all: not while envelopes wait for a failing
// journal (the sender keeps its line then), nor before it has taken in the file an earlier one
// left.
bool may_write_ahead(IntakePart& state) {
  return state.intake.replayed && state.pipeline.unjournalled() == 0;
}

// Whether a pipe line's envelope may be answered as soon as its line is in the intake file,
// before the pipeline takes it: the next recorder takes the file in and journals the envelope
// once, which its delivery id makes sure of. A canary counts as answered only once it is in, so
// its sender hears only then.
bool answer_ahead(IntakePart& state, const schema::Envelope& envelope) {
  if (!may_write_ahead(state) || !envelope.delivery_id()) return false;
  return !(envelope.payload.is_object() && envelope.payload.contains(kCanaryKey));
}

// "meta": whether it holds the delivery id, once, as a string.
bool skim_meta(json::Reader& r, bool& id) {
  int ids = 0;
  bool text = false;
  const bool read = r.skim_members([&](const std::string& key) {
    if (key == schema::kDeliveryIdKey) {
      ++ids;
      text = r.peek() == '"';
    }
    return r.scan_value();
  });
  id = ids == 1 && text;
  return read;
}

// "payload": whether it is an object with the canary key among its own.
bool skim_payload(json::Reader& r, bool& canary) {
  return r.skim_members([&](const std::string& key) {
    canary = canary || key == kCanaryKey;
    return r.scan_value();
  });
}

// answer_ahead of the line as it stands, read through once without building it: a sender is
// answered without waiting for its envelope to be built. Where this says yes, so does
// answer_ahead of the envelope (or the line is no envelope, and is dropped whoever answers it):
// a repeated "meta", "payload" or delivery id says no, and the envelope is built first as
// before.
bool answer_ahead(IntakePart& state, std::string_view line) {
  if (!may_write_ahead(state)) return false;
  json::Reader r(line, json::Input::Text);
  int metas = 0, payloads = 0;
  bool id = false, canary = false;
  const bool read = r.begin_object("an envelope") && r.read_members([&](const std::string& key) {
    if (key == "meta") {
      ++metas;
      return skim_meta(r, id);
    }
    if (key == "payload") {
      ++payloads;
      return skim_payload(r, canary);
    }
    return r.scan_value();
  });
  return read && r.finish() && metas == 1 && payloads == 1 && id && !canary;
}

// The lines of the intake file that could not be read, for the record of their loss.
struct Unreadable {
  static constexpr std::size_t kNamed = 10;  // how many the record names one by one

  std::string bytes;  // as they were in the file, one after another
  std::uint64_t lines = 0;
  std::vector<std::string> named;
  bool torn = false;  // the last of them is the file's last line, without its line feed

  void add(std::uint64_t line_no, std::string_view raw, const std::string& why) {
    bytes.append(raw);
    ++lines;
    torn = !raw.ends_with('\n');
    if (named.size() < kNamed) {
      named.push_back("line " + std::to_string(line_no) + " (" + why + ", " +
                      std::to_string(raw.size()) + " bytes)");
    }
  }

  // The file's last line alone, cut off without its line feed: what a stop in the middle of
  // writing it leaves. Its sender was answered only after the whole line was written, so it
  // kept the line in the spool: no loss.
  bool torn_tail() const { return lines == 1 && torn; }

  std::string detail(const Result<void>& kept) const {
    if (kept && torn_tail()) {
      return std::string(schema::events::kIntakeTornTailPrefix) + "of " +
             std::string(kIntakeFileName) + " (" + std::to_string(bytes.size()) + " bytes) in " +
             pipeline::bundle::kIntakeDamagedFileName +
             ": its write was cut short before its sender was answered, so the sender kept the "
             "line in the spool";
    }
    std::string text = std::string(kept ? schema::events::kIntakeSetAsidePrefix
                                        : schema::events::kIntakeNotSetAsidePrefix) +
                       std::to_string(lines) + " unreadable line(s) of " +
                       std::string(kIntakeFileName) + " (" + std::to_string(bytes.size()) +
                       " bytes) in " + pipeline::bundle::kIntakeDamagedFileName;
    if (!kept) {
      text += " (" + with_causes(kept.error()) + "); they stay in " + std::string(kIntakeFileName) +
              ", to be tried again at the finish or when the recorder next starts";
    }
    text += ": ";
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (i > 0) text += ", ";
      text += named[i];
    }
    if (lines > named.size()) text += ", and " + std::to_string(lines - named.size()) + " more";
    return text;
  }
};

// Whether the intake file may lose lines now: nothing waits for the journal (the intake file
// is their only copy beside this process), and what was set aside after the session's end, what
// the road into the journal gave up and the held records pushed out of the scope's full queue
// are journalled.
bool may_rewrite(IntakePart& state) {
  return state.pipeline.unjournalled() == 0 && !state.pipeline.has_set_back() &&
         record_after_end(state) && record_road_losses(state) && record_scope_overflow(state);
}

// What the intake file keeps: the held envelopes that came with a delivery id.
std::vector<const schema::Envelope*> held_lines(IntakePart& state) {
  std::vector<const schema::Envelope*> lines;
  for (const pipeline::PendingEnvelope& p : state.pipeline.scope().held()) {
    if (p.envelope.delivery_id()) lines.push_back(&p.envelope);
  }
  return lines;
}

// Moves unreadable lines (`bytes`, which the intake file holds and the one rewrite here drops)
// to intake.damaged, with `record`, the record of their loss, stamped with a delivery id and
// put in the intake file in the same rewrite: whatever stops the recorder, the lines are then
// in one of the two files once and the record is journalled once (the caller ingests it; a next
// recorder takes it in from the intake file otherwise). On failure the intake file still holds
// the lines and intake.damaged does not.
Result<void> move_aside(IntakePart& state, std::string_view bytes, schema::Envelope& record) {
  if (state.intake.staged_set_aside())
    return Error("an earlier move of unreadable lines is not settled yet");
  if (!may_rewrite(state)) return Error("the intake file cannot be rewritten now");
  session::stamp_delivery_id(record);
  VQ_TRY(state.intake.stage_set_aside(bytes, *record.delivery_id()));
  std::vector<const schema::Envelope*> lines = held_lines(state);
  lines.push_back(&record);
  if (auto written = state.intake.rewrite(lines); !written) {
    state.intake.undo_set_aside();
    return written;
  }
  // A note left behind is settled by the next take-in, which finds the record in the file.
  if (auto ended = state.intake.end_set_aside(); !ended)
    log_line("intake file: " + with_causes(ended.error()));
  return ok();
}

// Keeps the unreadable lines aside and journals their loss. Lines that could not be kept aside
// stay in the intake file, and the record says so.
void set_aside_unreadable(IntakePart& state, const Unreadable& unreadable) {
  schema::Envelope record =
      loss_envelope(state, "intake", unreadable.detail(ok()), unreadable.torn_tail());
  if (auto moved = move_aside(state, unreadable.bytes, record); !moved) {
    state.intake.keep_back(unreadable.bytes, unreadable.lines);
    record = loss_envelope(state, "intake", unreadable.detail(moved));
  }
  log_line("intake file: " + record.payload["data"]["detail"].get<std::string>());
  ingest(state, std::move(record));
  if (auto synced = state.pipeline.sync(); !synced) return;
  settle_intake_file(state);
}

}  // namespace
}  // namespace intake_cpp

TakenLine take_pipe_line(IntakePart& state, std::string_view line, const EarlyAnswer& answer) {
  if (control::has_marker(line)) {
    if (auto msg = ControlMsg::from_json(line)) return TakenLine{std::move(*msg), true};
  }
  using intake_cpp::AnswerAt;
  // When the sender hears, decided once: from the line's text where it tells, so that the answer
  // waits for neither the envelope's building nor the journal, the scope and the derivation;
  // else from the envelope, once it is built.
  AnswerAt at = !answer                                 ? AnswerAt::Never
                : intake_cpp::answer_ahead(state, line) ? AnswerAt::Ahead
                                                        : AnswerAt::Undecided;
  // Whether the line is in the intake file, its sender answered.
  bool ahead = false;
  const auto act = [&] {
    if (at == AnswerAt::Ahead && state.intake.append(line)) {
      answer();
      ahead = true;
    }
  };
  act();
  // The transport delivers only UTF-8 lines.
  auto envelope = schema::Envelope::from_json_text(line);
  if (!envelope) {
    log_line("ignoring malformed line: " + envelope.error().message());
    return TakenLine{};
  }
  // What waits for a failing journal lives in this process alone; the sender keeps its line in
  // the spool file instead until the journal takes envelopes again. (None waited when the line
  // was written ahead.)
  if (state.pipeline.unjournalled() > 0) return TakenLine{std::nullopt, false};
  if (at == AnswerAt::Undecided) {
    at = intake_cpp::answer_ahead(state, *envelope) ? AnswerAt::Ahead : AnswerAt::AfterJournal;
    act();
  }
  note_health_notice(state, *envelope);
  switch (ingest(state, std::move(*envelope))) {
    case pipeline::Fate::Settled:
      return TakenLine{};
    case pipeline::Fate::Held: {
      if (ahead) return TakenLine{};
      auto written = state.intake.append(line);
      if (!written) log_line("intake file: " + with_causes(written.error()));
      return TakenLine{std::nullopt, written.ok()};
    }
    case pipeline::Fate::Queued:
    case pipeline::Fate::GivenUp:
      break;
  }
  // Written ahead, it stays in the intake file: the file is not rewritten while envelopes wait
  // for the journal, and those left when the recorder stops go to the spool.
  return TakenLine{std::nullopt, ahead};
}

std::optional<ControlMsg> take_and_answer(IntakePart& state, const ipc::Line& line) {
  bool answered = false;
  EarlyAnswer early;
  if (state.pipe) {
    early = [&] {
      state.pipe->lines().answer(line, true);
      answered = true;
    };
  }
  TakenLine taken = take_pipe_line(state, line.text, early);
  if (state.pipe && !answered) state.pipe->lines().answer(line, taken.kept);
  return std::move(taken.control);
}

void take_in_flight(FinishPart& state) {
  if (state.pipe) {
    // Senders from now on spool; what was written before is read to its end while it is taken
    // in here, so the server's queue stays bounded.
    state.pipe->stop_accepting();
    while (auto line = state.pipe->lines().take()) {
      auto msg = take_and_answer(state, *line);
      if (!msg) continue;
      const bool ends =
          msg->op.kind == ControlOp::Kind::Submit || msg->op.kind == ControlOp::Kind::Abort;
      if (ends && msg->session == state.session) {
        // Answered with the outcome of the finish that is running now.
        state.late_finish_requests.push_back(msg->id);
      } else {
        log_line("not answering a control request that came in while stopping");
      }
    }
    state.pipe->stop();
  }
  while (auto envelope = state.envelope_rx.try_recv()) ingest(state, std::move(*envelope));
}

void take_in_unsent_snapshots(IntakePart& state) {
  for (schema::Envelope& record : observers::take_unsent(state.session)) {
    (void)ingest(state, std::move(record));
  }
}

void take_in_intake_file(IntakePart& state) {
  if (state.intake.replayed) return;
  state.intake.replayed = true;
  if (auto cleared = state.intake.clear_staging(); !cleared) {
    log_line("intake file: " + with_causes(cleared.error()));
  } else if (*cleared) {
    std::string detail = **cleared + "; it held no set-aside intake lines";
    log_line(detail);
    record_loss(state, "recorder", std::move(detail));
  }
  // A recorder stopped while it moved unreadable lines aside: they moved when the record of
  // their loss reached the intake file (or, since, the journal).
  const std::optional<IntakeLog::StagedSetAside> staged = state.intake.staged_set_aside();
  bool moved = staged && !staged->tag.empty() && state.pipeline.delivered(staged->tag);
  std::size_t taken = 0;
  std::uint64_t line_no = 0;
  intake_cpp::Unreadable unreadable;
  // Lines too long to be any envelope the recorder wrote, which cannot be kept aside whole.
  std::uint64_t too_long = 0, too_long_bytes = 0;
  auto read = state.intake.read([&](const lines::Line& line) {
    ++line_no;
    if (line.too_long) {
      ++too_long;
      too_long_bytes += line.end() - line.offset;
      return;
    }
    const std::string_view text = lines::without_cr(line.text);
    // A line feed alone closes off a line an earlier recorder may have left unfinished.
    if (text.empty()) return;
    auto envelope = schema::Envelope::from_json_bytes(text);
    if (!envelope) {
      unreadable.add(line_no, line.raw, envelope.error().message());
      return;
    }
    if (staged && !staged->tag.empty() && envelope->delivery_id() == std::string_view(staged->tag))
      moved = true;
    ++taken;
    (void)ingest(state, std::move(*envelope));
  });
  if (taken > 0) log_line("took in " + std::to_string(taken) + " line(s) from the intake file");
  if (!read) {
    // Its senders were answered: what could not be read stays in the file, which is no longer
    // rewritten, and the recording says so.
    std::string detail = "could not read " + std::string(kIntakeFileName) + " past its first " +
                         std::to_string(line_no) + " line(s) (" + with_causes(read.error()) +
                         "): the lines after them were not taken in; the file is kept as it is, "
                         "for the next recorder to take in";
    log_line("intake file: " + detail);
    record_loss(state, "intake", std::move(detail));
    if (auto synced = state.pipeline.sync(); !synced)
      log_line("journal sync failed: " + with_causes(synced.error()));
    return;
  }
  if (staged) {
    if (auto settled = state.intake.settle_staged(*staged, moved); !settled)
      log_line("intake file: " + with_causes(settled.error()));
  }
  if (too_long > 0) {
    std::string detail = "dropped " + std::to_string(too_long) + " line(s) of " +
                         std::string(kIntakeFileName) + " (" + std::to_string(too_long_bytes) +
                         " bytes) longer than " + std::to_string(kMaxIntakeLine) +
                         " bytes, which no record of the recorder's is";
    log_line("intake file: " + detail);
    record_loss(state, "intake", std::move(detail));
    // On disk before a rewrite leaves them out.
    if (auto synced = state.pipeline.sync(); !synced)
      log_line("journal sync failed: " + with_causes(synced.error()));
  }
  if (unreadable.lines > 0) intake_cpp::set_aside_unreadable(state, unreadable);
}

void set_aside_kept_back(IntakePart& state) {
  const std::string bytes = state.intake.kept_back();
  if (bytes.empty()) return;
  const std::uint64_t lines = state.intake.kept_back_lines();
  const std::string counted = std::to_string(lines) + " unreadable line(s) of " +
                              std::string(kIntakeFileName) + " (" + std::to_string(bytes.size()) +
                              " bytes) in " + pipeline::bundle::kIntakeDamagedFileName;
  std::string detail = std::string(schema::events::kIntakeSetAsidePrefix) + counted +
                       ", which could not be written when they were found";
  schema::Envelope record = intake_cpp::loss_envelope(state, "intake", detail);
  // The rewrite that moves them leaves them out.
  state.intake.keep_back({}, 0);
  if (auto moved = intake_cpp::move_aside(state, bytes, record); !moved) {
    state.intake.keep_back(bytes, lines);
    log_line("intake file: still could not set aside " + counted + ": " +
             with_causes(moved.error()));
    return;
  }
  log_line("intake file: " + detail);
  ingest(state, std::move(record));
}

void take_in_set_back(IntakePart& state) {
  if (!state.pipeline.has_set_back() || state.intake.holds_unread()) return;
  // What waits in memory goes first, in its order.
  if (state.pipeline.unjournalled() > 0 && !state.pipeline.sync()) return;
  const std::unordered_set<std::string> ids = state.pipeline.take_set_back();
  std::size_t taken = 0;
  auto read = state.intake.read([&](const lines::Line& line) {
    if (line.too_long) return;
    auto envelope = schema::Envelope::from_json_bytes(lines::without_cr(line.text));
    if (!envelope) return;
    const std::optional<std::string_view> id = envelope->delivery_id();
    if (!id || ids.count(std::string(*id)) == 0 || state.pipeline.delivered(*id)) return;
    ++taken;
    (void)ingest(state, std::move(*envelope));
  });
  if (taken > 0) {
    log_line("took in " + std::to_string(taken) +
             " line(s) from the intake file that the journal's queue had no room for");
    // On disk before a rewrite leaves them out.
    if (auto synced = state.pipeline.sync(); !synced)
      log_line("journal sync failed: " + with_causes(synced.error()));
  }
  // What cannot be read now stays in the file, for the next recorder to take in.
  if (!read) log_line("intake file: " + with_causes(read.error()));
}

void settle_intake_file(IntakePart& state) {
  take_in_set_back(state);
  if (state.intake.holds_unread() || !intake_cpp::may_rewrite(state)) return;
  const auto& held = state.pipeline.scope().held();
  std::size_t delivered = 0;
  for (const pipeline::PendingEnvelope& p : held) {
    if (p.envelope.delivery_id()) ++delivered;
  }
  if (!state.intake.stale(delivered)) return;
  if (auto written = state.intake.rewrite(intake_cpp::held_lines(state)); !written) {
    log_line("intake file: " + with_causes(written.error()));
  }
}

void spool_unjournalled(IntakePart& state) {
  std::vector<schema::Envelope> waiting = state.pipeline.take_unjournalled();
  // The end of a finish that failed: the finish that runs again records its own.
  std::erase_if(waiting, [](const schema::Envelope& e) {
    return e.source == "system" && e.payload.is_object() &&
           e.payload.value("kind", "") == "session.end";
  });
  // What the road gave up while the journal failed goes with them, for the next recorder to
  // journal.
  for (std::string& detail :
       intake_cpp::road_loss_details(state.pipeline.take_losses(), state.pipeline.queue_limits())) {
    log_line(detail);
    waiting.push_back(intake_cpp::loss_envelope(state, kRoadLossObserver, std::move(detail)));
  }
  if (waiting.empty()) return;
  std::size_t lost = 0;
  for (schema::Envelope& envelope : waiting) {
    session::stamp_delivery_id(envelope);
    if (!session::spool_line(state.home, state.session, envelope.to_json())) ++lost;
  }
  std::string text = "kept " + std::to_string(waiting.size() - lost) +
                     " envelope(s) the journal could not take in the spool file";
  if (lost > 0) text += "; " + std::to_string(lost) + " could not be written and are lost";
  log_line(text);
}

std::string consent_time_text(time::Instant at) {
  std::string text = time::format_rfc3339(at);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

namespace intake_cpp {
namespace {

// The records of a new journal: consent, start and the observers that are not armed.
void emit_first_events(IntakePart& state) {
  const session::SessionRecord& record = state.record;
  if (const auto& consent = record.consent) {
    json::Value data = json::Value::object();
    data["accepted"] = consent->accepted;
    data["text_sha256"] = consent->text_sha256;
    data["observers"] = consent->observers;
    schema::Envelope env = system_envelope("session.consent", std::move(data), state.now());
    env.payload["text"] = consent->text;
    env.payload["ts"] = consent_time_text(consent->at);
    ingest(state, std::move(env));
  }
  json::Value start = json::Value::object();
  start["profile"] = std::string(schema::name(state.manifest->profile));
  start["cli_version"] = std::string(kVersion);
  start["platform"] = session::lib::platform();
  schema::Envelope start_env = system_envelope("session.start", std::move(start), state.now());
  // Beside the event data: replay summarises with the same root, taken from the journal.
  if (const auto& root = state.pipeline.workspace_root())
    start_env.payload[std::string(pipeline::kWorkspaceRootKey)] = pipeline::summary_root(*root);
  start_env.payload[std::string(pipeline::kFileKeysKey)] = true;
  ingest(state, std::move(start_env));
}

// The observers this start armed short of armed: on every start, a restart's too, whose arming
// (a hooks file that no longer reads, say) may have failed where the first one's did not.
void emit_observer_states(IntakePart& state) {
  for (const session::ObserverState& o : state.record.observers) {
    if (o.status == session::ObserverStatus::Armed) continue;
    const auto status = o.status == session::ObserverStatus::Failed
                            ? schema::HealthStatus::Failed
                            : schema::HealthStatus::Degraded;
    ingest(state, schema::health_envelope(o.id, status, o.detail, state.now()));
  }
}

}  // namespace
}  // namespace intake_cpp

void record_lost_records(IntakePart& state) {
  if (!state.lost_records) return;
  std::string detail = std::move(*state.lost_records);
  state.lost_records.reset();
  record_loss(state, "lost", std::move(detail));
}

void emit_start_events(IntakePart& state) {
  if (state.pipeline.head().first == 0) intake_cpp::emit_first_events(state);
  intake_cpp::emit_observer_states(state);
  record_lost_records(state);
}

}  // namespace vq::recorder
