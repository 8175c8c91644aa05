// The pipeline's answers for the session as a whole: its summary and, at the end, its bundle.
#include <string>

#include "base/utf8.hpp"
#include "pipeline/pipeline.hpp"

namespace vq::pipeline {
namespace {

// The workspace root as the summary compares paths with it: text (bytes that are no UTF-8
// become U+FFFD), forward slashes, no trailing slash (possibly nothing left).
std::string summary_root(const std::filesystem::path& root) {
  std::string text = utf8::lossy(root.string());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

derive::SessionSummary Pipeline::summary() const {
  derive::SummaryOptions options = derive::summary::options_with({}, derive_.merge_stats());
  if (workspace_root_) options.workspace_root = summary_root(*workspace_root_);
  return derive::summary::summarize(options, derive_.events());
}

Result<BundleRef> Pipeline::finish(const std::filesystem::path& bundle_path,
                                   const schema::Manifest* manifest,
                                   const std::optional<std::filesystem::path>& snapshot_path) {
  // Envelopes still queued after a failed append belong in the bundle too.
  VQ_TRY(sync());
  const derive::SessionSummary s = summary();
  return bundle::write_bundle(bundle_path, journal_.path(), derive_.events(), s, manifest,
                              snapshot_path);
}

}  // namespace vq::pipeline
