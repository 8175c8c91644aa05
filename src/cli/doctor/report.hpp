// The human form of the doctor's results: a banner, the checks under their group headings, and
// one closing line that says whether a session can record.
#pragma once

#include <span>

#include "cli/doctor/check.hpp"
#include "cli/ui/ui.hpp"

namespace vq::cli::doctor {

// Groups in the order they first appear, checks in list order within each; every detail
// wrapped under itself at column 22 and every fix under its arrow. Ends with a line feed.
ui::Styled print_report(const Ui& ui, std::span<const DoctorCheck> checks);

}  // namespace vq::cli::doctor
