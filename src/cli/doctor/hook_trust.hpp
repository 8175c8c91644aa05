// Whether Codex trusts the hooks a session installs in the workspace: Codex runs the commands
// of `.codex/hooks.json` only once the user accepted them, and keeps that acceptance in its own
// config.toml. Read only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/toml/toml.hpp"
#include "cli/doctor/check.hpp"
#include "platform/env.hpp"
#include "session/paths.hpp"

namespace vq::cli::doctor {

// The event of one entry of Codex's `[hooks.state]`: the key is "{hooks path}:{event}" with an
// optional ":..." after it, and the value a table holding `trusted_hash`. None for any other
// key or value. The event may be empty.
std::optional<std::string> trusted_event_of(std::string_view hooks_path, std::string_view key,
                                            const toml::Value& value);

// The check "codex hook trust" for the current session's workspace (else `cwd`; none when the
// working directory is unknown), reading `config.toml` under CODEX_HOME or `~/.codex`.
DoctorCheck check_codex_hook_trust(const session::DataHome& home, const platform::EnvLookup& env,
                                   const std::optional<std::filesystem::path>& cwd);

}  // namespace vq::cli::doctor
