// One observer's line in the observer lists of `status` and `start`.
#pragma once

#include <optional>
#include <string>

#include "cli/ui/ui.hpp"
#include "schema/events/enums.hpp"
#include "session/entries.hpp"

namespace vq::cli::cmds {

// Two blanks, the glyph, the id padded to 13 columns, the state word (installed, ok, degraded,
// failed) padded to 10, then the version and the detail dimmed and wrapped from column 28. The
// state comes from the observer's status and, when the recorder reported it, its health. No line
// feed at the end.
ui::Styled observer_status_line(const Ui& ui, const session::ObserverState& state,
                                std::optional<schema::HealthStatus> health,
                                const std::optional<std::string>& detail);

}  // namespace vq::cli::cmds
