// The table of the seven observers, in their fixed order: what the recorder starts, what the
// session's rollback asks to undo custom steps, and what the arming of a session detects and
// installs. An observer that this build does not have yet is a stand-in that finds nothing,
// has nothing to run and refuses to undo a step (so its steps wait in install.json).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "observers/observer.hpp"

namespace vq::recorder {

// The seven observer ids in their fixed order.
inline constexpr std::array<std::string_view, 7> kObserverIds = {
    "claude-code", "codex", "cursor", "workspace", "shell", "browser", "mcp"};

// A fresh table: one observer per id, in the order above.
observers::ObserverList observer_registry();

// The entry of a fresh table whose id equals `id`; null for any other text.
observers::ObserverHandle observer_by_id(std::string_view id);

// Whether `observer` is a real one, not the stand-in of an observer this build lacks.
bool is_available(const observers::Observer& observer);

// Rolls the session's install transaction back with the given observers: the problem texts,
// empty when everything came off; nothing to undo (and no file made) without install.json. An
// error when the transaction cannot be read.
Result<std::vector<std::string>> uninstall(const std::filesystem::path& session_dir,
                                           const observers::ObserverList& observers);

}  // namespace vq::recorder
