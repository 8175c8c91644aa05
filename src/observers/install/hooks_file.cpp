#include "observers/install/hooks_file.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/path_text.hpp"
#include "base/text/utf8.hpp"
#include "observers/files.hpp"
#include "platform/file_info.hpp"

namespace vq::observers::util {

namespace fs = std::filesystem;
using json::Value;

namespace {

std::string written_text(const Value& hooks) {
  return json::to_pretty(hooks) + "\n";
}

bool is_blank(std::string_view text) {
  return utf8::trim(text).empty();
}

// The starting value of a merge: the file's JSON, or an empty object for no file or a blank one.
Result<Value> starting_value(const fs::path& path, const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return Value::object();
  auto parsed = json::parse_for_rewrite(*text);
  if (!parsed) {
    return std::move(parsed).error().context(display_path(path) +
                                             " is not valid JSON; refusing to overwrite it");
  }
  return parsed;
}

// The member `key` of an object, added as `fresh` when missing.
Value& member(Value& object, const std::string& key, Value fresh) {
  auto it = object.find(key);
  if (it == object.end()) it = object.emplace(key, std::move(fresh)).first;
  return *it;
}

Result<Value*> hooks_object(Value& hooks) {
  if (!hooks.is_object()) return Error("hooks file is not a JSON object");
  Value& inner = member(hooks, "hooks", Value::object());
  if (!inner.is_object()) return Error("\"hooks\" is not an object");
  return &inner;
}

Result<Value*> event_array(Value& inner, const std::string& event) {
  Value& list = member(inner, event, Value::array());
  if (!list.is_array()) return Error("hooks." + event + " is not an array");
  return &list;
}

bool runs(const Value& hook, std::string_view command) {
  if (!hook.is_object()) return false;
  auto it = hook.find("command");
  return it != hook.end() && it->is_string() && it->get_ref<const std::string&>() == command;
}

// A group's "hooks" array, or null when it has none.
Value* group_hooks(Value& group) {
  if (!group.is_object()) return nullptr;
  auto it = group.find("hooks");
  return it != group.end() && it->is_array() ? &*it : nullptr;
}

template <class Pred>
void erase_if(Value& array, Pred pred) {
  for (auto it = array.begin(); it != array.end();) {
    if (pred(*it)) {
      it = array.erase(it);
    } else {
      ++it;
    }
  }
}

// Removes events left as empty arrays, then "hooks" itself when nothing is left in it.
void drop_empty(Value& hooks, Value& inner) {
  for (auto it = inner.begin(); it != inner.end();) {
    if (it->is_array() && it->empty()) {
      it = inner.erase(it);
    } else {
      ++it;
    }
  }
  if (inner.empty()) hooks.erase("hooks");
}

Value* removable_hooks(Value& hooks) {
  if (!hooks.is_object()) return nullptr;
  auto it = hooks.find("hooks");
  return it != hooks.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> string_member(const Value& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<void> remove_file(const fs::path& path) {
  auto removed = platform::real_file_ops().remove(path);
  if (!removed && !platform::is_not_found(removed.error())) return removed;
  return ok();
}

bool is_integer(const Value& v) {
  return v.is_number_integer();  // signed or unsigned
}

// A folder's number within its file system: the number a system gives the file system itself
// may change when it is mounted again (after a restart, say), a folder's number does not, and a
// rollback may come long after the install.
std::string id_text(const platform::FileId& id) {
  return std::to_string(id.index);
}

// The folder that holds the hooks file's folder (the workspace, for the tools' settings
// folders), with its identity, for the unhook to tell whether what stands at its path then is
// still it; null when it cannot be told.
Value held_folder(const fs::path& path) {
  const fs::path at = path.parent_path().parent_path();
  if (at.empty()) return nullptr;
  auto id = platform::file_id(at);
  auto text = stored_path(at);
  if (!id || !text) return nullptr;
  return Value{{"id", id_text(*id)}, {"path", std::move(*text)}};
}

// The held folder when another one stands in its place now: it was moved away (or replaced), so
// the file at the path is not the one the install wrote, and what it wrote is still wherever
// that folder went. Inside it, a tool's folder made again is the candidate's own doing and is
// unhooked as ever; a folder that is simply gone took the hooks with it.
std::optional<fs::path> replaced_folder(const Value& data) {
  auto it = data.find("held_folder");
  if (it == data.end() || !it->is_object()) return std::nullopt;
  const std::optional<std::string> path = string_member(*it, "path");
  const std::optional<std::string> id = string_member(*it, "id");
  if (!path || !id) return std::nullopt;
  const fs::path at = path_from_text(*path);
  auto now = platform::file_id(at);
  if (now && id_text(*now) != *id) return at;
  return std::nullopt;
}

}  // namespace

Result<void> merge_nested_hooks(Value& hooks, const std::vector<HookEvent>& events,
                                std::string_view command) {
  VQ_ASSIGN(Value * inner, hooks_object(hooks));
  for (const HookEvent& event : events) {
    VQ_ASSIGN(Value * list, event_array(*inner, event.name));
    bool installed = false;
    for (Value& group : *list) {
      if (Value* group_list = group_hooks(group)) {
        for (const Value& hook : *group_list) installed = installed || runs(hook, command);
      }
    }
    if (installed) continue;
    Value group = {{"hooks", Value::array({Value{{"command", command}, {"type", "command"}}})}};
    if (event.matcher) group["matcher"] = "*";
    list->push_back(std::move(group));
  }
  return ok();
}

Result<void> merge_flat_hooks(Value& hooks, const std::vector<std::string>& events,
                              std::string_view command) {
  if (!hooks.is_object()) return Error("hooks file is not a JSON object");
  if (!hooks.contains("version")) hooks["version"] = 1;
  VQ_ASSIGN(Value * inner, hooks_object(hooks));
  for (const std::string& event : events) {
    VQ_ASSIGN(Value * list, event_array(*inner, event));
    bool installed = false;
    for (const Value& entry : *list) installed = installed || runs(entry, command);
    if (!installed) list->push_back(Value{{"command", command}});
  }
  return ok();
}

Value file_undo_fields(const std::optional<std::string>& previous, std::string_view written) {
  return Value{{"previous_text", previous ? Value(*previous) : Value(nullptr)},
               {"written_sha256", crypto::sha256_hex(written)}};
}

Result<void> commit_hooks_file(InstallTxn& txn, std::string_view observer, const fs::path& path,
                               const std::optional<std::string>& previous, const Value& hooks,
                               std::string_view command, const Value& extra) {
  VQ_ASSIGN(std::string text, stored_path(path));
  const std::string written = written_text(hooks);
  Value data = file_undo_fields(previous, written);
  data["op"] = "unhook";
  data["path"] = std::move(text);
  data["command"] = command;
  data["previous_existed"] = previous.has_value();
  data["held_folder"] = held_folder(path);
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) data[key] = value;
  }
  // The step is on disk before the file changes, so a crash in between is still undone.
  VQ_TRY(txn.push(CustomStep{std::string(observer), std::move(data)}));
  return platform::write_atomic(path, written, util::kSharedFileWrite, txn.ops());
}

namespace {

template <class Merge>
Result<void> install_hooks(InstallTxn& txn, std::string_view observer, const fs::path& path,
                           std::string_view command, bool flat, Merge merge) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) VQ_TRY(txn.create_dir_all(parent));
  VQ_ASSIGN(std::optional<std::string> previous, read_text_if_exists(path, txn.ops()));
  VQ_ASSIGN(Value hooks, starting_value(path, previous));
  const bool added_version = hooks.is_object() && !hooks.contains("version");
  VQ_TRY(merge(hooks));
  Value extra = nullptr;
  if (flat) extra = Value{{"shape", "flat"}, {"added_version", added_version}};
  return commit_hooks_file(txn, observer, path, previous, hooks, command, extra);
}

}  // namespace

Result<void> install_nested_hooks(InstallTxn& txn, std::string_view observer, const fs::path& path,
                                  const std::vector<HookEvent>& events, std::string_view command) {
  return install_hooks(txn, observer, path, command, false,
                       [&](Value& hooks) { return merge_nested_hooks(hooks, events, command); });
}

Result<void> install_flat_hooks(InstallTxn& txn, std::string_view observer, const fs::path& path,
                                const std::vector<std::string>& events, std::string_view command) {
  return install_hooks(txn, observer, path, command, true,
                       [&](Value& hooks) { return merge_flat_hooks(hooks, events, command); });
}

void remove_nested_hooks(Value& hooks, std::string_view command) {
  Value* inner = removable_hooks(hooks);
  if (!inner) return;
  for (auto& [event, list] : inner->items()) {
    if (!list.is_array()) continue;
    for (Value& group : list) {
      if (Value* group_list = group_hooks(group)) {
        erase_if(*group_list, [&](const Value& hook) { return runs(hook, command); });
      }
    }
    erase_if(list, [](Value& group) {
      Value* group_list = group_hooks(group);
      return group_list && group_list->empty();
    });
  }
  drop_empty(hooks, *inner);
}

void remove_flat_hooks(Value& hooks, std::string_view command, bool added_version) {
  if (Value* inner = removable_hooks(hooks)) {
    for (auto& [event, list] : inner->items()) {
      if (list.is_array()) erase_if(list, [&](const Value& e) { return runs(e, command); });
    }
    drop_empty(hooks, *inner);
  }
  if (added_version && hooks.is_object() && !hooks.contains("hooks")) hooks.erase("version");
}

bool hooks_run(Value hooks, std::string_view command) {
  Value* inner = removable_hooks(hooks);
  if (!inner) return false;
  for (auto& [event, list] : inner->items()) {
    if (!list.is_array()) continue;
    for (Value& entry : list) {
      if (runs(entry, command)) return true;
      if (Value* group_list = group_hooks(entry)) {
        for (const Value& hook : *group_list) {
          if (runs(hook, command)) return true;
        }
      }
    }
  }
  return false;
}

Result<void> undo_hook_install(const Value& data) {
  const Value op = data.is_object() && data.contains("op") ? data["op"] : Value(nullptr);
  if (op != "unhook") {
    // Only the operation is named: the rest of the data may hold the user's file text.
    return Error("unknown undo step " + json::to_compact(op));
  }
  const std::optional<std::string> path_text = string_member(data, "path");
  if (!path_text) return Error("undo step without path");
  const std::optional<std::string> command = string_member(data, "command");
  if (!command) return Error("undo step without command");
  const fs::path path = path_from_text(*path_text);
  const bool flat = string_member(data, "shape") == "flat";
  const auto added = data.find("added_version");
  const bool added_version =
      flat && added != data.end() && added->is_boolean() && added->get<bool>();

  // The file at the path is not the one written when the folder around it is not the one it was
  // written into: it is left alone, and the step stays, since the hooks are still installed
  // elsewhere.
  if (const std::optional<fs::path> replaced = replaced_folder(data)) {
    return Error(display_path(*replaced) +
                 " is not the folder the hooks were written into: it was moved or replaced since, "
                 "and the hooks are still in that folder wherever it is now");
  }
  VQ_ASSIGN(std::optional<std::string> current, read_text_if_exists(path));
  if (!current) return ok();
  const std::optional<std::string> previous = string_member(data, "previous_text");
  const auto existed_it = data.find("previous_existed");
  const bool existed = existed_it != data.end() && existed_it->is_boolean()
                           ? existed_it->get<bool>()
                           : previous.has_value();

  if (string_member(data, "written_sha256") == crypto::sha256_hex(*current)) {
    if (previous) return platform::write_atomic(path, *previous, util::kSharedFileWrite);
    if (!existed) return remove_file(path);
    return ok();
  }
  // Back to the text from before the install (the install's own write failed, or the user put
  // it back): nothing of ours is in it, and the removal below would still tidy the user's file.
  if (previous && *current == *previous) return ok();

  auto parsed = json::parse_for_rewrite(*current);
  if (!parsed) {
    return std::move(parsed).error().context(display_path(path) + " is no longer valid JSON");
  }
  Value left = std::move(parsed).value();
  if (flat) {
    remove_flat_hooks(left, *command, added_version);
  } else {
    remove_nested_hooks(left, *command);
  }
  if (previous) {
    auto before = json::parse_for_rewrite(*previous);
    if (before && json_equal(*before, left))
      return platform::write_atomic(path, *previous, util::kSharedFileWrite);
  }
  if (existed || !left.is_object() || !left.empty())
    return platform::write_atomic(path, written_text(left), util::kSharedFileWrite);
  return remove_file(path);
}

bool runs_our_hook(std::string_view text, std::string_view source) {
  const std::string tail = " hook " + std::string(source) + " ";
  for (std::size_t at = text.find(tail); at != std::string_view::npos;
       at = text.find(tail, at + 1)) {
    std::string_view before = text.substr(0, at);
    // The program's name may close a quoted path: "...\vantorque.exe" or '...', and inside a
    // JSON string the double quote is escaped.
    if (before.ends_with("\\\"")) {
      before.remove_suffix(2);
    } else if (before.ends_with('"') || before.ends_with('\'')) {
      before.remove_suffix(1);
    }
    std::size_t name = 0;
    if (utf8::ends_with_ascii_nocase(before, "vantorque.exe")) {
      name = std::string_view("vantorque.exe").size();
    } else if (utf8::ends_with_ascii_nocase(before, "vantorque")) {
      name = std::string_view("vantorque").size();
    } else {
      continue;
    }
    before.remove_suffix(name);
    // The name stands alone or ends a path.
    if (before.empty() || before.ends_with(' ') || before.ends_with('"') ||
        before.ends_with('\'') || before.ends_with('/') || before.ends_with('\\') ||
        before.ends_with('\t')) {
      return true;
    }
  }
  return false;
}

bool managed_hooks_present(const fs::path& path, std::string_view source) {
  auto text = read_text_if_exists(path);
  if (!text || !text->has_value()) return false;
  return runs_our_hook(**text, source);
}

bool json_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (is_integer(a) != is_integer(b)) return false;
    if (!is_integer(a)) return a.get<double>() == b.get<double>();
    // Signed and unsigned integers compare by value.
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Value& u = a.is_number_unsigned() ? a : b;
      const Value& s = a.is_number_unsigned() ? b : a;
      const std::int64_t sv = s.get<std::int64_t>();
      return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_equal(*ia, *ib)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace vq::observers::util
