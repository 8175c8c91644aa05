// The program's entries in the AI tools' JSON hooks files: merged in at install, recorded first
// as an "unhook" undo step, and taken out again exactly at rollback.
//
// Nested shape (`.claude/settings.local.json`, `.codex/hooks.json`): "hooks" maps each event to
// groups {"hooks": [{"command": ..., "type": "command"}], "matcher": "*"}. Flat shape
// (`.cursor/hooks.json`): "version": 1 and "hooks" mapping each event to [{"command": ...}].
// Rewritten files come out pretty-printed with sorted keys and a final newline.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "observers/install/install_txn.hpp"

namespace vq::observers::util {

// One event of the nested shape; `matcher`: the group added carries "matcher": "*".
struct HookEvent {
  std::string name;
  bool matcher = false;
};

// Installs `command` into the hooks file at `path` inside `txn`: creates its folder through the
// transaction, reads the file (missing or blank: an empty object; not JSON: "{path} is not valid
// JSON; refusing to overwrite it"), merges, then commits. Nothing is written and no step recorded
// when the merge fails.
Result<void> install_nested_hooks(InstallTxn& txn, std::string_view observer,
                                  const std::filesystem::path& path,
                                  const std::vector<HookEvent>& events, std::string_view command);
Result<void> install_flat_hooks(InstallTxn& txn, std::string_view observer,
                                const std::filesystem::path& path,
                                const std::vector<std::string>& events, std::string_view command);

// Adds the command to every event that does not run it yet (in any group, whatever its
// matcher). Errors: "hooks file is not a JSON object", "\"hooks\" is not an object",
// "hooks.{event} is not an array". The flat shape also adds "version": 1 when missing.
Result<void> merge_nested_hooks(json::Value& hooks, const std::vector<HookEvent>& events,
                                std::string_view command);
Result<void> merge_flat_hooks(json::Value& hooks, const std::vector<std::string>& events,
                              std::string_view command);

// Records the custom "unhook" step for `observer` (saved before the file is touched), then
// writes `hooks` to `path`. `extra`: further members of the step's data (the flat shape's
// "shape" and "added_version"). The step also holds the identity of the folder that holds the
// file's folder ("held_folder": the workspace, for the tools' settings folders). A path that is
// not valid UTF-8 fails before anything happens.
Result<void> commit_hooks_file(InstallTxn& txn, std::string_view observer,
                               const std::filesystem::path& path,
                               const std::optional<std::string>& previous, const json::Value& hooks,
                               std::string_view command, const json::Value& extra = nullptr);

// {"previous_text": the text or null, "written_sha256": lowercase hex SHA-256 of `written`}.
json::Value file_undo_fields(const std::optional<std::string>& previous, std::string_view written);

// Applies one "unhook" step. An untouched file (same SHA-256) gets its previous text back (or
// goes, when it did not exist); an edited one loses only the program's entries and keeps the
// user's, and gets the previous text back when what is left equals it as JSON. A file that is
// gone needs nothing. When another folder stands where the held folder was, the file there is
// not the one written and is left alone: an error, so the step stays and nobody is told the
// hooks are gone. Errors never hold the step's data.
Result<void> undo_hook_install(const json::Value& data);

// Remove the program's entries, and then whatever they leave empty; they never fail.
void remove_nested_hooks(json::Value& hooks, std::string_view command);
void remove_flat_hooks(json::Value& hooks, std::string_view command, bool added_version);

// Whether some event of a hooks file of either shape runs `command`.
bool hooks_run(json::Value hooks, std::string_view command);

// Whether `text` runs the program's hook for `source`: "vantorque hook {source} ", or the
// program's Windows forms, "vantorque.exe" (any case) alone or ending a path, quoted or not,
// then " hook {source} "; a quote escaped inside a JSON string counts as a quote.
bool runs_our_hook(std::string_view text, std::string_view source);

// Whether the file's text runs the program's hook for `source` (a machine-managed configuration
// that already runs it; see runs_our_hook); false when it cannot be read as UTF-8.
bool managed_hooks_present(const std::filesystem::path& path, std::string_view source);

// JSON equality with numbers kept apart by how they were written: an integer never equals a
// number with a fraction or exponent (1 and 1.0 differ); objects compare by members.
bool json_equal(const json::Value& a, const json::Value& b);

}  // namespace vq::observers::util
