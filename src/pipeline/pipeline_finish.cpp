// The pipeline's answers for the session as a whole: its summary and, at the end, its bundle.
#include <string>

#include "base/utf8.hpp"
#include "pipeline/pipeline.hpp"

namespace vq::pipeline {

std::string summary_root(const std::filesystem::path& root) {
  std::string text = utf8::lossy(root.string());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::shared_ptr<const derive::SessionSummary> Pipeline::summary() const {
  // Events are only ever appended; of those already taken only the client can change.
  const std::vector<schema::Event>& events = derive_.events();
  for (std::size_t i = summary_.observed(); i < events.size(); ++i) summary_.observe(events[i]);
  for (const std::string& client : derive_.merger().folded_clients) summary_.add_client(client);
  merge_digest_.update(derive_.merger());

  derive::SummaryOptions options;
  if (workspace_root_) options.workspace_root = summary_root(*workspace_root_);
  return summary_.snapshot(options, merge_digest_.to_json());
}

Result<BundleRef> Pipeline::finish(const std::filesystem::path& bundle_path,
                                   const schema::Manifest* manifest,
                                   const std::optional<std::filesystem::path>& snapshot_path) {
  // Envelopes still queued after a failed append belong in the bundle too.
  VQ_TRY(sync());
  const std::shared_ptr<const derive::SessionSummary> s = summary();
  return bundle::write_bundle(bundle_path, journal_.path(), derive_.events(), *s, manifest,
                              snapshot_path);
}

}  // namespace vq::pipeline
