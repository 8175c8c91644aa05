// `vantorque shell`, `vantorque shell-init` and `vantorque browser`: the recorded tools of a
// running session.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::cli::cmds {

// "[ -f {0} ] && source {0}" and a line feed, {0} the quoted "{dir}/{file}".
std::string sh_source_if_exists(std::string_view dir, std::string_view file);
// The user's home as text, for a ZDOTDIR that is unset or not valid text.
std::string zdotdir_fallback(const std::filesystem::path& user_home);

}  // namespace vq::cli::cmds
