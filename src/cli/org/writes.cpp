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
OrgResult<int> send_or_show(const OrgCall& call, std::string_view what, std::string_view method,
                            const std::string& path, const json& body) {
  if (call.args.has("dry-run")) {
    return print_dry_run(
        Ui::make(80, Ui::detect(call.terminal).unicode, call.args.has("json"), call.terminal),
        call.args, what, body);
  }
  VQ_ASSIGN(OrgContext context, open_context(call.home, call.args, call.terminal));
  VQ_ASSIGN(json answer, call_api(context, method, path, {}, body, std::nullopt));
  return print_record(ui_of(context, call.terminal), answer);
}

}  // namespace

OrgResult<int> jobs_create(const OrgCall& call) {
  const auto& args = call.args;
  auto title = raw_value(args, "title");
  if (!title) return usage_failure("give the job a --title");
  json body = {{"title", *title}};
  const bool stages = args.has("assessments"), copy = args.has("copy-from");
  if (stages == copy)
    return usage_failure("its stages: --assessments ASM[,ASM…] (in order), or --copy-from JOB");
  if (stages) {
    VQ_ASSIGN(body["stages"], assessment_ids(raw_value(args, "assessments").value_or("")));
  } else {
    body["copy_from"] = raw_value(args, "copy-from").value_or("");
  }
  return send_or_show(call, "create a job", "POST", "/public/v1/jobs", body);
}

OrgResult<int> jobs_update(const OrgCall& call) {
  const auto& args = call.args;
  VQ_ASSIGN(std::string id, positional(args, "the job id"));
  json body = json::object();
  if (auto title = raw_value(args, "title")) body["title"] = *title;
  if (args.has("state")) {
    const std::string state = raw_value(args, "state").value_or("");
    VQ_TRY(check_choice("state", state, {"open", "closed", "archived"}));
    body["state"] = state;
  }
  if (body.empty()) return usage_failure("nothing to change: --title or --state");
  if (args.has("expected-version")) {
    auto version = parse_u32(raw_value(args, "expected-version").value_or(""));
    if (!version) return usage_failure("--expected-version is a number");
    body["expected_version"] = *version;
  }
  return send_or_show(call, "update job " + id, "PATCH",
                      "/public/v1/jobs/" + escape_path_segment(id), body);
}

OrgResult<int> jobs_close(const OrgCall& call) {
  const auto& args = call.args;
  VQ_ASSIGN(std::string id, positional(args, "the job id"));
  VQ_ASSIGN(OrgContext context, open_context(call.home, args, call.terminal));
  const std::string path = "/public/v1/jobs/" + escape_path_segment(id);
  VQ_ASSIGN(json job, call_api(context, "GET", path, {}, std::nullopt, std::nullopt));
  const std::string title = text_member(job, "title", id);
  const std::string question = "Close job " + title + " (" + id +
                               ")? It takes no new candidates; applications under way carry on.";
  VQ_ASSIGN(bool proceed, confirm_destructive(context, args, question, job, call.terminal));
  if (!proceed) return 0;
  VQ_ASSIGN(json answer,
            call_api(context, "POST", path + "/close", {}, json::object(), std::nullopt));
  return print_record(ui_of(context, call.terminal), answer);
}

OrgResult<int> assessments_create(const OrgCall& call) {
  const auto& args = call.args;
  const bool scenario = args.has("scenario"), from_template = args.has("template");
  if (scenario == from_template)
    return usage_failure("from what: --scenario SCN [--version N], or --template SLUG");
  json body = json::object();
  if (scenario) {
    body["scenario"] = raw_value(args, "scenario").value_or("");
    if (args.has("version")) {
      auto version = parse_u32(raw_value(args, "version").value_or(""));
      if (!version || *version < 1) return usage_failure("--version is a version number (1, 2, …)");
      body["version"] = *version;
    }
  } else {
    if (args.has("version")) return usage_failure("--version goes with --scenario");
    body["template"] = raw_value(args, "template").value_or("");
  }
  if (args.has("content")) {
    const std::string content = raw_value(args, "content").value_or("");
    VQ_TRY(check_choice("content", content, {"full", "redacted", "metadata"}));
    body["content"] = content;
  }
  if (args.has("run-as")) {
    const std::string run_as = raw_value(args, "run-as").value_or("");
    VQ_TRY(check_choice("run-as", run_as, {"vm", "local"}));
    body["run_as"] = run_as;
  }
  if (auto name = raw_value(args, "name")) body["name"] = *name;
  return send_or_show(call, "create an assessment", "POST", "/public/v1/assessments", body);
}

}  // namespace vq::cli::org
