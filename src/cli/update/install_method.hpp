// How the running program was installed, which decides how it is updated and removed.
#pragma once

#include <filesystem>

#include "session/paths.hpp"

namespace vq::cli::update {

enum class InstallMethod { Winget, Npm, Standalone };

// From the path texts alone, lower-cased with back-slashes as "/": npm when the executable lies
// below the "bin" folder of the canonical data home; winget when the path runs through the
// package manager's "packages" or "links" folder; standalone otherwise. Never fails.
InstallMethod detect_install_method(const std::filesystem::path& exe,
                                    const session::DataHome& home);

}  // namespace vq::cli::update
