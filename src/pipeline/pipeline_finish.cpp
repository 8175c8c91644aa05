// The pipeline's answers for the session as a whole: its summary and, at the end, its bundle.
#include <string>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "derive/final_events.hpp"
#include "pipeline/journal_reader.hpp"
#include "pipeline/pipeline.hpp"
#include "schema/journal_record.hpp"

namespace vq::pipeline {

std::string summary_root(const std::filesystem::path& root) {
  std::string text = path_lossy(root);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool is_start_record(const schema::Envelope& envelope) {
  if (envelope.source != "system" || !envelope.payload.is_object()) return false;
  const auto kind = envelope.payload.find("kind");
  return kind != envelope.payload.end() && *kind == "session.start";
}

bool keys_files_by_platform(const schema::Envelope& start) {
  if (!start.payload.is_object()) return false;
  const auto mark = start.payload.find(std::string(kFileKeysKey));
  return mark != start.payload.end() && *mark == true;
}

std::shared_ptr<const derive::SessionSummary> Pipeline::summary() const {
  // Every event let through was taken as it came; of those only the client can change since.
  for (const std::string& client : derive_.merger().folded_clients) summary_.add_client(client);
  merge_digest_.update(derive_.merger());

  derive::SummaryOptions options;
  if (workspace_root_) options.workspace_root = summary_root(*workspace_root_);
  if (file_keys_by_platform_.value_or(false)) options.file_keys = options.path_rules;
  return summary_.snapshot(options, merge_digest_.to_json());
}

Result<BundleRef> Pipeline::finish(const std::filesystem::path& bundle_path,
                                   const schema::Manifest* manifest,
                                   const std::optional<std::filesystem::path>& snapshot_path) {
  // Envelopes still queued after a failed append belong in the bundle too.
  VQ_TRY(sync());
  const std::shared_ptr<const derive::SessionSummary> s = summary();
  // The events as they ended up are derived again from the journal, one record at a time; their
  // late folds wait beside the partial bundle meanwhile.
  auto events = [&](const bundle::EventSink& sink) -> Result<void> {
    auto records = [&](const std::function<Result<void>(const schema::Envelope&)>& each)
        -> Result<void> {
      VQ_ASSIGN(JournalReader reader, JournalReader::open(journal_.path()));
      for (;;) {
        VQ_ASSIGN(std::optional<JournalLine> line, reader.next_line());
        if (!line) return {};
        VQ_ASSIGN(schema::JournalRecord record, schema::JournalRecord::from_json_text(line->text));
        VQ_TRY(each(record.envelope));
      }
    };
    return derive::final_events::run([] { return make_normalizer(observers::lib::normalizers()); },
                                     derive_.merger(), records, sink,
                                     bundle::partial_path(bundle_path) += ".folds");
  };
  return bundle::write_streamed_bundle(bundle_path, journal_.path(), events, *s, manifest,
                                       snapshot_path);
}

}  // namespace vq::pipeline
