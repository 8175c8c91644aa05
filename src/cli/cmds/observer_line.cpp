#include "cli/cmds/observer_line.hpp"

namespace vq::cli::cmds {

namespace st = ui::styles;
using schema::HealthStatus;
using session::ObserverStatus;

ui::Styled observer_status_line(const Ui& ui, const session::ObserverState& state,
                                std::optional<HealthStatus> health,
                                const std::optional<std::string>& detail) {
  const ui::Style* style = &st::dim;
  std::string glyph = ui.unicode ? "·" : "-";
  std::string word = "installed";
  const auto set = [&](const ui::Style& s, std::string g, std::string w) {
    style = &s;
    glyph = std::move(g);
    word = std::move(w);
  };
  const std::string ok_glyph = ui.unicode ? "✓" : "+";
  if (state.status == ObserverStatus::Failed || health == HealthStatus::Failed) {
    set(st::failure, ui.unicode ? "✗" : "x", "failed");
  } else if (health) {
    if (state.status != ObserverStatus::Degraded && *health == HealthStatus::Ok) {
      set(st::ok, ok_glyph, "ok");
    } else {
      set(st::warning, "!", "degraded");
    }
  } else if (state.status == ObserverStatus::Armed) {
    if (state.canary) set(st::ok, ok_glyph, "ok");
  } else {
    set(st::warning, "!", "degraded");
  }
  ui::Styled line = "  " + ui::paint(*style, glyph) + " " + ui::pad_right(state.id, 13) + " " +
                    ui::pad_right(ui::paint(*style, word), 10);
  std::string details;
  if (state.version) details = *state.version;
  if (detail) details += (details.empty() ? "" : "  ") + *detail;
  if (!details.empty()) line += ui::paint(st::dim, ui::wrap(ui, details, 28, 28));
  return line;
}

}  // namespace vq::cli::cmds
