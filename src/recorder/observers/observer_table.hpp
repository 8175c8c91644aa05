// The table of the seven observers, in the order of their rows (session/observer_table.hpp):
// what the recorder starts, what the session's rollback asks to undo custom steps, and what the
// arming of a session detects and installs.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "observers/observer.hpp"

namespace vq::recorder {

// A fresh table: one observer per row, in the rows' order.
observers::ObserverList observer_registry();

// The entry of a fresh table whose id equals `id`; null for any other text.
observers::ObserverHandle observer_by_id(std::string_view id);

// Rolls the session's install transaction back with the given observers: the problem texts,
// empty when everything came off; nothing to undo (and no file made) without install.json. An
// error when the transaction cannot be read.
Result<std::vector<std::string>> uninstall(const std::filesystem::path& session_dir,
                                           const observers::ObserverList& observers);

}  // namespace vq::recorder
