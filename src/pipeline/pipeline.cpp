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

derive::DeriveState make_derive_state(observers::Registry registry) {
  return derive::DeriveState(std::make_unique<Normalizing>(std::move(registry)));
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
      capture_(config.capture) {}

Result<Pipeline> Pipeline::open(PipelineConfig config) {
  observers::Registry registry = observers::lib::normalizers();
  VQ_ASSIGN(Journal journal, Journal::open(config.dir, config.sync, config.journal_env));
  Scope scope = config.workspace_root ? Scope::from_config(*config.workspace_root) : Scope();
  derive::DeriveState derive = make_derive_state(std::move(registry));

  // The journalled envelopes were filtered when they were appended; replay only relearns the
  // scope's decisions and rebuilds the derived events.
  VQ_ASSIGN(std::vector<schema::JournalRecord> records, journal.read_from(0));
  for (const schema::JournalRecord& record : records) {
    (void)scope.classify(record.envelope);
    (void)derive::merger::derive_record(derive, record.envelope);
  }
  return Pipeline(std::move(journal), std::move(scope), std::move(derive), config);
}

Result<std::vector<schema::Event>> Pipeline::append_queued() {
  std::vector<schema::Event> events;
  while (!unjournalled_.empty()) {
    // The append takes its envelope over; the queue keeps the original until it is in.
    auto appended = journal_.append(unjournalled_.front());
    if (!appended) {
      // An envelope whose line the journal could never read back (bad UTF-8, too deep) is
      // refused before anything is written; retrying it would block every envelope behind it.
      const JournalError* je = journal_error_of(appended.error());
      if (je && std::holds_alternative<JournalError::Corrupt>(je->value) &&
          std::get<JournalError::Corrupt>(je->value).line == 0) {
        unjournalled_.pop_front();
        ++refused_;
      }
      return std::move(appended).error();
    }
    unjournalled_.pop_front();
    // A failed flush leaves the record in the file and pending; the next sync tries again and
    // reports it.
    for (schema::Event& event : derive::merger::derive_record(derive_, appended->record.envelope)) {
      events.push_back(std::move(event));
    }
  }
  return events;
}

Result<std::vector<schema::Event>> Pipeline::ingest(schema::Envelope envelope) {
  if (!envelope.session && session_) envelope.session = session_;
  for (schema::Envelope& released : scope_.admit(std::move(envelope))) {
    unjournalled_.push_back(filter::apply(capture_, std::move(released)));
  }
  return append_queued();
}

Result<std::vector<schema::Event>> Pipeline::tick() {
  VQ_ASSIGN(std::vector<schema::Event> events, append_queued());
  VQ_TRY(journal_.sync_if_due());
  return events;
}

Result<void> Pipeline::sync() {
  auto appended = append_queued();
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
