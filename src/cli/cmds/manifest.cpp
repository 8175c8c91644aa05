#include "cli/cmds/manifest.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "browser/config.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/errors.hpp"
#include "cli/ui/ui.hpp"
#include "schema/manifest/manifest.hpp"

namespace vq::cli::cmds {

namespace resolve = session::resolve;

void problems_to_json(std::span<const resolve::ManifestIssue> issues, nlohmann::json& array) {
  if (!array.is_array()) array = nlohmann::json::array();
  for (const resolve::ManifestIssue& issue : issues) {
    array.push_back({{"error", issue.error}, {"message", issue.message}});
  }
}

Result<int> cmd_manifest_validate(const ValidateOptions& options, platform::Terminal& terminal) {
  if (!options.file) {
    return Exit::make(exit_code::kUsage, "usage: vantorque dev manifest validate FILE");
  }
  const std::string& file = *options.file;
  VQ_ASSIGN(const std::string text, resolve::read_manifest_text(path_from_text(file)));

  std::vector<resolve::ManifestIssue> issues;
  if (auto manifest = schema::Manifest::parse_toml(text); manifest.ok()) {
    issues = resolve::validate_manifest(*manifest, &browser::observer::manifest_entry_problem);
  } else {
    // A file that does not read as a manifest gets no further checks.
    issues.push_back({manifest.error().message(), true});
  }
  bool valid = true;
  for (const auto& issue : issues) valid = valid && !issue.error;

  if (options.json) {
    nlohmann::json problems = nlohmann::json::array();
    problems_to_json(issues, problems);
    print_json({{"file", utf8::lossy(file)}, {"problems", std::move(problems)}, {"valid", valid}},
               terminal);
  } else {
    const Ui ui = Ui::detect(terminal);
    ui::Styled report;
    for (const auto& issue : issues) {
      report += ui::glyph(ui, issue.error ? ui::GlyphKind::Fail : ui::GlyphKind::Warn);
      report += issue.error ? " error: " : " warning: ";
      report += issue.message + "\n";
    }
    report += ui::glyph(ui, valid ? ui::GlyphKind::Ok : ui::GlyphKind::Fail);
    report += " " + file + (valid ? ": valid\n" : ": invalid\n");
    ui::write_text(platform::Stream::Out, report, terminal);
  }
  return valid ? exit_code::kOk : exit_code::kError;
}

}  // namespace vq::cli::cmds
