#include "cli/org/report.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json/json.hpp"
#include "cli/cmds/helpers.hpp"
#include "cli/errors.hpp"
#include "cli/report.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/ui.hpp"

namespace vq::cli::org {
namespace {

using ::vq::org::OrgError;

std::string_view org_hint(const OrgError& failure) {
  if (failure.code == "not_logged_in" || failure.status == 401)
    return "Run `vantorque login`, or set VANTORQUE_TOKEN.";
  if (failure.code == "network")
    return "Check your connection; `vantorque doctor` tests the backend.";
  if (failure.code == "insufficient_scope")
    return "The key lacks that scope; an owner or admin can log in, or make a key with it in "
           "Settings › API keys.";
  return {};
}

}  // namespace

int org_exit_code(const OrgError& failure) {
  const auto status = failure.status;
  if (failure.code == "usage") return exit_code::kUsage;
  if (status == 400 || status == 422) return exit_code::kUsage;
  if (failure.code == "not_logged_in") return exit_code::kAuth;
  if (status == 401 || status == 403) return exit_code::kAuth;
  if (status == 404) return exit_code::kNotFound;
  return exit_code::kApi;
}

int render_org_error(bool json, const OrgError& failure, platform::Terminal& terminal) {
  if (json) {
    nlohmann::json line = {
        {"error",
         {{"code", failure.code},
          {"message", failure.message},
          {"status", failure.status ? nlohmann::json(*failure.status) : nlohmann::json(nullptr)}}}};
    // The writer orders keys by name, which is the order code, message, status.
    ui::write_text(platform::Stream::Err,
                   cmds::escape_terminal_controls(vq::json::to_compact(line)) + "\n", terminal);
    return org_exit_code(failure);
  }
  const Ui ui = Ui::detect(terminal);
  // The command's own advice stands in for the general one, so it is given once.
  ui::write_text(platform::Stream::Err,
                 ui::report_error(ui, failure.message, {}, org_hint(failure)), terminal);
  return org_exit_code(failure);
}

}  // namespace vq::cli::org
