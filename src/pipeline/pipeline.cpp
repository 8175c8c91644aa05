#include "pipeline/pipeline.hpp"

#include <memory>

#include "schema/manifest/manifest.hpp"

namespace vq::pipeline {

namespace {

// The observers' registry with its state, behind the derivation's interface.
class Normalizing final : public derive::RecordNormalizer {
 public:
  explicit Normalizing(observers::Registry registry) : registry_(std::move(registry)) {}
  std::vector<schema::Event> normalize(const schema::Envelope& envelope) override {
    return observers::lib::normalize_record(registry_, envelope, state_);
  }

 private:
  observers::Registry registry_;
  observers::NormalizerState state_;
};

}  // namespace

std::unique_ptr<derive::RecordNormalizer> make_normalizer(observers::Registry registry) {
  return std::make_unique<Normalizing>(std::move(registry));
}

derive::DeriveState make_derive_state(observers::Registry registry) {
  return derive::DeriveState(make_normalizer(std::move(registry)));
}

derive::DeriveState make_derive_state() {
  return make_derive_state(observers::lib::normalizers());
}

Pipeline::Pipeline(Journal journal, Scope scope, derive::DeriveState derive, PipelineConfig& config)
    : journal_(std::move(journal)),
      scope_(std::move(scope)),
      derive_(std::move(derive)),
      session_(std::move(config.session)),
      workspace_root_(std::move(config.workspace_root)),
      capture_(config.capture),
      queue_limits_(config.queue_limits),
      kept_on_disk_(std::move(config.kept_on_disk)) {}

namespace pipeline_cpp {
namespace {

// Keeps the first end of the recording that `event` may be.
void note_end(std::optional<SessionEnded>& ended, const schema::Event& event) {
  if (ended) return;
  if (const auto* end = event.kind.get_if<schema::events::SessionEnd>()) {
    ended = SessionEnded{event.ts, end->reason};
  }
}

}  // namespace
}  // namespace pipeline_cpp

std::vector<std::string_view> counted_ids(const schema::Envelope& envelope) {
  std::vector<std::string_view> out;
  const json::Value& p = envelope.payload;
  if (envelope.source != "system" || !p.is_object()) return out;
  const auto kind = p.find("kind");
  const auto data = p.find("data");
  if (kind == p.end() || *kind != "session.health" || data == p.end() || !data->is_object()) {
    return out;
  }
  const auto ids = data->find(kCountedIdsKey);
  if (ids == data->end() || !ids->is_array()) return out;
  for (const json::Value& id : *ids) {
    if (id.is_string()) out.push_back(id.get_ref<const std::string&>());
  }
  return out;
}

Result<Pipeline> Pipeline::open(PipelineConfig config) {
  observers::Registry registry = observers::lib::normalizers();
  Scope scope = config.workspace_root ? Scope::from_config(*config.workspace_root) : Scope();
  derive::DeriveState derive = make_derive_state(std::move(registry));
  derive::SummaryAccumulator summary;

  // The journalled envelopes were filtered when they were appended; replay only relearns the
  // scope's decisions and rebuilds the derived events. It runs as the journal is opened and
  // verified, one record at a time, so the file is read once and never held whole. Should the
  // open fail further on, the half-built scope and derivation go with it.
  DeliveryLedger delivered;
  std::optional<SessionEnded> ended;
  std::optional<bool> file_keys;
  Journal::Replay replay;
  replay.visit = [&](const schema::JournalRecord& record) {
    if (!file_keys && is_start_record(record.envelope)) {
      file_keys = keys_files_by_platform(record.envelope);
    }
    (void)scope.classify(record.envelope);
    for (const schema::Event& event : derive::merger::derive_record(derive, record.envelope)) {
      summary.observe(event);
      pipeline_cpp::note_end(ended, event);
    }
    if (auto id = record.envelope.delivery_id()) delivered.add(*id);
    for (std::string_view id : counted_ids(record.envelope)) delivered.add(id);
  };
  // An open that set damaged lines aside replays what it kept from the start.
  replay.restart = [&] {
    scope = config.workspace_root ? Scope::from_config(*config.workspace_root) : Scope();
    derive = make_derive_state();
    summary = derive::SummaryAccumulator();
    delivered = DeliveryLedger();
    ended.reset();
    file_keys.reset();
  };
  replay.session = config.session;
  VQ_ASSIGN(Journal journal, Journal::open(config.dir, config.sync, config.journal_env, replay));
  Pipeline pipeline(std::move(journal), std::move(scope), std::move(derive), config);
  pipeline.delivered_ = std::move(delivered);
  pipeline.summary_ = std::move(summary);
  pipeline.ended_ = std::move(ended);
  pipeline.file_keys_by_platform_ = file_keys;
  return pipeline;
}

namespace {

constexpr std::size_t kMaxReports = 32;

}  // namespace

void Pipeline::report(JournalReport::Kind kind, std::string text) {
  if (reports_.size() >= kMaxReports) reports_.erase(reports_.begin());
  reports_.push_back(JournalReport{kind, std::move(text)});
}

std::vector<JournalReport> Pipeline::take_reports() {
  return std::exchange(reports_, {});
}

bool Pipeline::enqueue(schema::Envelope envelope) {
  // The first to wait always may, whatever its size; it waits for the journal to take appends
  // again.
  if (unjournalled_.empty()) {
    unjournalled_.push_back(Queued{std::move(envelope), 0});
    return true;
  }
  for (Queued& q : unjournalled_) {
    if (q.bytes == 0) {
      q.bytes = q.envelope.to_json().size();
      unjournalled_bytes_ += q.bytes;
    }
  }
  const std::size_t bytes = envelope.to_json().size();
  if (unjournalled_.size() >= queue_limits_.envelopes ||
      unjournalled_bytes_ + bytes > queue_limits_.bytes) {
    // The oldest keep their place: what waits is appended in order once the journal recovers.
    // One its owner keeps on disk is taken in from there again, and is no loss.
    if (const auto id = envelope.delivery_id(); id && kept_on_disk_ && kept_on_disk_(envelope)) {
      set_back_.emplace(*id);
      return false;
    }
    ++given_up_;
    given_up_bytes_ += bytes;
    ++losses_.given_up[envelope.source];
    losses_.given_up_bytes += bytes;
    // One report per run of give-ups, brought up to date.
    std::string text = "journal queue full: gave up " + std::to_string(given_up_) + " envelopes (" +
                       std::to_string(given_up_bytes_) + " bytes) while appends failed";
    if (!reports_.empty() && reports_.back().kind == JournalReport::Kind::GaveUp) {
      reports_.back().text = std::move(text);
    } else {
      report(JournalReport::Kind::GaveUp, std::move(text));
    }
    return false;
  }
  unjournalled_bytes_ += bytes;
  unjournalled_.push_back(Queued{std::move(envelope), bytes});
  return true;
}

Result<void> Pipeline::append_one(schema::Envelope& envelope, std::vector<schema::Event>& events) {
  // A held or queued copy of a delivery that reached the journal meanwhile.
  if (const std::optional<std::string_view> id = envelope.delivery_id();
      id && delivered_.contains(*id)) {
    ++duplicates_;
    return ok();
  }
  auto appended = journal_.append_or_keep(envelope);
  if (!appended) {
    // An envelope whose line the journal could never read back (bad UTF-8, too deep) is
    // refused before anything is written. Retrying it would block every envelope behind it,
    // and it says nothing about the journal, so it fails no call: it is dropped and counted.
    const JournalError* je = journal_error_of(appended.error());
    if (je && std::holds_alternative<JournalError::Corrupt>(je->value) &&
        std::get<JournalError::Corrupt>(je->value).line == 0) {
      ++losses_.refused[envelope.source];
      report(JournalReport::Kind::Refused, "journal refused an envelope: " + je->text());
      return ok();
    }
    return std::move(appended).error();
  }
  if (auto journalled = appended->record.envelope.delivery_id()) delivered_.add(*journalled);
  for (std::string_view id : counted_ids(appended->record.envelope)) delivered_.add(id);
  // The record is in the file and counts; its flush is retried by the next sync, and the owner
  // hears of the failure now.
  if (appended->flush_error) {
    report(JournalReport::Kind::FlushFailed,
           "journal flush failed: " + appended->flush_error->message());
  }
  if (!file_keys_by_platform_ && is_start_record(appended->record.envelope)) {
    file_keys_by_platform_ = keys_files_by_platform(appended->record.envelope);
  }
  for (schema::Event& event : derive::merger::derive_record(derive_, appended->record.envelope)) {
    summary_.observe(event);
    pipeline_cpp::note_end(ended_, event);
    events.push_back(std::move(event));
  }
  return ok();
}

Result<void> Pipeline::append_queued(std::vector<schema::Event>& events) {
  while (!unjournalled_.empty()) {
    VQ_TRY(append_one(unjournalled_.front().envelope, events));
    unjournalled_bytes_ -= unjournalled_.front().bytes;
    unjournalled_.pop_front();
  }
  return ok();
}

std::vector<schema::Envelope> Pipeline::take_unjournalled() {
  std::vector<schema::Envelope> out;
  out.reserve(unjournalled_.size());
  for (Queued& q : unjournalled_) out.push_back(std::move(q.envelope));
  unjournalled_.clear();
  unjournalled_bytes_ = 0;
  return out;
}

Result<std::vector<schema::Event>> Pipeline::ingest(schema::Envelope envelope) {
  Fate fate;
  return ingest(std::move(envelope), fate);
}

Result<std::vector<schema::Event>> Pipeline::ingest(schema::Envelope envelope, Fate& fate) {
  if (auto id = envelope.delivery_id(); id && delivered_.contains(*id)) {
    ++duplicates_;
    fate = Fate::Settled;
    return std::vector<schema::Event>();
  }
  if (!envelope.session && session_) envelope.session = session_;
  ScopeVerdict::Kind verdict = ScopeVerdict::Kind::In;
  std::vector<schema::Envelope> released = scope_.admit(std::move(envelope), &verdict);
  // When the envelope itself belongs, it is the first one released.
  const bool in = verdict == ScopeVerdict::Kind::In;
  fate = verdict == ScopeVerdict::Kind::Undecided ? Fate::Held : Fate::Settled;

  std::vector<schema::Event> events;
  // What an earlier failure left waiting goes first; an append that fails again means the
  // journal still refuses, and no further one is tried in this call.
  std::optional<Error> failed;
  if (auto retried = append_queued(events); !retried) failed = std::move(retried).error();
  for (std::size_t i = 0; i < released.size(); ++i) {
    schema::Envelope filtered = filter::apply(capture_, std::move(released[i]));
    if (!failed) {
      auto appended = append_one(filtered, events);
      if (appended) continue;
      failed = std::move(appended).error();
    }
    // The journal refuses appends: this one waits, or is given up when the queue is full.
    const bool waits = enqueue(std::move(filtered));
    if (i == 0 && in) fate = waits ? Fate::Queued : Fate::GivenUp;
  }
  if (failed) return std::move(*failed);
  return events;
}

Result<std::vector<schema::Event>> Pipeline::tick() {
  std::vector<schema::Event> events;
  VQ_TRY(append_queued(events));
  VQ_TRY(journal_.sync_if_due());
  return events;
}

Result<void> Pipeline::sync() {
  std::vector<schema::Event> events;
  auto appended = append_queued(events);
  // Flush what did get in even when the queue could not be emptied.
  auto synced = journal_.sync();
  if (!appended) return std::move(appended).error();
  return synced;
}

Result<std::uint64_t> Pipeline::drop_pending() {
  const std::uint64_t dropped = scope_.drop_pending();
  VQ_TRY(sync());
  return dropped;
}

}  // namespace vq::pipeline
