#include "cli/org/report.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "cli/report.hpp"
#include "cli/ui/streams.hpp"
#include "cli/ui/ui.hpp"

namespace vq::cli::org {

int org_exit_code(const ::vq::org::OrgError& failure) {
  if (failure.code == "usage") return 2;
  if (failure.status == 400 || failure.status == 422) return 2;
  if (failure.code == "not_logged_in") return 3;
  if (failure.status == 401 || failure.status == 403) return 3;
  if (failure.status == 404) return 4;
  return 5;
}

int render_org_error(bool json, const ::vq::org::OrgError& failure) {
  if (json) {
    nlohmann::json error = {{"code", failure.code}, {"message", failure.message}};
    error["status"] = failure.status ? nlohmann::json(*failure.status) : nlohmann::json();
    ui::write_text(platform::Stream::Err,
                   json::to_compact(nlohmann::json{{"error", std::move(error)}}) + "\n");
    return org_exit_code(failure);
  }
  const Ui ui = Ui::detect();
  ui::write_text(platform::Stream::Err, ui::report_error(ui, failure.message, {}));
  std::string_view hint;
  if (failure.code == "not_logged_in" || failure.status == 401) {
    hint = "Run `vantorque login`, or set VANTORQUE_TOKEN.";
  } else if (failure.code == "network") {
    hint = "Check your connection; `vantorque doctor` tests the backend.";
  } else if (failure.code == "insufficient_scope") {
    hint =
        "The key lacks that scope; an owner or admin can log in, or make a key with it in "
        "Settings › API keys.";
  }
  if (!hint.empty()) {
    ui::emit_line(true, "  " + ui::glyph(ui, ui::GlyphKind::Arrow) + " " + std::string(hint));
  }
  return org_exit_code(failure);
}

}  // namespace vq::cli::org
