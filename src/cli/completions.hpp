// Shell completion scripts generated from the command table.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/grammar.hpp"

namespace vq::cli {

// The completion script of `root` for "bash", "elvish", "fish", "powershell" or "zsh"
// (exactly); any other name fails with "invalid variant: {}".
Result<std::string> completion_script(const Command& root, std::string_view shell);

}  // namespace vq::cli
