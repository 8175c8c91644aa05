// Job and assessment writes: each checks its options here, builds one body, and sends it (or
// shows it, with --dry-run, without a token).
#include <nlohmann/json.hpp>

#include "cli/org/args.hpp"
#include "cli/org/commands.hpp"
#include "cli/org/output.hpp"
#include "org/url.hpp"

namespace vq::cli::org {
namespace {

using nlohmann::json;
using ::vq::org::call_api;
using ::vq::org::escape_path_segment;

// With --dry-run the request is shown and nothing is opened or sent; otherwise it is sent and
// its answer printed.
OrgResult<int> send_or_show(const OrgCall& call, const OrgOptions& options, bool dry_run,
                            std::string_view what, std::string_view method, const std::string& path,
                            const json& body) {
  if (dry_run) {
    return print_dry_run(
        Ui::make(80, Ui::detect(call.terminal).unicode, options.json, call.terminal), options.json,
        what, body);
  }
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  VQ_ASSIGN(json answer, call_api(context, method, path, {}, body, std::nullopt));
  return print_record(ui_of(context, call.terminal), answer);
}

}  // namespace

OrgResult<int> jobs_create(const OrgCall& call, const JobsCreateOptions& options) {
  const OptionText& title = options.title;
  if (!title) return usage_failure("give the job a --title");
  json body = {{"title", *title}};
  const bool stages = options.assessments.has_value(), copy = options.copy_from.has_value();
  if (stages == copy)
    return usage_failure("its stages: --assessments ASM[,ASM…] (in order), or --copy-from JOB");
  if (stages) {
    VQ_ASSIGN(body["stages"], assessment_ids(*options.assessments));
  } else {
    body["copy_from"] = *options.copy_from;
  }
  return send_or_show(call, options, options.dry_run, "create a job", "POST", "/public/v1/jobs",
                      body);
}

OrgResult<int> jobs_update(const OrgCall& call, const JobsUpdateOptions& options) {
  VQ_ASSIGN(std::string id, required_word(options.id, "the job id"));
  json body = json::object();
  if (const OptionText& title = options.title) body["title"] = *title;
  if (options.state) {
    const std::string& state = *options.state;
    VQ_TRY(check_choice("state", state, {"open", "closed", "archived"}));
    body["state"] = state;
  }
  if (body.empty()) return usage_failure("nothing to change: --title or --state");
  if (options.expected_version) {
    auto version = parse_u32(*options.expected_version);
    if (!version) return usage_failure("--expected-version is a number");
    body["expected_version"] = *version;
  }
  return send_or_show(call, options, options.dry_run, "update job " + id, "PATCH",
                      "/public/v1/jobs/" + escape_path_segment(id), body);
}

OrgResult<int> jobs_close(const OrgCall& call, const ConfirmOptions& options) {
  VQ_ASSIGN(std::string id, required_word(options.id, "the job id"));
  VQ_ASSIGN(OrgContext context, open_context(call.home, options, call.terminal));
  const std::string path = "/public/v1/jobs/" + escape_path_segment(id);
  VQ_ASSIGN(json job, call_api(context, "GET", path, {}, std::nullopt, std::nullopt));
  const std::string title = text_member(job, "title", id);
  const std::string question = "Close job " + title + " (" + id +
                               ")? It takes no new candidates; applications under way carry on.";
  VQ_ASSIGN(bool proceed, confirm_destructive(context, options, question, job, call.terminal));
  if (!proceed) return 0;
  VQ_ASSIGN(json answer,
            call_api(context, "POST", path + "/close", {}, json::object(), std::nullopt));
  return print_record(ui_of(context, call.terminal), answer);
}

OrgResult<int> assessments_create(const OrgCall& call, const AssessmentsCreateOptions& options) {
  const bool scenario = options.scenario.has_value(),
             from_template = options.template_slug.has_value();
  if (scenario == from_template)
    return usage_failure("from what: --scenario SCN [--version N], or --template SLUG");
  json body = json::object();
  if (scenario) {
    body["scenario"] = *options.scenario;
    if (options.version) {
      auto version = parse_u32(*options.version);
      if (!version || *version < 1) return usage_failure("--version is a version number (1, 2, …)");
      body["version"] = *version;
    }
  } else {
    if (options.version) return usage_failure("--version goes with --scenario");
    body["template"] = *options.template_slug;
  }
  if (options.content) {
    const std::string& content = *options.content;
    VQ_TRY(check_choice("content", content, {"full", "redacted", "metadata"}));
    body["content"] = content;
  }
  if (options.run_as) {
    const std::string& run_as = *options.run_as;
    VQ_TRY(check_choice("run-as", run_as, {"vm", "local"}));
    body["run_as"] = run_as;
  }
  if (const OptionText& name = options.name) body["name"] = *name;
  return send_or_show(call, options, options.dry_run, "create an assessment", "POST",
                      "/public/v1/assessments", body);
}

}  // namespace vq::cli::org
